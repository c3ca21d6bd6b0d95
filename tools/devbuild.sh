#!/usr/bin/env bash
# Developer build: configure CMake in ./<build-dir> and build the named targets straight into the
# source tree's binaries packages, so that `PYTHONPATH=src python -m pytest` runs against them.
# Usage: bash tools/devbuild.sh <build-dir> [target ...]   (no target: all modules)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:?usage: devbuild.sh <build-dir> [target ...]}; shift
extra=()
[ "${MORVANE_SANITIZE:-OFF}" = ON ] && extra+=(-DMORVANE_SANITIZE=ON)
cmake -S "$root" -B "$root/$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DMORVANE_INPLACE_DIR="$root/src/morvane_beta/algorithms/src" "${extra[@]}" >/dev/null
if [ $# -gt 0 ]; then
  for t in "$@"; do cmake --build "$root/$dir" --target "$t"; done
else
  cmake --build "$root/$dir"
fi
