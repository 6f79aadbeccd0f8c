#!/usr/bin/env bash
# dmxusb as a person or a script runs it, whole processes:
#   1. `dmxusb info NODE` against `widgetcheck NODE` on the same emulator, in
#      one run, alternating (target: dmxusb at most 1.05 x widgetcheck);
#   2. `dmxusb list` (and --json) on a sysfs fixture of 64 nodes (under 20 ms);
#   3. CPU of `dmxusb monitor` receiving 44 frames/s, lines to a pipe and the
#      full screen under tmux (at most 2 % of a core);
#   4. `dmxusb send --open` under full load (a spinning process per CPU)
#      through the driver stand-in's wire model: break p99 overshoot within
#      100 us with SCHED_FIFO (the default), and every rate either held (at
#      most 1 % of frames late) or refused.
#   bash bench/dmxusb_bench.sh [BUILD_DIR] [RUNS] [STEPS]
# STEPS: which of 1 2 3 4 to run (default all), e.g. "4". DRIVER_FIFO=1:
# step 4 with the emulator at SCHED_FIFO (see open_run).
# BUILD_DIR needs the targets dmxusb widgetcheck dmxemu dmxstandin
# make_sysfs_fixture (a Release build: see README.md here).
set -euo pipefail
build=${1:-build-perf}
runs=${2:-30}
steps=${3:-1 2 3 4}
want() { [[ " $steps " == *" $1 "* ]]; }
build=$(cd "$build" && pwd)
dmxusb=$build/tools/dmxusb/dmxusb
widgetcheck=$build/widgetcheck
dmxemu=$build/testbench/dmxemu
standin=$build/testbench/libdmxstandin.so
fixture=$build/tests/discovery/make_sysfs_fixture
for f in "$dmxusb" "$widgetcheck" "$dmxemu" "$standin" "$fixture"; do
  [ -e "$f" ] || { echo "dmxusb_bench.sh: $f is not built" >&2; exit 1; }
done
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Microseconds of a whole run of "$@" (output discarded); status must be 0.
run_us() {
  local t0=${EPOCHREALTIME/./} t1
  "$@" > /dev/null 2>&1 || { echo "dmxusb_bench.sh: failed: $*" >&2; exit 1; }
  t1=${EPOCHREALTIME/./}
  echo $((t1 - t0))
}
# "median p90 max" in milliseconds of a file of microsecond figures.
stats_ms() {
  sort -n "$1" | awk '{v[NR]=$1} END {
    m = (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2
    p = v[int(NR * 0.9 + 0.999)]
    printf "median %.2f ms  p90 %.2f ms  max %.2f ms  (%d runs)", m/1000, p/1000, v[NR]/1000, NR }'
}
median_us() { sort -n "$1" | awk '{v[NR]=$1} END { print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2 }'; }

echo "== machine"
echo "nproc: $(nproc)  load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
echo "build type: $(grep '^CMAKE_BUILD_TYPE:' "$build/CMakeCache.txt" | cut -d= -f2)"

if want 1; then
echo "== 1. dmxusb info against widgetcheck, the same emulator, $runs runs each, alternating"
# dmxemu without a command serves the node until stopped; both programs run
# on it with the stand-in preloaded, as dmxemu would run them.
coproc EMU { exec "$dmxemu" 2>/dev/null; }
pids+=("$EMU_PID")
read -r node <&"${EMU[0]}"
pre=(env LD_PRELOAD="$standin" DMX_STANDIN_NODE="$node")
"${pre[@]}" "$dmxusb" info "$node" --json | grep -q '"kind": "pro"' ||
  { echo "dmxusb_bench.sh: dmxusb info did not find the emulator" >&2; exit 1; }
"${pre[@]}" "$widgetcheck" "$node" | grep -q 'detectee' ||
  { echo "dmxusb_bench.sh: widgetcheck did not find the emulator" >&2; exit 1; }
: > "$work/info"; : > "$work/widgetcheck"
for ((i = 0; i < runs; i++)); do
  if ((i % 2)); then
    run_us "${pre[@]}" "$dmxusb" info "$node" >> "$work/info"
    run_us "${pre[@]}" "$widgetcheck" "$node" >> "$work/widgetcheck"
  else
    run_us "${pre[@]}" "$widgetcheck" "$node" >> "$work/widgetcheck"
    run_us "${pre[@]}" "$dmxusb" info "$node" >> "$work/info"
  fi
done
echo "dmxusb info:  $(stats_ms "$work/info")"
echo "widgetcheck:  $(stats_ms "$work/widgetcheck")"
awk -v a="$(median_us "$work/info")" -v b="$(median_us "$work/widgetcheck")" \
  'BEGIN { printf "ratio of medians dmxusb info / widgetcheck: %.3f (target <= 1.05)\n", a / b }'
kill "$EMU_PID" 2>/dev/null || true
wait "$EMU_PID" 2>/dev/null || true
fi

if want 2; then
echo "== 2. dmxusb list on a fixture of 64 nodes, $runs runs each"
"$fixture" "$work/tree" 64 > /dev/null
export DMXUSB_SYSFS=$work/tree/sys DMXUSB_DEV=$work/tree/dev
[ "$("$dmxusb" list | grep -c ttyUSB)" = 64 ] || { echo "dmxusb_bench.sh: list did not show 64 nodes" >&2; exit 1; }
: > "$work/list"; : > "$work/listjson"; : > "$work/true"
for ((i = 0; i < runs; i++)); do
  run_us "$dmxusb" list >> "$work/list"
  run_us "$dmxusb" list --json >> "$work/listjson"
  run_us "$dmxusb" --version >> "$work/true"
done
echo "dmxusb list:         $(stats_ms "$work/list")  (target < 20 ms)"
echo "dmxusb list --json:  $(stats_ms "$work/listjson")"
echo "floor, dmxusb --version: $(stats_ms "$work/true")"
unset DMXUSB_SYSFS DMXUSB_DEV
fi

monitor_cpu() {
echo "== 3. CPU of dmxusb monitor receiving 44 frames/s"
# The help read whole first: grep -q would end the pipe early (pipefail).
emu_help=$("$dmxemu" --help 2>&1 || true)
if [[ $emu_help != *--dmxin-rate* ]]; then
  echo "skipped: this dmxemu has no --dmxin-rate"
  return 0
fi
seconds=20
if [ ! -x /usr/bin/time ]; then
  echo "skipped: needs /usr/bin/time (Debian package time)"
  return 0
fi
# One line per frame to a pipe: every frame changes slot 1.
"$dmxemu" --dmxin-rate 44 /usr/bin/time -f '%U %S %e' -o "$work/cpu-pipe" \
  "$dmxusb" monitor @NODE@ --for "$seconds" > "$work/monitor-lines" 2> /dev/null
lines=$(wc -l < "$work/monitor-lines")
read -r u s e < "$work/cpu-pipe"
awk -v u="$u" -v s="$s" -v e="$e" -v n="$lines" \
  'BEGIN { printf "to a pipe: %.2f %% of a core (user %.2f s + system %.2f s over %.2f s), %d lines (%.1f a second)\n",
           100 * (u + s) / e, u, s, e, n, n / e }'
if command -v tmux > /dev/null; then
  sock=$work/tmux.sock
  tmux -S "$sock" new-session -d -s bench -x 140 -y 30 \
    "'$dmxemu' --dmxin-rate 44 /usr/bin/time -f '%U %S %e' -o '$work/cpu-screen' '$dmxusb' monitor @NODE@ --for $seconds; echo done > '$work/screen-done'"
  for ((i = 0; i < (seconds + 20) * 10; i++)); do
    [ -e "$work/screen-done" ] && break
    sleep 0.1
  done
  tmux -S "$sock" kill-server 2>/dev/null || true
  if [ -s "$work/cpu-screen" ]; then
    read -r u s e < "$work/cpu-screen"
    awk -v u="$u" -v s="$s" -v e="$e" \
      'BEGIN { printf "full screen (tmux 140x30): %.2f %% of a core (user %.2f s + system %.2f s over %.2f s)\n",
               100 * (u + s) / e, u, s, e }'
  else
    echo "full screen: no figure (the run under tmux did not finish)"
  fi
else
  echo "full screen: skipped (no tmux)"
fi
echo "(target: at most 2 % of a core)"
}
if want 3; then monitor_cpu; fi

if want 4; then
seconds=${DMXUSB_BENCH_SECONDS:-10}
echo "== 4. dmxusb send --open under full load, $seconds s a run, through the stand-in" \
  "(the emulator at $([ "${DRIVER_FIFO:-0}" = 1 ] && echo "SCHED_FIFO 20" || echo "normal priority"))"
# One spinning process per CPU at normal priority, for the whole step.
load=()
for ((i = 0; i < $(nproc); i++)); do
  ( while :; do :; done ) &
  load+=($!)
  pids+=($!)
done
sleep 5
echo "load: $(nproc) spinning processes; load average $(cut -d' ' -f1-3 /proc/loadavg) after 5 s"
printf '%-44s %-8s %-11s %6s %6s %7s %10s %9s %9s  %s\n' "settings" "exit" "policy" "frames" "late" "late%" \
  "worst late" "break p99" "overshoot" "verdict"
worst_overshoot=0
verdicts_ok=1
# dmxusb send --open ARGS through dmxemu --open; a row of figures. With
# DRIVER_FIFO=1 the emulator (the driver's side of the line: the pty it reads)
# runs at SCHED_FIFO 20, as a kernel driver is not held off by user
# processes; dmxusb is then started on its own with the stand-in, as dmxemu
# says, and its priority is only what it asks for itself.
open_run() {
  local label=$1 break_us=$2
  shift 2
  local status=0
  rm -f "$work/summary"
  if [ "${DRIVER_FIFO:-0}" = 1 ]; then
    chrt -f 20 "$dmxemu" --open --summary "$work/summary" > "$work/emu.out" 2> "$work/emu.err" &
    local emu=$!
    local preload=
    local tries=0
    while [[ -z $preload && $tries -lt 100 ]]; do
      sleep 0.05
      preload=$(grep -o 'LD_PRELOAD=.*DMX_STANDIN_TRACE=[^ ]*' "$work/emu.err" || true)
      tries=$((tries + 1))
    done
    local node
    node=$(head -n 1 "$work/emu.out")
    env $preload "$dmxusb" send "$node" --open --for "$seconds" --json "$@" 1=255 \
      > "$work/json" 2> "$work/err" || status=$?
    kill "$emu" 2>/dev/null || true
    wait "$emu" 2>/dev/null || true
  else
    "$dmxemu" --open --summary "$work/summary" "$dmxusb" send @NODE@ --open --for "$seconds" --json "$@" 1=255 \
      > "$work/json" 2> "$work/err" || status=$?
  fi
  if [ "$status" = 1 ]; then
    # Refused: the message names the highest rate those settings hold.
    printf '%-44s %-8s %s\n' "$label" "refused" "$(grep -m1 '^dmxusb: send:' "$work/err" | cut -c14-)"
    return
  fi
  if [ "$status" != 0 ]; then
    printf '%-44s %-8s %s\n' "$label" "exit $status" "$(head -c 200 "$work/err")"
    verdicts_ok=0
    return
  fi
  local frames late policy p99 worst
  frames=$(sed -n 's/^ *"frames": \([0-9]*\).*/\1/p' "$work/json")
  worst=$(sed -n 's/^ *"worst_late_ms": \([0-9.]*\).*/\1/p' "$work/json")
  late=$(sed -n 's/^ *"late_frames": \([0-9]*\).*/\1/p' "$work/json")
  policy=$(sed -n 's/^ *"policy": "\(.*\)".*/\1/p' "$work/json")
  p99=$(sed -n 's/^break_us: .* p99 \([0-9.]*\) .*/\1/p' "$work/summary")
  awk -v l="$label" -v f="$frames" -v t="$late" -v p="$policy" -v b="$p99" -v s="$break_us" -v w="$worst" \
    'BEGIN { pct = f > 0 ? 100 * t / f : 100; over = b - s
             printf "%-44s %-8s %-11s %6d %6d %6.2f%% %7.2f ms %7.1f us %7.1f us  %s\n", l, "ran", p, f, t, pct, w, b,
                    over, (pct <= 1 ? "held" : "NOT HELD") }'
  # The normal-priority run is beside the others, not under the target.
  [[ " $* " == *" --no-realtime "* ]] ||
    awk -v t="$late" -v f="$frames" 'BEGIN { exit !(f > 0 && 100 * t / f <= 1) }' || verdicts_ok=0
  if [ "$policy" = SCHED_FIFO ]; then
    worst_overshoot=$(awk -v a="$worst_overshoot" -v b="$p99" -v s="$break_us" \
      'BEGIN { o = b - s; print (o > a ? o : a) }')
  fi
}
open_run "--rate 40 (break 176, mab 16)" 176 --rate 40
open_run "--rate 43 (break 176, mab 16)" 176 --rate 43
open_run "--rate 44 (break 176, mab 16)" 176 --rate 44
open_run "--rate 44 --break 100 --mab 12" 100 --rate 44 --break 100 --mab 12
open_run "--rate 44 --break 92 --mab 12 --slots 510" 92 --rate 44 --break 92 --mab 12 --slots 510
open_run "--rate 44 --break 92 --mab 12 --slots 511" 92 --rate 44 --break 92 --mab 12 --slots 511
# The slack a frame leaves in its period, shown from the least up.
open_run "--rate 44 --break 92 --mab 12 --slots 505" 92 --rate 44 --break 92 --mab 12 --slots 505
open_run "--rate 44 --break 92 --mab 12 --slots 500" 92 --rate 44 --break 92 --mab 12 --slots 500
open_run "--rate 44 --break 92 --mab 12 --slots 490" 92 --rate 44 --break 92 --mab 12 --slots 490
open_run "--rate 40 --no-realtime (for comparison)" 176 --rate 40 --no-realtime
for p in "${load[@]}"; do kill "$p" 2>/dev/null || true; done
wait "${load[@]}" 2>/dev/null || true
echo "worst break p99 overshoot with SCHED_FIFO: $worst_overshoot us (target <= 100 us)"
if [ "$verdicts_ok" = 1 ]; then
  echo "every accepted rate held (at most 1 % late): yes"
else
  echo "every accepted rate held (at most 1 % late): NO"
fi
fi
