#!/bin/bash
# Installs the build into a fresh prefix and builds an application there
# with nothing but `pkg-config --cflags --libs varnelo`, then runs it: the
# header test program, which checks the records and the versioned symbols.
set -euo pipefail
build="$1"
sources="$2"
prefix=$(mktemp -d /tmp/varnelo_install.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" > "$prefix/install.log"
export PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name varnelo.pc | head -1)")
mkdir "$prefix/app"
cp "$sources"/capi_header_test.c "$sources"/capi_header_strict.c \
  "$sources"/capi_check.h "$prefix/app/"
# The sanitizer runtime the build links, when it has one.
sanitize=$(sed -n 's/^VARNELO_SANITIZE:STRING=//p' "$build/CMakeCache.txt")
extra=${sanitize:+-fsanitize=$sanitize}
cc -std=c11 -pedantic -Wall -Wextra -Werror $extra \
  "$prefix/app/capi_header_test.c" "$prefix/app/capi_header_strict.c" \
  -o "$prefix/app/app" $(pkg-config --cflags --libs varnelo) -ldl
LD_LIBRARY_PATH="$(pkg-config --variable=libdir varnelo)" "$prefix/app/app"
