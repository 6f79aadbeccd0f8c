#!/usr/bin/env bash
# dmxusb as a person or a script runs it, whole processes:
#   1. `dmxusb info NODE` against `widgetcheck NODE` on the same emulator, in
#      one run, alternating (target: dmxusb at most 1.05 x widgetcheck);
#   2. `dmxusb list` (and --json) on a sysfs fixture of 64 nodes (under 20 ms);
#   3. CPU of `dmxusb monitor` receiving 44 frames/s, lines to a pipe and the
#      full screen under tmux (at most 2 % of a core).
#   bash bench/dmxusb_bench.sh [BUILD_DIR] [RUNS]
# BUILD_DIR needs the targets dmxusb widgetcheck dmxemu dmxstandin
# make_sysfs_fixture (a Release build: see README.md here).
set -euo pipefail
build=${1:-build-perf}
runs=${2:-30}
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

echo "== 3. CPU of dmxusb monitor receiving 44 frames/s"
if ! "$dmxemu" --help 2>&1 | grep -q -- '--dmxin-rate'; then
  echo "skipped: this dmxemu has no --dmxin-rate"
  exit 0
fi
seconds=20
if [ ! -x /usr/bin/time ]; then
  echo "skipped: needs /usr/bin/time (Debian package time)"
  exit 0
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
