#!/bin/bash
# Installs every Debian package the build and the tests need; does nothing
# when all of them are present already.
set -euo pipefail

kPackages=(
  build-essential cmake ninja-build ccache pkg-config python3 curl
  protobuf-compiler libprotobuf-dev
  libboost1.74-dev libboost-program-options1.74-dev libboost-regex1.74-dev
  libasio-dev libexpected-dev libssl-dev openssl libcurl4-openssl-dev
  libisal-dev zlib1g-dev libsqlite3-dev libsystemd-dev nlohmann-json3-dev liblttng-ust-dev
  libibverbs-dev
  lttng-tools babeltrace2
  libgtest-dev libgmock-dev libbenchmark-dev
  prometheus chromium clang-14 wrk libnss-wrapper lighttpd
  acl attr
  fuse3 libfuse3-dev
)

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
