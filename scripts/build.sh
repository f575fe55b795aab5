#!/usr/bin/env bash
# Builds the program and the tests into build/ (and, with "asan", a sanitized
# copy into build-asan/).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
case "${1:-}" in
  asan)
    cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DPORTMAP_SANITIZE=ON -DPORTMAP_WERROR=ON >/dev/null
    cmake --build build-asan -j"$jobs"
    ;;
  *)
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPORTMAP_WERROR=ON >/dev/null
    cmake --build build -j"$jobs"
    ;;
esac
