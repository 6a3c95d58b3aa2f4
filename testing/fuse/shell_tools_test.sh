#!/bin/bash
# Runs the same ordinary shell tools on a FUSE mount of the inode-based
# adapter and on a local directory and compares what they report.
# Usage: shell_tools_test.sh MOUNTED_DIR LOCAL_DIR
set -euo pipefail

mounted=$1
local_dir=$2

# Names, types, modes, sizes and link counts of a tree, one line each, in
# a fixed order; times, owners, inode numbers and the sizes and link
# counts of directories differ between file systems and are left out.
describe() {
  (cd "$1" && find . -mindepth 1 \( -type d -printf '%p %y %m\n' \) -o -printf '%p %y %m %s %n\n' |
     LC_ALL=C sort)
}

# A listing with ls -l, without the times, the total line and the sizes
# and link counts of directories.
long_listing() {
  (cd "$1" && LC_ALL=C ls -lR --time-style=+ . | grep -v '^total' |
     awk '{ $3 = ""; $4 = ""; if ($1 ~ /^d/) { $2 = ""; $5 = "" } print }')
}

exercise() {
  local root=$1
  mkdir -p "$root/src/sub/deeper"
  printf 'hello\n' > "$root/src/a.txt"
  head -c 70000 /dev/zero | tr '\0' 'z' > "$root/src/sub/big"
  printf 'x' > "$root/src/sub/deeper/one"
  ln -s ../a.txt "$root/src/sub/link"
  ln "$root/src/a.txt" "$root/src/hard"
  chmod 640 "$root/src/sub/big"
  cp -a "$root/src" "$root/copy"
  mv "$root/copy/sub/big" "$root/copy/big.moved"
  mv "$root/copy/sub/deeper" "$root/copy/deeper.moved"
  stat -c '%n %F %a %s %h' "$root/copy/big.moved" | sed "s|$root||"
  tar -C "$root" -cf "$root/../$(basename "$root").tar" src
  mkdir "$root/unpacked"
  tar -C "$root/unpacked" -xf "$root/../$(basename "$root").tar"
  rm -f "$root/../$(basename "$root").tar"
  cmp "$root/src/sub/big" "$root/unpacked/src/sub/big"
  rm -r "$root/copy/deeper.moved"
}

mounted_out=$(exercise "$mounted")
local_out=$(exercise "$local_dir")
if [[ "$mounted_out" != "$local_out" ]]; then
  echo "stat differs:"; diff <(echo "$mounted_out") <(echo "$local_out") || true
  exit 1
fi
if ! diff <(describe "$mounted") <(describe "$local_dir"); then
  echo "trees differ"
  exit 1
fi
if ! diff <(long_listing "$mounted") <(long_listing "$local_dir"); then
  echo "ls -l differs"
  exit 1
fi
echo "shell tools agree"
