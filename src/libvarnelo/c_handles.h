// Copyright the libvarnelo authors.
//
// What the two handles of the C interface stand for. The application
// holds a varnelo_fh* or varnelo_dh* (varnelo/varnelo.h declares both
// incomplete); its value is a token of one of the two process-wide handle
// tables (libvarnelo/handle_table.h), never a pointer, and the library
// only looks a token up, never follows it. A closed, forged or foreign
// handle is so refused with EBADF, also while another thread closes it.
//
// The tables outlive every library context: a handle of a context that
// varnelo_destroy_adapter tore down stays refused under the next one.
//
// Thread-safety: the tables may be used from any thread. An OpenFile is
// read, never written, by the calls that hold a reference to it; an
// OpenDirectory's listing state is guarded by its mutex.

#ifndef VARNELO_LIBVARNELO_C_HANDLES_H_
#define VARNELO_LIBVARNELO_C_HANDLES_H_

#include <dirent.h>

#include <cstdint>
#include <string>

#include "base/thread_annotations.h"
#include "libvarnelo/handle_table.h"
#include "threads/mutex.h"
#include "varnelo/varnelo.h"

namespace varnelo {

class DirectoryHandle;
class FileHandle;

// An open file: owns the adapter's FileHandle until a successful close.
struct OpenFile {
  // Written by the adapter's create-or-open, cleared by its release.
  FileHandle* internal_file_handle = nullptr;
  // The effective path it was opened with.
  std::string path;
};

// An open directory: owns the adapter's DirectoryHandle until closedir.
struct OpenDirectory {
  // Serialises readdir, telldir and seekdir of one handle: readdir fills
  // `entry` and moves `position`.
  Mutex mutex;
  // The position of the next entry: telldir's answer, seekdir's target.
  uint64_t position GUARDED_BY(mutex) = 0;
  // The record readdir returns; valid while entry_held.
  struct dirent entry GUARDED_BY(mutex) = {};
  // Set while a fill of one readdir call has put an entry into `entry`.
  // Kept apart from d_ino, which is 0 for "..".
  bool entry_held GUARDED_BY(mutex) = false;
  DirectoryHandle* internal_dir_handle = nullptr;
  // The effective directory path.
  std::string path;
};

using OpenFileTable = HandleTable<OpenFile>;
using OpenDirectoryTable = HandleTable<OpenDirectory>;

// The process's tables; never destroyed.
OpenFileTable* OpenFiles();
OpenDirectoryTable* OpenDirectories();

// A table's token as the application's handle, and back.
inline varnelo_fh* FileHandleOfToken(uint64_t token) {
  return reinterpret_cast<varnelo_fh*>(static_cast<uintptr_t>(token));
}
inline uint64_t TokenOfFileHandle(const varnelo_fh* handle) {
  return reinterpret_cast<uintptr_t>(handle);
}
inline varnelo_dh* DirectoryHandleOfToken(uint64_t token) {
  return reinterpret_cast<varnelo_dh*>(static_cast<uintptr_t>(token));
}
inline uint64_t TokenOfDirectoryHandle(const varnelo_dh* handle) {
  return reinterpret_cast<uintptr_t>(handle);
}

}  // namespace varnelo

#endif  // VARNELO_LIBVARNELO_C_HANDLES_H_
