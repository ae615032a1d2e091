#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-asan and runs the whole test suite there.  Any sanitizer report fails
# the test that caused it (and so this script).
#
#   scripts/sanitize.sh [ctest arguments]     e.g. scripts/sanitize.sh -R Mailbox
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${TQ_ASAN_BUILD_DIR:-$repo/build-asan}
jobs=${TQ_JOBS:-$(nproc)}

"$repo/scripts/install-deps.sh"
cmake -S "$repo" -B "$build" -DTQ_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$jobs"

# A report ends the process with a failure status; leaks are looked for at
# the exit of every test program.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j"$jobs" "$@"
