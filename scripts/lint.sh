#!/usr/bin/env bash
# Style checks that fail on what they find: clang-format on every source, and
# clang-tidy (naming and bugprone checks) on the program's sources, the tools,
# the benchmarks and the shared test library, headers of the tree included.
# Needs a built build/ (run scripts/build.sh first): the window's sources
# include files the build makes. The tests themselves are format-checked only:
# this clang-tidy cannot parse a lambda that captures a structured binding,
# which they do.
set -euo pipefail
cd "$(dirname "$0")/.."

# JOBS: how many files clang-tidy checks at once (default: one per core).
jobs=${JOBS:-$(nproc)}
started=$SECONDS
cmake -S . -B build -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
mapfile -t sources < <(git ls-files '*.cpp' '*.h')
clang-format --dry-run --Werror "${sources[@]}"

# One file's findings printed together, even with many files checked at once,
# and without the count of warnings suppressed in the system's headers.
# Headers count wherever they are reached from, the links of the per-library
# include folders in build/ among them; the system's do not.
tidyOne() {
  local found
  if found=$(clang-tidy -p build --quiet --warnings-as-errors='*' --header-filter="^$PWD/" "$1" 2>&1); then
    return 0
  fi
  printf '%s\n' "$found" | grep -v -E '^[0-9]+ warnings? (generated|treated as errors)\.$' >&2
  return 1
}
export -f tidyOne
git ls-files 'support/*.cpp' 'net/*.cpp' 'store/*.cpp' 'relay/*.cpp' 'commands/*.cpp' 'app/*.cpp' \
  'tools/*.cpp' 'bench/*.cpp' 'tests/testing/*.cpp' \
  | xargs -P "$jobs" -n 1 bash -c 'tidyOne "$1"' tidyOne
echo "lint: clean in $((SECONDS - started)) s"
