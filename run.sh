#!/usr/bin/env bash
# Builds TQPOST and opens it on a small LAN of three stations on this
# machine: PC01, PC02 and PC03, each with its own station daemon, mailbox and
# TQPOST.CFG under the demo directory (kept between runs).
#
#   ./run.sh            open the program as PC01
#   ./run.sh PC02       open it as PC02 (e.g. in a second terminal)
#   ./run.sh --fresh    stop the stations and start afresh: all demo mail is removed
#                       (refused while another program of the demo is open)
#   ./run.sh --stop     stop the demo's stations
#   ./run.sh --status   show what each running station of the demo sees (tqnetd status)
#   ./run.sh --help     this text
#
# Settings (environment variables):
#   TQ_DEMO_DIR         the demo directory: mailboxes, TQPOST.CFG files, logs, the
#                       LAN key (default ~/.local/share/tqpost-demo)
#   TQ_DEMO_PORT_BASE   the first of the three UDP ports of 127.0.0.1 the stations
#                       use (default 47101)
#   TQ_DEMO_BUILD_DIR   the build folder (default ./build)
#   TQ_DEMO_ON_MAIL     a new-mail hook for the stations this run starts
#                       (tqnetd --on-mail), e.g. tq-to-maildir
#
# The stations keep running while any program of the demo is open; the last
# one to end stops them.  A second run of the same demo (directory and ports)
# finds and reuses stations still running; another demo has stations of its own.
set -euo pipefail
repo=$(cd "$(dirname "$0")" && pwd)

# Without HOME (env -i, some cron jobs) the password file's home stands in.
if [ -z "${HOME:-}" ]; then
  HOME=$(getent passwd "$(id -u)" 2>/dev/null | cut -d: -f6) || HOME=
  if [ -n "$HOME" ]; then
    export HOME
  elif [ -z "${TQ_DEMO_DIR:-}${XDG_DATA_HOME:-}" ]; then
    echo "run.sh: HOME is not set and the password file names no home for user $(id -u); set HOME or TQ_DEMO_DIR" >&2
    exit 2
  fi
fi
demo=${TQ_DEMO_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/tqpost-demo}
# One spelling for one directory, wherever run.sh is started from.
demo=$(realpath -m -- "$demo")
port_base=${TQ_DEMO_PORT_BASE:-47101}
case $port_base in
  ''|*[!0-9]*) port_ok=0 ;;
  *) port_ok=$(( ${#port_base} <= 5 && 10#$port_base >= 1 && 10#$port_base <= 65533 )) ;;
esac
if [ "$port_ok" != 1 ]; then
  echo "run.sh: TQ_DEMO_PORT_BASE must be a UDP port from 1 to 65533 (the first of three), not '$port_base'" >&2
  exit 2
fi
port_base=$((10#$port_base))
# The stations' sockets, pid files and the programs' session files: one
# folder for each demo directory and port base, so that two demos never
# share stations.  Its name stays short, for the sockets' paths.
demo_id=$(printf '%s' "$demo" | cksum | cut -d' ' -f1)
runtime=${XDG_RUNTIME_DIR:-/tmp}/tqpost-demo-$(id -u)-$port_base-$demo_id
stations=(PC01 PC02 PC03)

station=PC01
fresh=0
stop_only=0
status_only=0
for arg in "$@"; do
  case "$arg" in
    --fresh) fresh=1 ;;
    --stop) stop_only=1 ;;
    --status) status_only=1 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
    PC0[123]|pc0[123]) station=${arg^^} ;;
    *) echo "run.sh: unknown argument '$arg' (try --help)" >&2; exit 2 ;;
  esac
done

# Whether a process runs.  One that has ended but that nobody has reaped
# yet (a station whose run.sh has gone, where the system's first process
# does not reap orphans, as in many containers) does not count.
alive() {
  local pid=$1 stat
  kill -0 "$pid" 2>/dev/null || return 1
  stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

# The demo's stations, or those named.
stop_stations() {
  local names=("$@")
  [ $# -gt 0 ] || names=("${stations[@]}")
  for s in "${names[@]}"; do
    local pidfile="$runtime/${s,,}.pid"
    if [ -f "$pidfile" ]; then
      local pid; pid=$(cat "$pidfile")
      if alive "$pid"; then
        kill -TERM "$pid" 2>/dev/null || true
        for _ in $(seq 50); do alive "$pid" || break; sleep 0.1; done
      fi
      rm -f "$pidfile"
    fi
  done
}

mkdir -p "$runtime"
chmod 700 "$runtime"

# Each open program of the demo holds a session file named by its run.sh's
# pid and holding its station; the last to leave stops the LAN.
sessions="$runtime/sessions"

# The stations of the programs of the demo that are open, one a line.
open_programs() {
  local f
  for f in "$sessions"/*; do
    [ -e "$f" ] || continue
    [ "$(basename "$f")" != $$ ] || continue
    alive "$(basename "$f")" || continue
    local who; who=$(cat "$f" 2>/dev/null || true)
    echo "${who:-a program} (run.sh pid $(basename "$f"))"
  done
}

if [ "$stop_only" = 1 ]; then stop_stations; echo "Demo stations stopped."; exit 0; fi
if [ "$status_only" = 1 ]; then
  tqnetd=${TQ_DEMO_BUILD_DIR:-$repo/build}/tqnetd/tqnetd
  [ -x "$tqnetd" ] || { echo "run.sh: no tqnetd built yet; ./run.sh builds it" >&2; exit 1; }
  shown=0
  for s in "${stations[@]}"; do
    pidfile="$runtime/${s,,}.pid"
    [ -f "$pidfile" ] && alive "$(cat "$pidfile")" || continue
    "$tqnetd" status --device "$runtime/${s,,}.sock" || true
    echo
    shown=1
  done
  [ "$shown" = 1 ] || echo "No station of the demo is running (./run.sh starts them)."
  exit 0
fi
if [ "$fresh" = 1 ]; then
  # Removing the demo under an open program would lose the text being
  # typed and break its next send.
  open=$(open_programs)
  if [ -n "$open" ]; then
    {
      echo "run.sh: --fresh removes all demo mail, but these demo programs are open:"
      printf '%s\n' "$open" | sed 's/^/  /'
      echo "Leave each of them (menu choice 0), then run ./run.sh --fresh again."
    } >&2
    exit 1
  fi
fi

# From here on this run counts as an open program, its start included.
mkdir -p "$sessions"
echo "$station" >"$sessions/$$"
finish() {
  rm -f "$sessions/$$"
  for f in "$sessions"/*; do
    [ -e "$f" ] || continue
    alive "$(basename "$f")" && return 0
    rm -f "$f"
  done
  stop_stations
}
trap finish EXIT

if [ "$fresh" = 1 ]; then
  stop_stations
  rm -rf "$demo"
  echo "Demo directory $demo removed; starting afresh."
fi

# A line for each step, and on a terminal the build's own progress on one
# line; the build's whole output only when it fails.  A build folder that is
# configured already keeps its own settings (its build type, its
# sanitizers): cmake --build reconfigures it by itself when a CMakeLists.txt
# changes.
"$repo/scripts/install-deps.sh"
build=${TQ_DEMO_BUILD_DIR:-$repo/build}
build_programs() {
  if [ ! -f "$build/CMakeCache.txt" ]; then
    echo "run.sh: configuring the build folder $build (once)"
    cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >>"$log" 2>&1 || return 1
    echo "run.sh: building tqpost and tqnetd with $(nproc) jobs (the first time: a minute or two)"
  else
    echo "run.sh: bringing tqpost and tqnetd up to date in $build"
  fi
  cmake --build "$build" -j"$(nproc)" --target tqpost tqnetd 2>&1 | show_progress
}
# The build's lines into the log; on a terminal its progress lines
# ("[ 42%] Building ...") each over the last, cut to the terminal's width.
show_progress() {
  local line shown=0 columns=80
  if [ -t 1 ]; then columns=$(tput cols 2>/dev/null || echo 80); fi
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    case $line in
      '['*'%]'*|'['[0-9]*/[0-9]*']'*)
        if [ -t 1 ]; then
          printf '\r\033[K%s' "${line:0:$((columns - 1))}"
          shown=1
        fi ;;
    esac
  done
  if [ "$shown" = 1 ]; then printf '\r\033[K'; fi
}
log=$(mktemp)
if ! build_programs; then
  echo "run.sh: the build failed:" >&2
  cat "$log" >&2; rm -f "$log"; exit 1
fi
rm -f "$log"
tqpost="$build/frame/tqpost"
tqnetd="$build/tqnetd/tqnetd"

# Mail names travel as the mailbox path, its closing "\" and "MLBOXFIL.xxx"
# in a 65-byte field, so a mailbox path holds 52 bytes at most: a long demo
# directory gets a short link, in a folder of the user's own (the stations'
# runtime folder is too long for it).
mkdir -p "$demo"
base=$demo
if [ ${#base} -gt 39 ]; then
  links=${XDG_RUNTIME_DIR:-/tmp}/tq-$(id -u)
  mkdir -p "$links"
  chmod 700 "$links"
  base="$links/$demo_id"
  ln -sfn "$demo" "$base"
fi

# Code page 932 text for the customization files, written from UTF-8.
sjis() { printf '%s' "$1" | iconv -f UTF-8 -t CP932; }

# A word for /bin/sh, which runs the EDITOR and PAGGER settings with the
# file's name appended: quoted whole, so that a path with blanks or any
# other character the shell would take stays one word.
sh_quote() { printf "'%s'" "${1//\'/\'\"\'\"\'}"; }

write_config() {
  local s=$1 dir=$2
  {
    printf '; TQPOST demo LAN: station %s\r\n' "$s"
    printf 'EDITOR=%s\r\n' "$(sh_quote "$repo/tools/tqedit")"
    printf 'PAGGER=%s\r\n' "$(sh_quote "$repo/tools/tqpage")"
    local i=1
    for t in "${stations[@]}"; do
      printf 'M%d=%s;%s\r\n' "$i" "$t" "$base/${t,,}/mailbox"
      i=$((i + 1))
    done
    printf 'T = '; sjis "　ＴＱ－ＮＥＴ　デモＬＡＮ（このマシン上の３ステーション）"; printf '\r\n'
    printf 'T = '; sjis "　ステーション ${s}　　相手先：PC01 = 1, PC02 = 2, PC03 = 3"; printf '\r\n'
    local other=PC02
    [ "$s" != PC02 ] || other=PC01
    printf 'T = '; sjis "　別の端末で ./run.sh ${other} を実行すると ${other} として開きます。"; printf '\r\n'
  } >"$dir/TQPOST.CFG"
}

# The demo LAN's key, made once (0600) and shared by its three stations:
# sealed datagrams, and each program sends and takes its packets itself.
make_key() {
  [ -f "$demo/lan.key" ] && return 0
  (umask 077; od -An -tx1 -N32 /dev/urandom | tr -d ' \n' >"$demo/lan.key.new" && echo >>"$demo/lan.key.new")
  chmod 600 "$demo/lan.key.new"
  mv "$demo/lan.key.new" "$demo/lan.key"
}

start_station() {
  local s=$1 index=$2
  local lower=${s,,}
  local dir="$demo/$lower"
  local device="$runtime/$lower.sock"
  local pidfile="$runtime/$lower.pid"
  mkdir -p "$dir/mailbox"
  write_config "$s" "$dir"
  if [ -f "$pidfile" ] && alive "$(cat "$pidfile")" && [ -S "$device" ]; then
    return 0
  fi
  local peers=() i=0
  for t in "${stations[@]}"; do
    [ "$t" = "$s" ] || peers+=(--peer "$t=127.0.0.1:$((port_base + i))")
    i=$((i + 1))
  done
  rm -f "$device"
  make_key
  local hook=()
  [ -z "${TQ_DEMO_ON_MAIL:-}" ] || hook=(--on-mail "$TQ_DEMO_ON_MAIL")
  setsid "$tqnetd" --station "$s" --listen "127.0.0.1:$((port_base + index))" "${peers[@]}" \
    --mailbox "$base/$lower/mailbox" --device "$device" --key-file "$demo/lan.key" "${hook[@]}" \
    </dev/null >>"$demo/$lower.log" 2>&1 &
  echo $! >"$pidfile"
  started+=("$s")
  for _ in $(seq 100); do
    [ -S "$device" ] && return 0
    alive "$(cat "$pidfile")" || break
    sleep 0.05
  done
  echo "run.sh: station $s did not start; see $demo/$lower.log:" >&2
  tail -n 5 "$demo/$lower.log" >&2
  if tail -n 5 "$demo/$lower.log" | grep -q 'in use'; then
    echo "run.sh: the demo uses the UDP ports $port_base to $((port_base + 2)) of 127.0.0.1;" \
         "set TQ_DEMO_PORT_BASE to the first of three free ones, e.g. TQ_DEMO_PORT_BASE=48101 ./run.sh" >&2
  fi
  # The stations this run started go too; those it found running serve
  # other programs of the demo.
  [ ${#started[@]} -eq 0 ] || stop_stations "${started[@]}"
  exit 1
}
started=()

i=0
for s in "${stations[@]}"; do start_station "$s" "$i"; i=$((i + 1)); done

lower=${station,,}
cd "$demo/$lower"
status_hint() {
  echo "$1 see what its stations see: $0 --status"
  echo "  or: $tqnetd status --device $runtime/$lower.sock"
}
echo "Demo LAN running."
status_hint "To"
status=0
TQNET_DEVICE="$runtime/$lower.sock" "$tqpost" || status=$?
# The program's screen has covered the lines above: say them again, as
# things now stand, below the program's last line.
echo
open=$(open_programs)
if [ -n "$open" ]; then
  echo "Demo LAN still running for: $(printf '%s' "$open" | paste -sd, - | sed 's/,/, /g')"
  status_hint "To"
else
  echo "Demo LAN stopped with its last program."
  status_hint "While one runs, to"
fi
exit $status
