// Copyright the libvarnelo authors.
//
// The two handles the C interface hands to applications. Both are opaque
// to the application (varnelo/varnelo.h declares them incomplete); the
// library context keeps the set of live ones, so that a handle is only
// dereferenced after it was found there (LibraryContext::IsLiveFileHandle).
//
// Thread-safety: none of their own; a handle is used by one call at a time
// or, for files, by concurrent data calls that only read its members.

#ifndef VARNELO_LIBVARNELO_C_HANDLES_H_
#define VARNELO_LIBVARNELO_C_HANDLES_H_

#include <dirent.h>

#include <cstdint>

namespace varnelo {
class DirectoryHandle;
class FileHandle;
}  // namespace varnelo

// An open file: owns the adapter's FileHandle until a successful close.
struct varnelo_fh {
  // Written by the adapter's create-or-open, cleared by its release.
  varnelo::FileHandle* internal_file_handle = nullptr;
  // strdup copy of the effective path it was opened with.
  char* path = nullptr;

  // internal_file_handle, which must be set (internal check).
  varnelo::FileHandle* get() const;
};

// An open directory: owns the adapter's DirectoryHandle until closedir.
struct varnelo_dh {
  // The position of the next entry: telldir's answer, seekdir's target.
  uint64_t position = 0;
  varnelo::DirectoryHandle* internal_dir_handle = nullptr;
  // The record readdir returns; valid while entry_held.
  struct dirent entry = {};
  // Set while a fill of one readdir call has put an entry into `entry`.
  // Kept apart from d_ino, which is 0 for "..".
  bool entry_held = false;
  // strdup copy of the effective directory path.
  char* path = nullptr;

  // internal_dir_handle, which must be set (internal check).
  varnelo::DirectoryHandle* get() const;
};

#endif  // VARNELO_LIBVARNELO_C_HANDLES_H_
