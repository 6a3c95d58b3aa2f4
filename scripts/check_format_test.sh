#!/bin/bash
# check-format.sh over a small tree of its own: a tree as clang-format
# leaves it passes; a drifted file fails the check, which names that file
# alone and the command that formats it, and that command makes the tree
# pass again.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir=$(mktemp -d /tmp/varnelo_check_format.XXXXXX)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/scripts" "$dir/src"
cp "$root/scripts/check-format.sh" "$dir/scripts/"
cp "$root/.clang-format" "$dir/"
printf 'int Sum(int a, int b) { return a + b; }\n' >"$dir/src/clean.cc"
printf 'int Twice(int a) { return 2 * a; }\n' >"$dir/src/drifted.cc"
git -C "$dir" init -q
git -C "$dir" add -A

fail() { echo "FAIL: $*" >&2; exit 1; }

"$dir/scripts/check-format.sh" 2>"$dir/out" || fail "a formatted tree fails: $(cat "$dir/out")"

printf 'int   Twice(int a){return 2*a;}\n' >"$dir/src/drifted.cc"
if "$dir/scripts/check-format.sh" 2>"$dir/out"; then
  fail "a drifted file passes"
fi
grep -q '^  src/drifted.cc$' "$dir/out" || fail "the drifted file is not named: $(cat "$dir/out")"
! grep -q 'clean.cc' "$dir/out" || fail "a formatted file is named: $(cat "$dir/out")"
fix=$(grep -A1 '^Format them with:$' "$dir/out" | tail -1)
[[ "$fix" == *"-i src/drifted.cc" ]] || fail "no command that formats it: $(cat "$dir/out")"
(cd "$dir" && eval "$fix")
"$dir/scripts/check-format.sh" 2>"$dir/out" || fail "the named command leaves the drift: $(cat "$dir/out")"
echo "check-format: 3 cases passed"
