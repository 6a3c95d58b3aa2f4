#!/bin/bash
# Installs the Debian packages that only `make bench-fio` needs (the fio
# program, and what unpacks its source); does nothing when they are
# present already. Kept apart from install-deps.sh so that `make test`
# never waits on them.
set -euo pipefail

kPackages=(fio dpkg-dev)

missing=()
for p in "${kPackages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if (( ${#missing[@]} == 0 )); then
  exit 0
fi
echo "Installing: ${missing[*]}"
SUDO=""
if [[ $(id -u) != 0 ]]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
kLockWait=(-o DPkg::Lock::Timeout=900)
$SUDO apt-get "${kLockWait[@]}" install -y -qq --no-install-recommends "${missing[@]}"
