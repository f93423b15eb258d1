#!/usr/bin/env bash
# Starts the product on a fresh system root in .tavorn/: the simulated Ostrel USB driver with two
# units, and the tavornsvc service installed and started through the service manager. Runs until
# Ctrl+C, then stops the service and the simulator.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j 2

bin="$PWD/build/release"
export TAVORN_ROOT="$PWD/.tavorn"
rm -rf "$TAVORN_ROOT"
mkdir -p "$TAVORN_ROOT"

ostreld_pid=""
stop_all() {
  trap - INT TERM EXIT
  echo
  echo "Stopping the service and the simulator..."
  "$bin/svc/tavornsvc" -stop || true
  if [ -n "$ostreld_pid" ] && kill -0 "$ostreld_pid" 2>/dev/null; then
    kill -TERM "$ostreld_pid"
    wait "$ostreld_pid" || true
  fi
  echo "Stopped. The system root stays in $TAVORN_ROOT until the next ./run.sh."
}
trap stop_all INT TERM EXIT

"$bin/sim/ostreld" --units 2 >"$TAVORN_ROOT/ostreld.log" 2>&1 &
ostreld_pid=$!
for _ in $(seq 1 100); do
  grep -q "ostreld ready" "$TAVORN_ROOT/ostreld.log" 2>/dev/null && break
  kill -0 "$ostreld_pid" 2>/dev/null || { cat "$TAVORN_ROOT/ostreld.log"; exit 1; }
  sleep 0.1
done

"$bin/svc/tavornsvc" -install
"$bin/svc/tavornsvc" -start

cat <<TEXT

Tavorn is running on the system root $TAVORN_ROOT:
the simulated driver (ostreld) with two units and the tavornsvc service.

In another terminal:
  export TAVORN_ROOT=$TAVORN_ROOT
  $bin/sim/ostrelctl status              the driver's state (what the service set up)
  $bin/sim/ostrelctl plug                plug in another unit
  $bin/tools/tavorn-eventlog             the service's event log
  $bin/tools/tavorn-scm query tavornsvc  the service's status

Press Ctrl+C to stop the service and the simulator.
TEXT

wait "$ostreld_pid" || true
ostreld_pid=""
