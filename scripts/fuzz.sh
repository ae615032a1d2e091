#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, with AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz and runs each of them for a
# bounded time, starting from the seeds in fuzz/corpus/<target>/.
#
#   scripts/fuzz.sh [seconds] [runs]
#
#   seconds   time limit of each target (libFuzzer -max_total_time), default 60
#   runs      also stop a target after this many inputs (-runs), default none
#
# Any crash, leak, sanitizer report, failed check or hang of a target fails
# the script; its input is kept in build-fuzz/artifacts/ and its log in
# build-fuzz/logs/.  Inputs that found new paths are kept in
# build-fuzz/corpus/<target>/ and reused by the next run.  Per target the
# script prints the number of inputs executed and the time taken.
#
# Environment: TQ_JOBS (build jobs, default nproc), TQ_FUZZ_JOBS (targets run
# at once, default nproc), TQ_FUZZ_BUILD_DIR (default build-fuzz).
# A failing input can be run again alone:  build-fuzz/fuzz/<target> <file>
# (with TQ_FUZZ_TRACE=1 the target tells what it did).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
runs=${2:-}
build=${TQ_FUZZ_BUILD_DIR:-$repo/build-fuzz}
jobs=${TQ_JOBS:-$(nproc)}
parallel=${TQ_FUZZ_JOBS:-$(nproc)}
targets=(fuzz_file_service fuzz_customization_file fuzz_reply_handling fuzz_line_input fuzz_mailbox_scan fuzz_datagram_seal
         fuzz_datagram_acceptance)

case "$seconds" in ''|*[!0-9]*) echo "fuzz.sh: seconds must be a number: $seconds" >&2; exit 2 ;; esac
case "$runs" in *[!0-9]*) echo "fuzz.sh: runs must be a number: $runs" >&2; exit 2 ;; esac

"$repo/scripts/install-deps.sh"
cmake -S "$repo" -B "$build" -DTQ_FUZZ=ON -DTQ_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang >/dev/null
cmake --build "$build" -j"$jobs" --target fuzz_targets

mkdir -p "$build/logs" "$build/artifacts"
# The targets make their scratch mailboxes here (in memory when possible).
scratch_base=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch_base=/dev/shm
# Short names: a mailbox path must leave room for mail names in 80 bytes.
scratch=$(mktemp -d "$scratch_base/tqf-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# Use after return is not looked for by default: its fake stacks cost the
# targets that run the file service about a fifth of their inputs.
# ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
# turns it on for a run.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_target() {
  local target=$1 index=$2
  local corpus="$build/corpus/$target"
  mkdir -p "$corpus" "$scratch/$index"
  # -reload=0: no other process adds to a target's corpus while it runs,
  # so it is not read again every second (a few per cent of a run).
  local args=(-max_total_time="$seconds" -print_final_stats=1 -timeout=30 -reload=0
              -artifact_prefix="$build/artifacts/$target-")
  [ -n "$runs" ] && args+=(-runs="$runs")
  local start end status=0
  start=$(date +%s)
  TMPDIR="$scratch/$index" "$build/fuzz/$target" "${args[@]}" "$corpus" "$repo/fuzz/corpus/$target" \
    >"$build/logs/$target.log" 2>&1 || status=$?
  end=$(date +%s)
  echo "$status $((end - start))" >"$build/logs/$target.result"
}

# Up to $parallel targets at a time.
pids=()
for index in "${!targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  run_target "${targets[$index]}" "$index" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || true; done

failed=0
printf '%-26s %14s %8s  %s\n' target executions seconds result
for target in "${targets[@]}"; do
  log="$build/logs/$target.log"
  read -r status elapsed <"$build/logs/$target.result"
  executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  result=ok
  if [ "$status" -ne 0 ] ||
     grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|runtime error:|==tq-fuzz== check failed' "$log"; then
    result="FAILED (exit $status; see $log)"
    failed=1
  fi
  printf '%-26s %14s %8s  %s\n' "$target" "${executed:-?}" "$elapsed" "$result"
done
if [ "$failed" -ne 0 ]; then
  echo "fuzz.sh: a target failed; its input is in $build/artifacts/" >&2
  for target in "${targets[@]}"; do
    log="$build/logs/$target.log"
    if grep -qE 'ERROR:|runtime error:|check failed' "$log"; then
      echo "--- $target" >&2
      grep -E -A12 'ERROR:|runtime error:|check failed' "$log" | head -n 40 >&2
    fi
  done
  exit 1
fi
