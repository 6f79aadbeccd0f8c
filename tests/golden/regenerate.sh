#!/bin/sh
# Writes dmxusb's golden outputs (tests/golden/*.txt) anew from the program
# as built in BUILD (default: build), for the tests matching FILTER (a
# GoogleTest filter such as 'Golden.Rdm*'; default: all). Read the diff
# before committing: every change in it is a change users see.
set -e
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
filter=${2:-*}
cmake --build "$build" --target golden_test
DMXUSB_GOLDEN_UPDATE=1 "$build/tests/golden/golden_test" --gtest_filter="$filter"
git -C "$here" status --short -- .
