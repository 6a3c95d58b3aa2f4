#!/bin/bash
# install-packages.sh against a package manager whose lists lock another
# install holds for a while: it waits, then installs; any other failure of
# the update still stops it at once.
set -euo pipefail
script="$(cd "$(dirname "$0")" && pwd)/install-packages.sh"
dir=$(mktemp -d /tmp/varnelo_install_packages.XXXXXX)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/bin"

# Nothing is installed; sudo runs its command.
cat > "$dir/bin/dpkg-query" <<'FAKE'
#!/bin/bash
exit 1
FAKE
cat > "$dir/bin/sudo" <<'FAKE'
#!/bin/bash
exec "$@"
FAKE
# `update` meets the lists lock as many times as the file "busy" says,
# then succeeds (or fails as "fail" says); every call is recorded.
cat > "$dir/bin/apt-get" <<'FAKE'
#!/bin/bash
dir=$(dirname "$(dirname "$0")")
echo "$*" >> "$dir/calls"
if [[ " $* " == *" update "* ]]; then
  busy=$(cat "$dir/busy")
  if ((busy > 0)); then
    echo $((busy - 1)) > "$dir/busy"
    echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
    exit 100
  fi
  if [[ -f "$dir/fail" ]]; then
    echo "E: The repository does not have a Release file." >&2
    exit 100
  fi
fi
exit 0
FAKE
chmod +x "$dir/bin/"*
export PATH="$dir/bin:$PATH" VARNELO_APT_RETRY_PAUSE_S=0.1
failures=0
check() {
  if ! eval "$2"; then
    echo "FAILED: $1"
    failures=$((failures + 1))
  fi
}

echo 2 > "$dir/busy"
: > "$dir/calls"
check "a held lists lock is waited for" \
  '"$script" pkg-a pkg-b > "$dir/out" 2>&1'
check "the update is tried until the lock is free" \
  '[[ $(grep -c " update " "$dir/calls") == 3 ]]'
check "then the missing packages are installed" \
  'grep -q "install -y -qq --no-install-recommends pkg-a pkg-b" "$dir/calls"'
check "the wait is said once" \
  '[[ $(grep -c "Waiting for another package manager" "$dir/out") == 1 ]]'

echo 0 > "$dir/busy"
touch "$dir/fail"
: > "$dir/calls"
check "another failure of the update fails the script" \
  '! "$script" pkg-a > "$dir/out" 2>&1'
check "at once, with the package manager's message" \
  '[[ $(grep -c " update " "$dir/calls") == 1 ]] && grep -q "Release file" "$dir/out"'
check "and installs nothing" '! grep -q " install " "$dir/calls"'

if ((failures > 0)); then exit 1; fi
echo "all passed"
