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
# The machine's own mirrors and suites, for sources.
suites=$(. /etc/os-release && echo "$VERSION_CODENAME")
cat >"$apt_dir/sources.list.d/fio-source.sources" <<SOURCES
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $suites $suites-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
apt_options=(-o Dir::Etc::SourceList=/dev/null
             -o Dir::Etc::SourceParts="$apt_dir/sources.list.d"
             -o Dir::State::Lists="$apt_dir/lists"
             -o Dir::Cache="$apt_dir/cache"
             -o Debug::NoLocking=1)
apt-get "${apt_options[@]}" update -qq
rm -rf "$dir/download" "$dir/fio-source"
mkdir -p "$dir/download"
(cd "$dir/download" && apt-get "${apt_options[@]}" source --download-only -qq "fio=$version")
dsc=$(ls "$dir/download"/fio_*.dsc)
dpkg-source --no-check -x "$dsc" "$dir/fio-source" >/dev/null
echo "$version" >"$dir/fio-source/.version"
