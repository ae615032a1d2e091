#!/usr/bin/env bash
# The block path benchmark (sealed, the fast path, and the unsealed daemon
# path as a row of its own): builds tq_bench, tqnetd and tqpost, starts a
# TFTP server (tftpd-hpa, in the foreground as a child of this script) for
# the comparison with curl's TFTP upload, and prints one table.
#
#   scripts/bench.sh              build in ./build-bench and run
#   scripts/bench.sh --runs N     median of N runs for the 64 KiB file (default 15)
#   scripts/bench.sh --micro      afterwards also the work of one request inside
#                                 each process (tq_microbench, Google Benchmark)
#   scripts/bench.sh --stages     afterwards also a block's microseconds stage by
#                                 stage, from a second build (./build-bench-stages,
#                                 -DTQ_STAGE_STAMPS=ON) whose programs stamp them;
#                                 the table's build has no stamps
#
# Missing tools (curl, tftpd-hpa, Google Benchmark) are installed with
# apt-get.  Not part of the test run; nothing in ctest times anything.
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
dpkg-query -W -f='${Status}' libbenchmark-dev 2>/dev/null | grep -q "install ok installed" ||
  missing+=(libbenchmark-dev)
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}" >&2
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
fi
tftpd=$(command -v in.tftpd || echo /usr/sbin/in.tftpd)

log=$(mktemp)
if ! { cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTQ_BUILD_TESTS=OFF \
         -DTQ_BUILD_BENCH=ON &&
       cmake --build "$build" -j"$(( $(nproc) < 6 ? $(nproc) : 6 ))" \
         --target tq_bench tq_microbench tqnetd tqpost; } >"$log" 2>&1; then
  cat "$log" >&2; rm -f "$log"; exit 1
fi
if [ "$stages" = 1 ] &&
   ! { cmake -S "$repo" -B "$build-stages" -DCMAKE_BUILD_TYPE=Release -DTQ_BUILD_TESTS=OFF \
         -DTQ_BUILD_BENCH=ON -DTQ_STAGE_STAMPS=ON &&
       cmake --build "$build-stages" -j"$(( $(nproc) < 6 ? $(nproc) : 6 ))" \
         --target tq_bench tqnetd tqpost; } >"$log" 2>&1; then
  cat "$log" >&2; rm -f "$log"; exit 1
fi
rm -f "$log"

# The TFTP server: its own directory (it runs as the tftp user and chroots
# there), a free port on loopback, in the foreground (-L) as our child.
work=$(mktemp -d /tmp/tqbench-tftp.XXXXXX)
tftp_dir="$work/root"
mkdir -p "$tftp_dir"
chmod 1777 "$tftp_dir"
tftp_pid=""
cleanup() {
  if [ -n "$tftp_pid" ]; then
    $sudo kill "$tftp_pid" 2>/dev/null || true
    wait "$tftp_pid" 2>/dev/null || true
  fi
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
    kill -0 "$tftp_pid" 2>/dev/null || return 1
    if curl -sS --max-time 2 -T "$probe" "tftp://127.0.0.1:$1/probe" >/dev/null 2>&1 &&
       [ -s "$tftp_dir/probe" ]; then
      $sudo rm -f "$tftp_dir/probe"
      return 0
    fi
    sleep 0.1
  done
  return 1
}
tftp_args=()
for attempt in 1 2 3; do
  port=$("$build/bench/tq_bench" --free-port)
  $sudo "$tftpd" -L -c -s "$tftp_dir" -a "127.0.0.1:$port" &
  tftp_pid=$!
  if tftp_ready "$port"; then
    tftp_args=(--tftp-port "$port" --tftp-dir "$tftp_dir")
    break
  fi
  $sudo kill "$tftp_pid" 2>/dev/null || true
  wait "$tftp_pid" 2>/dev/null || true
  tftp_pid=""
done
[ ${#tftp_args[@]} -gt 0 ] || echo "bench.sh: the TFTP server did not take a file; its rows stay empty" >&2

"$build/bench/tq_bench" --tqnetd "$build/tqnetd/tqnetd" --tqpost "$build/frame/tqpost" \
  "${tftp_args[@]}" "${args[@]}"
if [ "$stages" = 1 ]; then
  "$build-stages/bench/tq_bench" --stages --tqnetd "$build-stages/tqnetd/tqnetd" \
    --tqpost "$build-stages/frame/tqpost"
fi
if [ "$micro" = 1 ]; then
  "$build/bench/tq_microbench"
fi
