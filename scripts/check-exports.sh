#!/bin/bash
# Fails when the shared library exports anything but the C interface.
set -euo pipefail
lib="$1"
symbols=$(nm -D --defined-only "$lib")
leaked=$(echo "$symbols" | awk '{print $3}' | grep -v -E '^(varnelo_|VARNELO_)' || true)
if [[ -n "$leaked" ]]; then
  echo "Symbols leaking from $lib:"
  echo "$leaked" | head -50
  exit 1
fi
echo "$lib exports only the C interface"
