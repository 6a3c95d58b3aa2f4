#!/bin/bash
# Checks that every C and C++ source of the tree is as clang-format leaves
# it under the root's .clang-format; names the files that drifted and the
# command that formats them, and fails then.
#   check-format.sh [CLANG_FORMAT]
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format=${1:-clang-format-14}
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  list_sources() { git ls-files -z -- '*.c' '*.cc' '*.h'; }
else
  list_sources() {
    find src testing bench examples include -type f \
      \( -name '*.c' -o -name '*.cc' -o -name '*.h' \) -print0
  }
fi
# Each file is checked alone, so that a drifted one is named by itself.
drifted=$(list_sources | xargs -0 -r -n 16 -P "$(nproc)" sh -c '
  for f; do "$0" --dry-run -Werror "$f" >/dev/null 2>&1 || echo "$f"; done
' "$clang_format" | sort)
if [[ -n "$drifted" ]]; then
  echo "These files are not formatted as .clang-format says:" >&2
  echo "$drifted" | sed 's/^/  /' >&2
  echo "Format them with:" >&2
  echo "  $clang_format -i $(echo "$drifted" | paste -sd " ")" >&2
  exit 1
fi
