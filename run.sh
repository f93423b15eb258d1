#!/usr/bin/env bash
# Starts the product on a fresh system root in .tavorn/: the simulated Ostrel USB driver with two
# units, the tavornsvc service installed and started through the service manager, and the control
# panel tavorncpl: on the display when there is one, else on a virtual X server shown over VNC at
# localhost:5900 (reachable from this machine only). Runs until Ctrl+C, then ends the control
# panel and stops the service and the simulator.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh --run
cmake --preset release >/dev/null
cmake --build --preset release -j 2

bin="$PWD/build/release"
export TAVORN_ROOT="$PWD/.tavorn"
rm -rf "$TAVORN_ROOT"
mkdir -p "$TAVORN_ROOT"

# Every helper runs in a session of its own, so that Ctrl+C in this terminal reaches only this
# script, which then ends them in order: the control panel first (it saves its placement while
# its display is still there), then the display, the service and the simulator.
ostreld_pid=""
cpl_pid=""
display_pids=()
stop_all() {
  trap - INT TERM EXIT
  echo
  echo "Ending the control panel, stopping the service and the simulator..."
  if [ -n "$cpl_pid" ] && kill -0 "$cpl_pid" 2>/dev/null; then
    "$bin/cpl/tavorncpl" -exit >>"$TAVORN_ROOT/tavorncpl.log" 2>&1 || kill -TERM "$cpl_pid" 2>/dev/null || true
    wait "$cpl_pid" 2>/dev/null || true
  fi
  for pid in "${display_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  "$bin/svc/tavornsvc" -stop || true
  if [ -n "$ostreld_pid" ] && kill -0 "$ostreld_pid" 2>/dev/null; then
    kill -TERM "$ostreld_pid"
    wait "$ostreld_pid" || true
  fi
  echo "Stopped. The system root stays in $TAVORN_ROOT until the next ./run.sh."
}
trap stop_all INT TERM EXIT

setsid "$bin/sim/ostreld" --units 2 --echo TAV00002 </dev/null >"$TAVORN_ROOT/ostreld.log" 2>&1 &
ostreld_pid=$!
for _ in $(seq 1 100); do
  grep -q "ostreld ready" "$TAVORN_ROOT/ostreld.log" 2>/dev/null && break
  kill -0 "$ostreld_pid" 2>/dev/null || { cat "$TAVORN_ROOT/ostreld.log"; exit 1; }
  sleep 0.1
done

"$bin/svc/tavornsvc" -install
"$bin/svc/tavornsvc" -start

# The control panel: on the display if there is one. Otherwise on a virtual X server of its own,
# shown by a VNC server that takes connections from this machine only.
display_hint=""
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  where="on your display"
else
  port="${TAVORN_VNC_PORT:-5900}"
  number=42
  while [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ]; do number=$((number + 1)); done
  setsid Xvfb ":$number" -screen 0 1024x768x24 -nolisten tcp >"$TAVORN_ROOT/xvfb.log" 2>&1 &
  display_pids+=($!)
  for _ in $(seq 1 100); do [ -e "/tmp/.X11-unix/X$number" ] && break; sleep 0.1; done
  export DISPLAY=":$number"
  display_hint=$'\n'"  export DISPLAY=$DISPLAY"
  setsid x11vnc -display "$DISPLAY" -localhost -rfbport "$port" -nopw -forever -shared -quiet \
    >"$TAVORN_ROOT/x11vnc.log" 2>&1 &
  display_pids+=($!)
  where="over VNC: this machine has no display, so connect a VNC viewer to localhost:$port
(from another machine: ssh -L $port:localhost:$port <this machine>, then localhost:$port)"
fi
setsid "$bin/cpl/tavorncpl" </dev/null >"$TAVORN_ROOT/tavorncpl.log" 2>&1 &
cpl_pid=$!

cat <<TEXT

Tavorn is running on the system root $TAVORN_ROOT:
the simulated driver (ostreld) with two units (the second with the echo effect), the tavornsvc
service, and the control panel
tavorncpl $where.

In another terminal:
  export TAVORN_ROOT=$TAVORN_ROOT${display_hint}
  $bin/sim/ostrelctl status              the driver's state (what the service set up)
  $bin/sim/ostrelctl plug                plug in another unit
  $bin/tools/tavorn-eventlog             the service's event log
  $bin/tools/tavorn-scm query tavornsvc  the service's status
  $bin/cpl/tavorncpl                     bring the control panel forward (one runs at a time)

Audio through the kernel streaming driver, from other programs (tavorn-audio -h for more):
  $bin/tools/tavorn-audio list
  $bin/tools/tavorn-audio record "TAV00001:Tavorn Analog In 1/2" take.wav --seconds 3 &
  $bin/tools/tavorn-audio play "TAV00001:Tavorn Out 1/2" --tone 440 --seconds 2
  (the unit loops its outputs back to its inputs: take.wav holds the tone)

Press Ctrl+C to end the control panel and stop the service and the simulator.
TEXT

wait "$ostreld_pid" || true
ostreld_pid=""
