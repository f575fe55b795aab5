#!/usr/bin/env bash
# Installs what is missing, builds, checks the style, and runs every test
# twice: in the normal build (and its desktop tests under Xvfb, and lintian
# on its package) and under AddressSanitizer and UndefinedBehaviorSanitizer; then the socket layer's and the relay's tests,
# where the threads are, a third time under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-deps.sh
jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen

bash scripts/build.sh
# Style first: a slip fails in a minute, before the tests run.
bash scripts/lint.sh
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 300
# The tray in a real tray host and small screens, under Xvfb; lintian.
bash scripts/desktop-tests.sh build

bash scripts/build.sh asan
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 600

bash scripts/build.sh tsan
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
ctest --test-dir build-tsan --output-on-failure -j"$jobs" --timeout 600 -L "^(net|relay)$"
