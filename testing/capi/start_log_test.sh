#!/bin/bash
# Where no journal runs, the log option that the README's Logs item and the
# header's start text name shows why a start waits: a start against a
# registry that nobody serves, with that option as they spell it, writes
# the registry's address and the reason to the stream the option names.
# Each of /dev/stderr and /dev/stdout is taken from README.md and
# include/varnelo/varnelo.h themselves.
#   start_log_test.sh SOURCE_DIR START_PROGRAM
set -euo pipefail
source_dir=$(cd "$1" && pwd)
program="$2"
work=$(mktemp -d /tmp/varnelo_start_log.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The README's Logs item, from its first line to the next item.
logs=$(awk '/^- \*\*Logs\.\*\*/ { inside = 1; print; next }
            inside && /^- \*\*/ { exit }
            inside { print }' "$source_dir/README.md" | tr '\n' ' ')
if [[ -z "$logs" ]]; then
  echo "README.md has no Logs item"
  exit 1
fi
# The header's text on varnelo_create_adapter, joined into one line.
start_text=$(awk '/^\/\* Parses the options/ { inside = 1 }
                  inside { print }
                  inside && /\*\// { exit }' \
               "$source_dir/include/varnelo/varnelo.h" | tr '\n' ' ' |
             sed 's/ \* / /g')

# A port on loopback where nobody listens: bound once, then let go.
port=$(python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])')
registry="127.0.0.1:$port"

failed=0
for stream in stderr stdout; do
  option="--log-file-path=/dev/$stream"
  if ! grep -qF -- "\`$option\`" <<< "$logs"; then
    echo "FAILED: the README's Logs item does not name $option: $logs"
    failed=1
    continue
  fi
  if ! grep -qF -- "log-file-path=/dev/$stream" <<< "$start_text"; then
    echo "FAILED: the header's start text does not name" \
         "log-file-path=/dev/$stream: $start_text"
    failed=1
  fi
  # Whatever the journal does here, the stream must show it.
  status=0
  "$program" "$registry" "$option" --max-attempts=1 \
    --no-statuspage-server --no-metric-pushes \
    > "$work/out" 2> "$work/err" || status=$?
  if [[ "$stream" == stderr ]]; then
    shown="$work/err"
  else
    shown="$work/out"
  fi
  echo "== $option: $(head -1 "$work/out")"
  if [[ $status -ne 0 ]]; then
    echo "FAILED: the start did not fail with EAGAIN"
    failed=1
  fi
  for want in "@$registry" "Connection refused" "Giving up after 1 attempts"; do
    if ! grep -qF -- "$want" "$shown"; then
      echo "FAILED: standard ${stream#std} shows no \"$want\":"
      cat "$shown"
      failed=1
    fi
  done
done
if [[ $failed -ne 0 ]]; then
  exit 1
fi
echo "both streams show why the start waited"
