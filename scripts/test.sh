#!/usr/bin/env bash
# Installs what is missing, builds, checks the style, and runs every test
# twice: in the normal build (and its desktop tests under Xvfb, and lintian
# on its package) and under AddressSanitizer and UndefinedBehaviorSanitizer;
# then the socket layer's and the relay's tests, where the threads are, a
# third time under ThreadSanitizer. A failing step does not stop the later
# ones: every failure is listed at the end, and the script then exits
# non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-deps.sh
jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen

failures=()
# Runs one step; a failure is noted, not fatal, and answered as the status
# (the tests of a build that failed are not run on stale programs).
step() {
    local name=$1
    shift
    if ! "$@"; then
        failures+=("$name")
        return 1
    fi
}

# Style first: a slip fails in a minute, before the tests run.
if step "build" bash scripts/build.sh; then
    step "lint" bash scripts/lint.sh || true
    step "tests" ctest --test-dir build --output-on-failure -j"$jobs" --timeout 300 || true
    # The tray in a real tray host and small screens, under Xvfb; lintian.
    step "desktop tests" bash scripts/desktop-tests.sh build || true
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
if step "ASan build" bash scripts/build.sh asan; then
    step "ASan+UBSan tests" ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 600 || true
fi

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
if step "TSan build" bash scripts/build.sh tsan; then
    step "TSan tests" ctest --test-dir build-tsan --output-on-failure -j"$jobs" --timeout 600 -L "^(net|relay)$" || true
fi

if ((${#failures[@]} > 0)); then
    echo "test.sh: failed: ${failures[*]}" >&2
    exit 1
fi
echo "test.sh: every step passed"
