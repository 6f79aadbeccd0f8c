#!/usr/bin/env bash
# Builds fuzz_recieve in build-fuzz/ and fuzzes the reply reader for a number of
# seconds (default 60), starting from fuzz/seeds/ and keeping what it finds in
# fuzz/corpus-run/ (not tracked). Any crash, sanitizer report or overlong call
# fails the run; the input that did it lands in fuzz/corpus-run/artifacts/.
#   fuzz/run.sh [seconds] [libFuzzer options...]
#   FUZZ_FORK=8 fuzz/run.sh 3600      # eight worker processes for an hour
set -euo pipefail

seconds=${1:-60}
[ $# -gt 0 ] && shift
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
corpus=$here/corpus-run

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DENTTEC_BUILD_FUZZ=ON -DENTTEC_SANITIZE=ON -DENTTEC_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target fuzz_recieve -j "$(nproc)" >/dev/null
bin=$build/fuzz/fuzz_recieve

mkdir -p "$corpus/queue" "$corpus/artifacts"
opts=(-max_len=70000 -timeout=2 -dict="$here/recieve.dict"
      -artifact_prefix="$corpus/artifacts/" -print_final_stats=1)

# Saved reproducers first: each must now pass.
if [ -d "$here/regressions" ] && [ -n "$(ls -A "$here/regressions")" ]; then
  "$bin" "${opts[@]}" -runs=0 "$here/regressions"
fi

if [ -n "${FUZZ_FORK:-}" ]; then
  opts+=(-fork="$FUZZ_FORK")
fi
"$bin" "${opts[@]}" -max_total_time="$seconds" "$@" "$corpus/queue" "$here/seeds"
