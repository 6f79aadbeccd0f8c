#!/bin/sh
# Installs the npm package sacn into BUILD/npm for the interop test, where node
# and npm exist. The test skips with a message when it is not there.
#   tests/bridge/install_sacn.sh BUILD
set -e
build=${1:?usage: install_sacn.sh BUILD}
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "install_sacn.sh: node or npm missing (Debian: nodejs npm); the sacn interop test will skip"
  exit 0
fi
mkdir -p "$build/npm"
npm install --prefix "$build/npm" --no-audit --no-fund sacn
