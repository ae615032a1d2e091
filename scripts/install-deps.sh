#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need,
# when any of them is missing.  Uses sudo unless already root.
set -euo pipefail

packages=(g++ cmake make pkg-config libgtest-dev libgmock-dev libssl-dev locales tmux iproute2 clang libclang-rt-14-dev)

# python3 (its mailbox and email packages) and s-nail, a mail reader with a
# batch mode, read the Maildir that tq-to-maildir delivers into in the tests.
packages+=(python3 s-nail)

# luit makes a Shift-JIS terminal for the tests; the luit of x11-utils
# (before Debian 13) needs the encoding tables of xfonts-encodings.
packages+=(xfonts-encodings)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
need_luit=0
command -v luit >/dev/null 2>&1 || need_luit=1
[ ${#missing[@]} -eq 0 ] && [ "$need_luit" -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -q
if [ "$need_luit" -eq 1 ]; then
  # luit is a package of its own from Debian 13 on (in 12 one exists too,
  # and would take the place of an installed x11-utils); before, x11-utils
  # ships it.
  # Where x11-utils still ships it, that luit (the one the tests are run
  # with) is taken.
  debian_major=$( (. /etc/os-release 2>/dev/null && [ "${ID:-}" = debian ] && echo "${VERSION_ID%%.*}") || true)
  if { [ -n "$debian_major" ] && [ "$debian_major" -lt 13 ]; } || ! apt-cache show luit >/dev/null 2>&1; then
    missing+=(x11-utils)
  else
    missing+=(luit)
  fi
fi
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}" >&2
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
