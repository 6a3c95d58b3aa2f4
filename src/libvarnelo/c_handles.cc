// Copyright the libvarnelo authors.

#include "libvarnelo/c_handles.h"

#include "base/log.h"

varnelo::FileHandle* varnelo_fh::get() const {
  VN_CHECK(internal_file_handle != nullptr);
  return internal_file_handle;
}

varnelo::DirectoryHandle* varnelo_dh::get() const {
  VN_CHECK(internal_dir_handle != nullptr);
  return internal_dir_handle;
}
