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
# Another install may hold the package manager's locks: wait for them
# rather than fail. apt-get waits for the dpkg lock of `install` by itself,
# but `update` gives up at once on the lock of the package lists, so it is
# tried again while another one holds that lock.
kLockWaitSeconds=900
kLockWait=(-o DPkg::Lock::Timeout=$kLockWaitSeconds)
kListsLockRetryPause=${VARNELO_APT_RETRY_PAUSE_S:-3}

update_package_lists() {
  local deadline=$((SECONDS + kLockWaitSeconds))
  local output waiting=
  while true; do
    if output=$($SUDO apt-get "${kLockWait[@]}" update -qq 2>&1); then
      [[ -z "$output" ]] || printf '%s\n' "$output"
      return 0
    fi
    if [[ "$output" != *"Could not get lock"* ]] || ((SECONDS >= deadline)); then
      printf '%s\n' "$output" >&2
      return 1
    fi
    [[ -n "$waiting" ]] || echo "Waiting for another package manager to release its lock"
    waiting=1
    sleep "$kListsLockRetryPause"
  done
}

update_package_lists
$SUDO apt-get "${kLockWait[@]}" install -y -qq --no-install-recommends "${missing[@]}"
