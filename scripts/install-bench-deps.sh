#!/bin/bash
# Installs the Debian packages that only `make bench-fio` needs (the fio
# program, and what unpacks its source); does nothing when they are
# present already. Kept apart from install-deps.sh so that `make test`
# never waits on them.
set -euo pipefail

kPackages=(fio dpkg-dev)

exec "$(dirname "$0")/install-packages.sh" "${kPackages[@]}"
