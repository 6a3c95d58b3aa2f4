// Copyright the libvarnelo authors.
//
// The exported functions on directory handles. readdir delivers one entry
// per call: the fill callback takes the first entry the directory handle
// offers and stops it at the second.

#include <cstdlib>
#include <cstring>
#include <memory>

#include "libvarnelo/c_handles.h"
#include "libvarnelo/exported_call.h"
#include "posix/highlevel_adapter.h"
#include "varnelo/varnelo.h"

using varnelo::ExportedCall;
using varnelo::FailWith;

namespace {

// The record length a 64-bit dirent with a full name has.
constexpr unsigned short kDirentRecordLength = sizeof(struct dirent);

// Puts one entry into the handle's record; false once one is held. The
// held flag, not d_ino, tells: ".." has inode 0.
bool FillDirent(varnelo_dh* handle, const char* name,
                const struct stat* attributes, unsigned long position) {
  if (handle->entry_held) return false;
  handle->entry_held = true;
  struct dirent& entry = handle->entry;
  entry.d_ino = attributes != nullptr ? attributes->st_ino : 0;
  std::strncpy(entry.d_name, name != nullptr ? name : "",
               sizeof(entry.d_name) - 1);
  entry.d_name[sizeof(entry.d_name) - 1] = '\0';
  entry.d_type = DT_UNKNOWN;
  entry.d_reclen = kDirentRecordLength;
  entry.d_off = static_cast<off_t>(position);
  handle->position = position + 1;
  return true;
}

}  // namespace

extern "C" {

varnelo_dh* varnelo_opendir(const char* path) {
  ExportedCall call("varnelo_dh* varnelo_opendir(const char*)",
                    ExportedCall::kWithOperationContext);
  const char* effective;
  int error = call.CheckPath(path, &effective);
  if (error == 0) error = call.CheckRunning();
  if (error != 0) {
    FailWith(error);
    return nullptr;
  }
  auto handle = std::make_unique<varnelo_dh>();
  const int result =
      call.adapter()->opendir(effective, &handle->internal_dir_handle);
  if (result < 0) {
    FailWith(-result);
    return nullptr;
  }
  handle->path = ::strdup(effective);
  call.library()->RegisterDirectoryHandle(handle.get());
  return handle.release();
}

struct dirent* varnelo_readdir(varnelo_dh* dh) {
  ExportedCall call("dirent* varnelo_readdir(varnelo_dh*)",
                    ExportedCall::kWithOperationContext);
  int error = call.CheckDirectoryHandle(dh);
  if (error == 0) error = call.CheckRunning();
  if (error != 0) {
    FailWith(error);
    return nullptr;
  }
  dh->entry_held = false;
  dh->entry.d_ino = 0;
  const int result = call.adapter()->readdir(
      dh->path, dh->position,
      [dh](const char* name, const char*, struct stat* attributes, long,
           unsigned long position, unsigned long) {
        return FillDirent(dh, name, attributes, position);
      },
      dh->get());
  if (result != 0) {
    dh->entry_held = false;
    FailWith(result < 0 ? -result : EIO);
    return nullptr;
  }
  // The end of the directory leaves errno as it was.
  return dh->entry_held ? &dh->entry : nullptr;
}

uint64_t varnelo_telldir(varnelo_dh* dh) {
  ExportedCall call("uint64_t varnelo_telldir(varnelo_dh*)",
                    ExportedCall::kWithoutOperationContext);
  if (call.CheckDirectoryHandle(dh) != 0) return 0;
  return dh->position;
}

void varnelo_seekdir(varnelo_dh* dh, uint64_t position) {
  ExportedCall call("void varnelo_seekdir(varnelo_dh*, uint64_t)",
                    ExportedCall::kWithoutOperationContext);
  if (call.CheckDirectoryHandle(dh) != 0) return;
  dh->position = position;
}

int varnelo_closedir(varnelo_dh* dh) {
  ExportedCall call("int varnelo_closedir(varnelo_dh*)",
                    ExportedCall::kWithoutOperationContext);
  if (int error = call.CheckDirectoryHandle(dh)) return FailWith(error);
  call.library()->UnregisterDirectoryHandle(dh);
  if (varnelo::HighlevelAdapter* adapter = call.library()->GetAdapter()) {
    adapter->releasedir(&dh->internal_dir_handle);
  }
  std::free(dh->path);
  delete dh;
  return 0;
}

}  // extern "C"
