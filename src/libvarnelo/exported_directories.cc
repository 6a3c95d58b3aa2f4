// Copyright the libvarnelo authors.
//
// The exported functions on directory handles. readdir delivers one entry
// per call: the fill callback takes the first entry the directory handle
// offers and stops it at the second. Every call looks its handle up once
// in the table of open directories and holds the handle's mutex while it
// reads or moves the position; closedir waits for the calls in flight.

#include <cstring>
#include <memory>
#include <utility>

#include "libvarnelo/c_handles.h"
#include "libvarnelo/exported_call.h"
#include "posix/highlevel_adapter.h"
#include "varnelo/varnelo.h"

using varnelo::ExportedCall;
using varnelo::FailWith;
using varnelo::MutexLock;
using varnelo::OpenDirectories;
using varnelo::OpenDirectory;
using varnelo::OpenDirectoryTable;

namespace {

// The record length a 64-bit dirent with a full name has.
constexpr unsigned short kDirentRecordLength = sizeof(struct dirent);

// Puts one entry into the handle's record; false once one is held. The
// held flag, not d_ino, tells: ".." has inode 0. Runs inside the adapter's
// readdir, whose caller holds the handle's mutex.
bool FillDirent(OpenDirectory* handle, const char* name,
                const struct stat* attributes,
                unsigned long position) NO_THREAD_SAFETY_ANALYSIS {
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
  auto handle = std::make_unique<OpenDirectory>();
  const int result =
      call.adapter()->opendir(effective, &handle->internal_dir_handle);
  if (result < 0) {
    FailWith(-result);
    return nullptr;
  }
  handle->path = effective;
  varnelo::DirectoryHandle* opened = handle->internal_dir_handle;
  const uint64_t token = OpenDirectories()->Insert(std::move(handle));
  if (token == OpenDirectoryTable::kNoToken) {
    call.adapter()->releasedir(&opened);
    FailWith(ENFILE);
    return nullptr;
  }
  return varnelo::DirectoryHandleOfToken(token);
}

struct dirent* varnelo_readdir(varnelo_dh* dh) {
  ExportedCall call("dirent* varnelo_readdir(varnelo_dh*)",
                    ExportedCall::kWithOperationContext);
  OpenDirectoryTable::Ref directory;
  int error = call.AcquireDirectory(dh, &directory);
  if (error == 0) error = call.CheckRunning();
  if (error != 0) {
    FailWith(error);
    return nullptr;
  }
  OpenDirectory* handle = directory.get();
  MutexLock lock(&handle->mutex);
  handle->entry_held = false;
  handle->entry.d_ino = 0;
  const int result = call.adapter()->readdir(
      handle->path.c_str(), handle->position,
      [handle](const char* name, const char*, struct stat* attributes, long,
               unsigned long position, unsigned long) {
        return FillDirent(handle, name, attributes, position);
      },
      handle->internal_dir_handle);
  if (result != 0) {
    handle->entry_held = false;
    FailWith(result < 0 ? -result : EIO);
    return nullptr;
  }
  // The end of the directory leaves errno as it was.
  return handle->entry_held ? &handle->entry : nullptr;
}

uint64_t varnelo_telldir(varnelo_dh* dh) {
  ExportedCall call("uint64_t varnelo_telldir(varnelo_dh*)",
                    ExportedCall::kWithoutOperationContext);
  OpenDirectoryTable::Ref directory;
  if (call.AcquireDirectory(dh, &directory) != 0) return 0;
  MutexLock lock(&directory->mutex);
  return directory->position;
}

void varnelo_seekdir(varnelo_dh* dh, uint64_t position) {
  ExportedCall call("void varnelo_seekdir(varnelo_dh*, uint64_t)",
                    ExportedCall::kWithoutOperationContext);
  OpenDirectoryTable::Ref directory;
  if (call.AcquireDirectory(dh, &directory) != 0) return;
  MutexLock lock(&directory->mutex);
  directory->position = position;
}

int varnelo_closedir(varnelo_dh* dh) {
  ExportedCall call("int varnelo_closedir(varnelo_dh*)",
                    ExportedCall::kWithoutOperationContext);
  // A nested closedir would wait for the outer call's reference.
  if (int error = call.CheckNotNested()) return FailWith(error);
  // From here on calls on the handle fail; the ones in flight end first.
  OpenDirectoryTable::Ref directory =
      OpenDirectories()->BeginClose(varnelo::TokenOfDirectoryHandle(dh));
  if (!directory) return FailWith(EBADF);
  if (varnelo::HighlevelAdapter* adapter = call.library()->GetAdapter()) {
    adapter->releasedir(&directory->internal_dir_handle);
  }
  OpenDirectories()->FinishClose(std::move(directory));
  return 0;
}

}  // extern "C"
