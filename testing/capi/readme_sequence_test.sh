#!/bin/bash
# The README's quick start for an application of one's own, typed as it
# stands: its cluster command, its hello.c, and its install, build and run
# commands, taken from README.md itself. Only the places change: the build
# folder, the temporary folders, and a free port instead of 7861 (read from
# the cluster's line on standard error). The program runs twice, as a user
# trying it again would.
#   readme_sequence_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
readme="$source_dir/README.md"
work=$(mktemp -d /tmp/varnelo_readme.XXXXXX)
cluster_pid=
cleanup() {
  if [[ -n "$cluster_pid" ]]; then
    kill "$cluster_pid" 2> /dev/null || true
    wait "$cluster_pid" 2> /dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The indented block of the README whose first line begins with $1, without
# its indentation.
block() {
  awk -v first="$1" '
    /^    / { line = substr($0, 5)
              if (!inside && index(line, first) == 1) inside = 1
              if (inside) { print line; next } }
    /^$/ && inside { print ""; next }
    inside { exit }' "$readme" | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}'
}

cluster=$(block "mkdir -p /tmp/vc")
program=$(block "#include <errno.h>")
commands=$(block "cmake --install build/release")
for part in cluster program commands; do
  if [[ -z "${!part}" ]]; then
    echo "README.md holds no $part block"
    exit 1
  fi
done

echo "== the cluster as the README starts it"
cluster=${cluster//build\/release/$build}
cluster=${cluster//\/tmp\/vc/$work/vc}
cluster=${cluster//--tcp-port=7861/--tcp-port=0}
cd "$work"
# Its last command, the cluster itself, in the background.
eval "$cluster 2> \"$work/cluster.err\" &"
cluster_pid=$!
cd - > /dev/null
for _ in $(seq 400); do
  grep -q "serving" "$work/cluster.err" 2> /dev/null && break
  sleep 0.05
done
line=$(grep "serving" "$work/cluster.err" || true)
echo "$line"
port=$(sed -n 's/.*the registry at 127\.0\.0\.1:\([0-9]*\).*/\1/p' <<< "$line")
if [[ -z "$port" ]]; then
  echo "the cluster did not say where it serves:"
  cat "$work/cluster.err"
  exit 1
fi

echo "== hello.c built and run as the README does"
printf '%s\n' "$program" > "$work/hello.c"
# The sanitizer runtime the build links, when it has one; and no warning.
sanitize=$(sed -n 's/^VARNELO_SANITIZE:STRING=//p' "$build/CMakeCache.txt")
strict="-Wall -Wextra -Werror${sanitize:+ -fsanitize=$sanitize}"
commands=${commands//build\/release/$build}
commands=${commands//\~\/varnelo/$work/varnelo}
commands=${commands//cc hello.c/cc $strict hello.c}
commands=${commands//127.0.0.1:7861/127.0.0.1:$port}
echo "$commands"
(cd "$work" && env -u PKG_CONFIG_PATH bash -euo pipefail -c "$commands") | tee "$work/first"
grep -qx "read back: hello" "$work/first"
# Again, as typed a second time: the file and its attribute exist now.
(cd "$work" && ./hello "127.0.0.1:$port") | tee "$work/second"
grep -qx "read back: hello" "$work/second"
