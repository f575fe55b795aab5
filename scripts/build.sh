#!/usr/bin/env bash
# Builds the program and the tests into build/ (and, with "asan", a sanitized
# copy into build-asan/, with "tsan" one under ThreadSanitizer into
# build-tsan/, of the socket layer's and the relay's tests only), warnings as
# errors. With "program", builds only the
# program, into build-run/, without tests or benchmarks and with warnings left
# as warnings: a user's first build must not stop on a newer compiler's warning.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
case "${1:-}" in
  asan)
    cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DPORTMAP_SANITIZE=ON -DPORTMAP_WERROR=ON >/dev/null
    cmake --build build-asan -j"$jobs"
    ;;
  tsan)
    cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPORTMAP_TSAN=ON -DPORTMAP_WERROR=ON >/dev/null
    cmake --build build-tsan -j"$jobs" --target net_tests relay_tests
    ;;
  program)
    cmake -S . -B build-run -DCMAKE_BUILD_TYPE=Release -DPORTMAP_WERROR=OFF -DPORTMAP_TESTS=OFF >/dev/null
    cmake --build build-run --target portmap -j"$jobs"
    ;;
  *)
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPORTMAP_WERROR=ON >/dev/null
    cmake --build build -j"$jobs"
    ;;
esac
