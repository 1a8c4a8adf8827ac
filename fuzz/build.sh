#!/usr/bin/env bash
# Configures and builds the fuzz targets in build-fuzz (or $FUZZ_BUILD); prints the folder.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$repo/scripts/ensure-packages" clang-14 libclang-rt-14-dev cmake ninja-build libboost1.81-dev
build="${FUZZ_BUILD:-$repo/build-fuzz}"
cmake -S "$repo/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
ninja -C "$build" >&2
echo "$build"
