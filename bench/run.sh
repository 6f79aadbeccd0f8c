#!/usr/bin/env bash
# Runs the benchmarks: the interface object's (dmx_bench), the widget-message
# parser's (parser_bench), the stream's timed runs (stream_bench, about 18
# minutes: six runs of 5000 frames at 40 frames/s), the peak memory of a
# widgetcheck run against the emulator, and dmxusb's when it is built.
# Build first as README.md here says.
#   bash bench/run.sh [BUILD_DIR] [extra dmx_bench options...]
#   STREAM_BENCH_ARGS="timing --frames 400" bash bench/run.sh   (a shorter stream run)
#   RUN_STEPS="bench parser mem" bash bench/run.sh   (some steps: bench parser stream mem dmxusb)
# Writes BUILD_DIR/bench/results.json, results-frame-timing.json,
# results-parser.json, stream-bench.txt and widgetcheck-rss.txt.
set -euo pipefail
build=${1:-build-perf}
shift || true
steps=${RUN_STEPS:-bench parser stream mem dmxusb}
want() { [[ " $steps " == *" $1 "* ]]; }
out=$build/bench
standin=$(cd "$build/testbench" && pwd)/libdmxstandin.so

if want mem && [ ! -x /usr/bin/time ]; then
  if [ "$(id -u)" = 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y time || { apt-get update && apt-get install -y time; }
  else
    echo "run.sh: needs /usr/bin/time (Debian package time)" >&2
    exit 1
  fi
fi

echo "== machine"
echo "nproc: $(nproc)"
echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
echo "kernel: $(uname -r)"
echo "compiler: $(c++ --version | head -1)"
echo "build type: $(grep '^CMAKE_BUILD_TYPE:' "$build/CMakeCache.txt" | cut -d= -f2)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

if want bench; then
echo "== benchmarks (5 repetitions each, aggregates)"
"$out/dmx_bench" --benchmark_filter=-OpenFrameTiming \
  --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$out/results.json" --benchmark_out_format=json "$@"
echo "== break and mark over 1000 frames (one run each: min and max are over those frames)"
"$out/dmx_bench" --benchmark_filter=OpenFrameTiming \
  --benchmark_out="$out/results-frame-timing.json" --benchmark_out_format=json "$@"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
fi

if want parser; then
echo "== widget-message parser against the reader (5 repetitions each, aggregates)"
"$out/parser_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$out/results-parser.json" --benchmark_out_format=json
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
fi

if want stream; then
echo "== stream: frame timing, CPU, update to wire, recovery"
# Its exit status says whether every run went through; the figures are
# printed either way.
# shellcheck disable=SC2086
"$out/stream_bench" ${STREAM_BENCH_ARGS:-} | tee "$out/stream-bench.txt" ||
  echo "run.sh: stream_bench reported a run with a problem (see above)" >&2
fi

if want mem; then
echo "== peak memory of widgetcheck against the emulator"
# dmxemu without a command serves the emulator and prints its node. The
# program is measured through env, which execs it in place, so only the
# program and the preloaded stand-in count (not dmxemu's thread or buffers).
coproc EMU { exec "$build/testbench/dmxemu"; }
emu_pid=$EMU_PID
trap 'kill "$emu_pid" 2>/dev/null || true' EXIT
read -r node <&"${EMU[0]}"
: > "$out/widgetcheck-rss.txt"
for run in 1 2 3 4 5; do
  /usr/bin/time -f '%M' -a -o "$out/widgetcheck-rss.txt" \
    env LD_PRELOAD="$standin" DMX_STANDIN_NODE="$node" "$build/widgetcheck" "$node" \
    > "$out/widgetcheck-out.txt"
done
grep -q 'Interface Enttec DMX USB PRO detectee' "$out/widgetcheck-out.txt" ||
  { echo "run.sh: widgetcheck did not detect the emulator" >&2; cat "$out/widgetcheck-out.txt" >&2; exit 1; }
# Floor: the same launch of a program that does nothing.
floor=$(/usr/bin/time -f '%M' env LD_PRELOAD="$standin" DMX_STANDIN_NODE="$node" true 2>&1)
echo "max RSS of 5 runs (KiB): $(tr '\n' ' ' < "$out/widgetcheck-rss.txt")"
echo "peak (KiB): $(sort -n "$out/widgetcheck-rss.txt" | tail -1)  floor with the stand-in preloaded, running true (KiB): $floor"
kill "$emu_pid" 2>/dev/null || true
trap - EXIT
fi

if ! want dmxusb; then
  :
elif [ -x "$build/tools/dmxusb/dmxusb" ] && [ -f "$(dirname "$0")/dmxusb_bench.sh" ]; then
  echo "== dmxusb"
  bash "$(dirname "$0")/dmxusb_bench.sh" "$build"
else
  echo "== dmxusb: not built in $build (needs nlohmann-json3-dev and libncurses-dev), skipped"
fi
