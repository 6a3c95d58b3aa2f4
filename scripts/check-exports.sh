#!/bin/bash
# Fails unless the shared library exports exactly the 49 functions of the
# C interface, each with its version tag, and nothing else.
set -euo pipefail
lib="$1"

expected=$(cat <<'LIST' | sort
varnelo_access@@VARNELO_0.0
varnelo_aio_destroy@@VARNELO_0.0
varnelo_aio_getevents@@VARNELO_0.0
varnelo_aio_setup@@VARNELO_0.0
varnelo_aio_submit@@VARNELO_0.0
varnelo_aio_submit_with_callback@@VARNELO_0.0
varnelo_chmod@@VARNELO_0.0
varnelo_chown@@VARNELO_0.0
varnelo_close@@VARNELO_0.0
varnelo_closedir@@VARNELO_0.0
varnelo_create@@VARNELO_0.0
varnelo_create_adapter@@VARNELO_0.0
varnelo_create_adapter_with_options@@VARNELO_3.0
varnelo_create_with_filesize_estimate@@VARNELO_0.0
varnelo_destroy_adapter@@VARNELO_0.0
varnelo_fallocate@@VARNELO_0.0
varnelo_flush@@VARNELO_0.0
varnelo_fstat@@VARNELO_0.0
varnelo_fsync@@VARNELO_0.0
varnelo_ftruncate@@VARNELO_0.0
varnelo_get_allocated_bytes@@VARNELO_0.0
varnelo_get_changed_objects@@VARNELO_0.0
varnelo_get_number_of_storage_files@@VARNELO_0.0
varnelo_get_object_size@@VARNELO_0.0
varnelo_getattr@@VARNELO_0.0
varnelo_getxattr@@VARNELO_0.0
varnelo_link@@VARNELO_0.0
varnelo_listxattr@@VARNELO_0.0
varnelo_lock@@VARNELO_0.0
varnelo_mkdir@@VARNELO_0.0
varnelo_open@@VARNELO_0.0
varnelo_opendir@@VARNELO_0.0
varnelo_read@@VARNELO_0.0
varnelo_readdir@@VARNELO_0.0
varnelo_readlink@@VARNELO_0.0
varnelo_removexattr@@VARNELO_0.0
varnelo_rename@@VARNELO_0.0
varnelo_rmdir@@VARNELO_0.0
varnelo_seekdir@@VARNELO_0.0
varnelo_set_process_name@@VARNELO_0.0
varnelo_setxattr@@VARNELO_0.0
varnelo_statvfs@@VARNELO_0.0
varnelo_symlink@@VARNELO_0.0
varnelo_telldir@@VARNELO_0.0
varnelo_truncate@@VARNELO_0.0
varnelo_unlink@@VARNELO_0.0
varnelo_utime@@VARNELO_0.0
varnelo_utimens@@VARNELO_0.0
varnelo_write@@VARNELO_0.0
LIST
)

soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\].*/\1/p')
if [[ "$soname" != "libvarnelo.so.3" ]]; then
  echo "$lib has the soname '$soname', not libvarnelo.so.3"
  exit 1
fi

# Defined dynamic symbols with their versions; the version definitions
# themselves (absolute symbols named after the versions) are no exports.
actual=$(nm -D --defined-only "$lib" | awk '$2 != "A" {print $3}' | sort)
functions=$(nm -D --defined-only "$lib" | awk '$2 == "T" {print $3}' | sort)
if [[ "$actual" != "$expected" || "$functions" != "$expected" ]]; then
  echo "The exports of $lib differ from the C interface (< expected, > found):"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi

# VARNELO_3.0 inherits VARNELO_0.0.
if ! readelf -V "$lib" | grep -A1 "Name: VARNELO_3.0" | grep -q "Parent 1: VARNELO_0.0"; then
  echo "VARNELO_3.0 of $lib does not inherit VARNELO_0.0"
  readelf -V "$lib" | sed -n '/Version definition/,/^$/p'
  exit 1
fi
echo "$lib exports exactly the $(echo "$expected" | wc -l) functions of the C interface"
