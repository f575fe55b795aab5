#!/usr/bin/env bash
# Builds an optimised copy and runs the benchmarks of the statistics tick
# (10 000 mappings on the real window), of the window's ticks and clicks
# while the relay is busy, and of the connections window with 10 000
# connections open (as many as the open-files limit allows).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j"$(nproc)" --target statistics_refresh_bench window_latency_bench \
  connections_window_bench
build-bench/bench/statistics_refresh_bench "$@"
build-bench/bench/window_latency_bench
build-bench/bench/connections_window_bench
