#!/usr/bin/env bash
# Builds everything and runs the whole test suite.
#
#   ./test.sh [-j N] [ctest arguments ...]     e.g. ./test.sh -j4 -LE long
#
# N jobs build and N tests run at once: the machine's CPUs by default, or
# TQ_TEST_JOBS (-jN, -j N and --parallel N say it too).  Every other
# argument goes to ctest.
set -euo pipefail
cd "$(dirname "$0")"
jobs=${TQ_TEST_JOBS:-$(nproc)}
args=()
while [ $# -gt 0 ]; do
  case $1 in
    -j|--parallel)
      if [ $# -lt 2 ]; then echo "test.sh: $1 needs a job count" >&2; exit 2; fi
      jobs=$2
      shift 2 ;;
    -j*) jobs=${1#-j}; shift ;;
    --parallel=*) jobs=${1#--parallel=}; shift ;;
    *) args+=("$1"); shift ;;
  esac
done
case $jobs in
  ''|*[!0-9]*|0) echo "test.sh: the job count must be a whole number from 1 up, not '$jobs'" >&2; exit 2 ;;
esac
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs" "${args[@]}"
