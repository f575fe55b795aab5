#!/usr/bin/env bash
# The relay soak: the real program under a long mixed load (bulk both ways
# with resets and half-closes, short exchanges from two addresses on reused
# ports, a limited mapping, a target that is down, one that never reads, one
# that resets after its greeting, and bursts of idle clients past the
# program's open-files limit), every counter of its window checked against
# what the clients tallied, its sockets and memory against the baseline.
# A program, not a test: it prints one line per mapping and a verdict.
#
#   bash scripts/soak.sh [minutes] [loops] [program]
#
# minutes defaults to 10, loops to the program's default (one per CPU; 0
# says the same); program to an optimised build made into build-soak/. For a
# sanitized run: bash scripts/build.sh asan, then give build-asan/app/portmap.
set -euo pipefail
cd "$(dirname "$0")/.."

minutes="${1:-10}"
loops="${2:-0}"
program="${3:-}"
if [[ -z "$program" ]]; then
  bash scripts/setup-deps.sh python3
  cmake -S . -B build-soak -DCMAKE_BUILD_TYPE=Release -DPORTMAP_TESTS=OFF >/dev/null
  cmake --build build-soak -j"$(nproc)" --target portmap
  program=build-soak/app/portmap
fi
# Bounded: the run, then at most a quarter of an hour to settle and report.
exec timeout --kill-after=10 "$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 + 900 }')" \
  /usr/bin/python3 scripts/soak.py "$program" "$minutes" "$loops"
