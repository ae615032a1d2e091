#!/bin/sh
# Runs stranger_test.py with the built programs; exit 77 (ctest's skip) when
# there is no python3 to run it with.
# usage: run_stranger.sh TQNETD TQPOST [sealed|unsealed]
if ! command -v python3 >/dev/null 2>&1; then
    echo "python3 not found: the stranger's station cannot run (skipped)"
    exit 77
fi
case "$0" in */*) here=${0%/*} ;; *) here=. ;; esac
if [ -n "$3" ]; then
    exec python3 "$here/stranger_test.py" --tqnetd "$1" --tqpost "$2" --only "$3"
fi
exec python3 "$here/stranger_test.py" --tqnetd "$1" --tqpost "$2"
