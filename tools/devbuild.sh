#!/usr/bin/env bash
# Developer build: configure CMake in ./<build-dir> and build the named targets straight into the
# source tree's binaries packages, so that `PYTHONPATH=src python -m pytest` runs against them.
# Usage: bash tools/devbuild.sh <build-dir> [target ...]   (no target: all modules)
#
# Several build dirs (build-dev, a sanitizer build) write the same in-tree files, and ninja judges by
# timestamps only; so each build dir records the checksum of every module it wrote, and a module that
# it did not write last is removed before building, which makes ninja link it again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:?usage: devbuild.sh <build-dir> [target ...]}; shift
pkg="$root/src/morvane_beta/algorithms/src"
record="$root/$dir/inplace-modules.sha1"
extra=()
[ "${MORVANE_SANITIZE:-OFF}" = ON ] && extra+=(-DMORVANE_SANITIZE=ON)
cmake -S "$root" -B "$root/$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DMORVANE_INPLACE_DIR="$pkg" "${extra[@]}" >/dev/null

wanted() {  # is the module file $1 (relative to $pkg) one of the targets asked for?
  local module; module=$(basename "$1"); module=${module%%.*}
  [ ${#targets[@]} -eq 0 ] || [[ " ${targets[*]} " == *" $module "* ]]
}
targets=("$@")
cd "$pkg"
shopt -s nullglob
for so in */binaries/*.so; do
  wanted "$so" || continue
  recorded=$(grep -F "  $so" "$record" 2>/dev/null | cut -d' ' -f1 || true)
  [ "$recorded" = "$(sha1sum "$so" | cut -d' ' -f1)" ] || rm -f "$so"
done

if [ ${#targets[@]} -gt 0 ]; then
  for t in "${targets[@]}"; do cmake --build "$root/$dir" --target "$t"; done
else
  cmake --build "$root/$dir"
fi

{
  for so in */binaries/*.so; do
    if wanted "$so"; then sha1sum "$so"; else grep -F "  $so" "$record" 2>/dev/null || true; fi
  done
} > "$record.new"
mv "$record.new" "$record"
