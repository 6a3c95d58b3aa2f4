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
  prometheus chromium clang-14 clang-format-14 libclang-rt-14-dev lld wrk libnss-wrapper lighttpd
  acl attr
  fuse3 libfuse3-dev
)

exec "$(dirname "$0")/install-packages.sh" "${kPackages[@]}"
