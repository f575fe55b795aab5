#!/usr/bin/env bash
# Style checks: clang-format on every source, clang-tidy (naming and bugprone
# checks) on the program's own sources. Needs a configured build/ (run
# scripts/build.sh first).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
sources=$(git ls-files '*.cpp' '*.h')
clang-format --dry-run --Werror $sources
git ls-files 'app/*.cpp' 'store/*.cpp' 'net/*.cpp' 'relay/*.cpp' 'commands/*.cpp' 'support/*.cpp' \
  | xargs -P "$(nproc)" -n 1 clang-tidy -p build --quiet --warnings-as-errors='*'
