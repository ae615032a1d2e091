#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need,
# when any of them is missing.  Uses sudo unless already root.
set -euo pipefail

packages=(g++ cmake make pkg-config libgtest-dev libgmock-dev libssl-dev locales tmux iproute2 clang libclang-rt-14-dev)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}" >&2
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
