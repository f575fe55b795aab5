#!/usr/bin/env bash
# Builds an optimised copy and runs the socket-layer benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j"$(nproc)" --target socket_forward_bench
exec build-bench/bench/socket_forward_bench "$@"
