#!/bin/bash
# Unpacks the source of the fio that Debian installed on this machine (the
# external engine interface is tied to that version) into DIR/fio-source,
# with apt pointed at a source list of its own under DIR: the machine's apt
# configuration stays as it is. Does nothing when it is there already.
#   fetch_fio_source.sh DIR
set -euo pipefail
dir=$(mkdir -p "$1" && cd "$1" && pwd)
version=$(dpkg-query -W -f='${Version}' fio)
if [[ -f "$dir/fio-source/.version" && $(cat "$dir/fio-source/.version") == "$version" ]]; then
  exit 0
fi
apt_dir="$dir/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d"
# The machine's own sources, each turned into a source of package sources:
# the one-line lists get "deb-src" lines, the deb822 files the type
# deb-src; whatever else they say (mirrors, suites, keys) stays theirs.
shopt -s nullglob
for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [[ -f "$list" ]] && sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$list"
done >"$apt_dir/sources.list.d/machine-sources.list"
for sources in /etc/apt/sources.list.d/*.sources; do
  sed 's/^Types:.*/Types: deb-src/' "$sources" \
    >"$apt_dir/sources.list.d/$(basename "$sources")"
done
apt_options=(-o Dir::Etc::SourceList=/dev/null
             -o Dir::Etc::SourceParts="$apt_dir/sources.list.d"
             -o Dir::State::Lists="$apt_dir/lists"
             -o Dir::Cache="$apt_dir/cache"
             -o Debug::NoLocking=1)
# A source that serves no package sources fails its part of the update;
# the download below says so if fio's own was among them.
apt-get "${apt_options[@]}" update -qq ||
  echo "fetch_fio_source.sh: some source lists could not be updated" >&2
rm -rf "$dir/download" "$dir/fio-source"
mkdir -p "$dir/download"
(cd "$dir/download" && apt-get "${apt_options[@]}" source --download-only -qq "fio=$version")
dsc=$(ls "$dir/download"/fio_*.dsc)
dpkg-source --no-check -x "$dsc" "$dir/fio-source" >/dev/null
echo "$version" >"$dir/fio-source/.version"
