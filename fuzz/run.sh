#!/usr/bin/env bash
# Builds the fuzz targets in build-fuzz/ and fuzzes each for a number of
# seconds (default 60): fuzz_recieve (the reply reader alone) and fuzz_parser
# (the widget-message parser against the reply reader) by default, or those
# named in FUZZ_TARGETS (the subsystems' decoders among them). The two readers
# start from fuzz/seeds/ with recieve.dict; any other target from
# fuzz/seeds-<target>/ (and fuzz/<target>.dict where there is one). Each keeps what it finds in fuzz/corpus-run/<target>/ (not
# tracked). Any crash, sanitizer report, overlong call or disagreement fails
# the run; the input that did it lands in fuzz/corpus-run/<target>/artifacts/.
#   fuzz/run.sh [seconds] [libFuzzer options...]
#   FUZZ_TARGETS=fuzz_parser fuzz/run.sh 600    # one target only
#   FUZZ_FORK=4 fuzz/run.sh 3600                # four worker processes each
set -euo pipefail

seconds=${1:-60}
[ $# -gt 0 ] && shift
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
targets=${FUZZ_TARGETS:-fuzz_recieve fuzz_parser}

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DENTTEC_BUILD_FUZZ=ON -DENTTEC_SANITIZE=ON -DENTTEC_BUILD_TESTS=OFF >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" --target $targets -j "$(nproc)" >/dev/null

# Saved reproducers of either target are byte streams for both.
replay=()
for dir in regressions regressions-parser; do
  if [ -d "$here/$dir" ] && [ -n "$(ls -A "$here/$dir")" ]; then
    replay+=("$here/$dir")
  fi
done

for target in $targets; do
  bin=$build/fuzz/$target
  corpus=$here/corpus-run/$target
  mkdir -p "$corpus/queue" "$corpus/artifacts"
  opts=(-timeout=2 -artifact_prefix="$corpus/artifacts/" -print_final_stats=1)
  case $target in
    fuzz_recieve|fuzz_parser)
      opts+=(-max_len=70000 -dict="$here/recieve.dict")
      seeds=$here/seeds
      target_replay=("${replay[@]}") ;;
    *)
      seeds=$here/seeds-$target
      mkdir -p "$seeds"
      [ -f "$here/$target.dict" ] && opts+=(-dict="$here/$target.dict")
      target_replay=()
      [ -d "$here/regressions-$target" ] && target_replay=("$here/regressions-$target") ;;
  esac
  echo "== $target: $seconds s"
  # Saved reproducers first: each must now pass.
  if [ ${#target_replay[@]} -gt 0 ]; then
    "$bin" "${opts[@]}" -runs=0 "${target_replay[@]}"
  fi
  if [ -n "${FUZZ_FORK:-}" ]; then
    opts+=(-fork="$FUZZ_FORK")
  fi
  "$bin" "${opts[@]}" -max_total_time="$seconds" "$@" "$corpus/queue" "$seeds"
done
