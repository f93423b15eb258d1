#!/bin/bash
# 8 stereo players and 8 stereo recorders at 192 kHz, each a tavorn-audio process of its own,
# against ostreld hosting tavornks with the kernel device server (and tavornsvc -console, which
# sets the unit up), all pinned to one core. Prints the unit's counters while the streams run and
# after they end; fails when an underrun is counted while all sixteen streams run, or as they end.
#   bench/ks_streams_load.sh [SECONDS] [CPU]          (default 10 s on CPU 0; release build)
# The unit counts a period in which any running stream came short. A stream's end is not one: a
# player marks its last frame end-of-stream, and a recorder pauses its pin before it stops reading.
set -u
seconds=${1:-10}
cpu=${2:-0}
here=$(cd "$(dirname "$0")/.." && pwd)
bin=${TAVORN_BIN:-$here/build/release}
pin="taskset -c $cpu"
export TAVORN_ROOT
TAVORN_ROOT=$(mktemp -d /tmp/tavorn-streams-XXXXXX)
pids=()
daemons=()
stop_all() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${daemons[@]}"; do kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  daemons=()
}
trap stop_all EXIT INT TERM

counters() {  # streams running, frames moved, underruns, the unit's WDM audio error counter
  "$bin/sim/ostrelctl" status --json | python3 -c '
import json, sys
d = json.load(sys.stdin)
k = d["units"][0]["kernel"]
print(sum(len(e["streams"]) for e in k["endpoints"]), k["framesMoved"], k["underruns"], d["errors"]["wdmAudio"])'
}

$pin "$bin/sim/ostreld" --units 1 </dev/null >"$TAVORN_ROOT/ostreld.log" 2>&1 &
daemons+=($!)
for _ in $(seq 1 100); do grep -q "ostreld ready" "$TAVORN_ROOT/ostreld.log" && break; sleep 0.1; done
$pin "$bin/svc/tavornsvc" -console </dev/null >"$TAVORN_ROOT/tavornsvc.log" 2>&1 &
daemons=("$!" "${daemons[@]}")
for _ in $(seq 1 150); do "$bin/tools/tavorn-audio" list 2>/dev/null | grep -q "Analog In 15/16" && break; sleep 0.2; done
$pin "$bin/tools/tavorn-ctl" rate 192000 >/dev/null || { echo "the rate was not set"; exit 1; }

mkdir -p "$TAVORN_ROOT/takes"
for pair in 1/2 3/4 5/6 7/8 9/10 11/12 13/14 15/16; do
  name=${pair/\//_}
  $pin "$bin/tools/tavorn-audio" play "Tavorn Out $pair" --tone 440 --seconds "$seconds" --rate 192000 \
    >"$TAVORN_ROOT/play.$name.log" 2>&1 &
  pids+=($!)
  $pin "$bin/tools/tavorn-audio" record "Tavorn Analog In $pair" "$TAVORN_ROOT/takes/$name.wav" \
    --seconds "$seconds" --rate 192000 >"$TAVORN_ROOT/record.$name.log" 2>&1 &
  pids+=($!)
done

first="" last=""
while :; do
  alive=0
  for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=$((alive + 1)); done
  read -r streams frames underruns errors < <(counters)
  if [ "$alive" -eq 16 ] && [ "$streams" -eq 16 ]; then
    [ -z "$first" ] && first="$frames $underruns"
    last="$frames $underruns"
  fi
  [ "$alive" -eq 0 ] && break
  sleep 0.25
done
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=$((failed + 1)); done
pids=()
read -r streams frames underruns errors < <(counters)
read -r firstFrames firstUnderruns <<<"${first:-0 0}"
read -r lastFrames lastUnderruns <<<"${last:-0 0}"
echo "clients failed: $failed of 16"
echo "while all 16 streams ran: $((lastFrames - firstFrames)) frames moved, $((lastUnderruns - firstUnderruns)) underruns"
echo "after the streams ended: $frames frames moved in all, $underruns underruns, WDM audio errors $errors"
stop_all
rm -rf "$TAVORN_ROOT"
[ "$failed" -eq 0 ] && [ -n "$first" ] && [ "$lastUnderruns" -eq "$firstUnderruns" ] && [ "$underruns" -eq "$lastUnderruns" ]
