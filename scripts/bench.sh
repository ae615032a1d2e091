#!/usr/bin/env bash
# The block path benchmark (sealed, through the session socket, and the
# unsealed daemon path as a row of its own, beside a blocking and a busy-polling UDP
# ping-pong, curl's TFTP upload and tqpost sending from its menu; idle,
# then on one CPU beside a CPU-bound process; with the CPU per MiB of each):
# builds tq_bench, tqnetd and tqpost, starts two TFTP servers (tftpd-hpa,
# in the foreground as children of this script; the second on the busy-CPU
# rows' CPU) for the comparison, and prints one table.
#
#   scripts/bench.sh              build in ./build-bench and run
#   scripts/bench.sh --runs N     median of N runs of every row (default 15 for
#                                 the 64 KiB file, 5 for 4 and 16 MiB; at most
#                                 3 on one CPU)
#   scripts/bench.sh --micro      afterwards also the work of one request inside
#                                 each process (tq_microbench, Google Benchmark)
#   scripts/bench.sh --stages     afterwards also a block's microseconds stage by
#                                 stage, from a second build (./build-bench-stages,
#                                 -DTQ_STAGE_STAMPS=ON) whose programs stamp them;
#                                 the table's build has no stamps
#
# The busy-CPU rows take the last CPU this script may run on (run it under
# taskset to choose another).  Missing tools (curl, tftpd-hpa, taskset,
# Google Benchmark) are installed with apt-get.  Not part of the test run;
# nothing in ctest times anything.
set -euo pipefail
micro=0
stages=0
args=()
for arg in "$@"; do
  case "$arg" in
    --micro) micro=1 ;;
    --stages) stages=1 ;;
    *) args+=("$arg") ;;
  esac
done
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${TQ_BENCH_BUILD:-$repo/build-bench}

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

"$repo/scripts/install-deps.sh"
missing=()
command -v curl >/dev/null || missing+=(curl)
command -v in.tftpd >/dev/null || [ -x /usr/sbin/in.tftpd ] || missing+=(tftpd-hpa)
command -v taskset >/dev/null || missing+=(util-linux)
dpkg-query -W -f='${Status}' libbenchmark-dev 2>/dev/null | grep -q "install ok installed" ||
  missing+=(libbenchmark-dev)
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}" >&2
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
fi
tftpd=$(command -v in.tftpd || echo /usr/sbin/in.tftpd)

# The benchmarks hold their daemons' ports with the tests' support library,
# so the build has the tests (only the benchmark's targets are built).
log=$(mktemp)
if ! { cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTQ_BUILD_TESTS=ON \
         -DTQ_BUILD_BENCH=ON &&
       cmake --build "$build" -j"$(( $(nproc) < 6 ? $(nproc) : 6 ))" \
         --target tq_bench tq_microbench tqnetd tqpost; } >"$log" 2>&1; then
  cat "$log" >&2; rm -f "$log"; exit 1
fi
if [ "$stages" = 1 ] &&
   ! { cmake -S "$repo" -B "$build-stages" -DCMAKE_BUILD_TYPE=Release -DTQ_BUILD_TESTS=ON \
         -DTQ_BUILD_BENCH=ON -DTQ_STAGE_STAMPS=ON &&
       cmake --build "$build-stages" -j"$(( $(nproc) < 6 ? $(nproc) : 6 ))" \
         --target tq_bench tqnetd tqpost; } >"$log" 2>&1; then
  cat "$log" >&2; rm -f "$log"; exit 1
fi
rm -f "$log"

# The TFTP servers: their own directory (they run as the tftp user and
# chroot there), a free port on loopback each, in the foreground (-L) as
# our children; the second pinned to the busy-CPU rows' CPU.
cpu=$("$build/bench/tq_bench" --last-cpu)
work=$(mktemp -d /tmp/tqbench-tftp.XXXXXX)
tftp_dir="$work/root"
mkdir -p "$tftp_dir"
chmod 1777 "$tftp_dir"
started=()
cleanup() {
  local pid
  for pid in "${started[@]}"; do
    $sudo kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  $sudo rm -rf "$work"
}
trap cleanup EXIT
# Ready is when it has taken a file: a server that is still starting, or
# lost its port to another program between our look and its bind, would
# otherwise leave every TFTP run failed and the row empty.
tftp_ready() {
  local probe="$work/probe" i
  echo probe >"$probe"
  for i in $(seq 50); do
    kill -0 "$2" 2>/dev/null || return 1
    if curl -sS --max-time 2 -T "$probe" "tftp://127.0.0.1:$1/probe" >/dev/null 2>&1 &&
       [ -s "$tftp_dir/probe" ]; then
      $sudo rm -f "$tftp_dir/probe"
      return 0
    fi
    sleep 0.1
  done
  return 1
}
# The server's own process (under sudo, a descendant of the one started):
# its CPU, and its transfer children's once it has waited for them, are
# the server's figures.
server_of() {
  local pid=$1 i
  for i in $(seq 50); do
    if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = in.tftpd ]; then echo "$pid"; return; fi
    local child
    child=$(awk '{print $1}' "/proc/$pid/task/$pid/children" 2>/dev/null || true)
    if [ -n "$child" ]; then pid=$child; else sleep 0.05; fi
  done
}
# start_tftp OPTION_PREFIX [taskset -c CPU]: adds --PREFIX-port and
# --PREFIX-pid to tftp_args.
tftp_args=()
start_tftp() {
  local prefix=$1 attempt port pid server
  shift
  for attempt in 1 2 3; do
    port=$("$build/bench/tq_bench" --free-port)
    $sudo "$@" "$tftpd" -L -c -s "$tftp_dir" -a "127.0.0.1:$port" &
    pid=$!
    if tftp_ready "$port" "$pid"; then
      started+=("$pid")
      server=$(server_of "$pid")
      tftp_args+=("--$prefix-port" "$port")
      [ -z "$server" ] || tftp_args+=("--$prefix-pid" "$server")
      return 0
    fi
    $sudo kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  echo "bench.sh: the TFTP server ($prefix) did not take a file; its rows stay empty" >&2
}
start_tftp tftp
start_tftp tftp-pinned taskset -c "$cpu"
tftp_args+=(--tftp-dir "$tftp_dir")

"$build/bench/tq_bench" --tqnetd "$build/tqnetd/tqnetd" --tqpost "$build/frame/tqpost" \
  --cpu "$cpu" "${tftp_args[@]}" "${args[@]}"
if [ "$stages" = 1 ]; then
  "$build-stages/bench/tq_bench" --stages --tqnetd "$build-stages/tqnetd/tqnetd" \
    --tqpost "$build-stages/frame/tqpost"
fi
if [ "$micro" = 1 ]; then
  "$build/bench/tq_microbench"
fi
