#!/bin/bash
# Installs those of the Debian packages named as arguments that are not
# installed yet; does nothing when all of them are.
set -euo pipefail

kPackages=("$@")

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
# Another install may hold the package manager's lock: wait for it rather
# than fail.
kLockWait=(-o DPkg::Lock::Timeout=900)
$SUDO apt-get "${kLockWait[@]}" update -qq
$SUDO apt-get "${kLockWait[@]}" install -y -qq --no-install-recommends "${missing[@]}"
