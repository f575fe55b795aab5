#!/usr/bin/env bash
# Installs what is missing, builds the program alone (no tests, no
# benchmarks, warnings not treated as errors) and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-deps.sh
cmake -S . -B build-run -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPORTMAP_WERROR=OFF >/dev/null
cmake --build build-run -j"$(nproc)" --target portmap
exec build-run/app/portmap
