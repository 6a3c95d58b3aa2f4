// Copyright the libvarnelo authors.
//
// The exported functions on open files: create and open, data operations,
// locks, close and the storage queries. Every call on a handle looks it up
// once in the table of open files and holds the reference it got for the
// rest of the call; a close waits for those references and makes every
// later lookup fail with EBADF.

#include <fcntl.h>
#include <linux/falloc.h>

#include <memory>
#include <utility>

#include "cache/common/read_result.h"
#include "libvarnelo/aio_context.h"
#include "libvarnelo/c_handles.h"
#include "libvarnelo/exported_call.h"
#include "posix/highlevel_adapter.h"
#include "varnelo/varnelo.h"

using varnelo::AioContext;
using varnelo::ExportedCall;
using varnelo::FailWith;
using varnelo::OpenFile;
using varnelo::OpenFiles;
using varnelo::OpenFileTable;
using varnelo::ResultOrFail;

namespace {

constexpr ExportedCall::ContextMode kFileCallContext =
    ExportedCall::kWithOperationContext;
// O_WRONLY | O_CREAT | O_TRUNC.
constexpr int kCreateFlags = 577;

int AcquireForCall(ExportedCall* call, const varnelo_fh* fh,
                   OpenFileTable::Ref* file) {
  if (int error = call->AcquireFile(fh, file)) return error;
  return call->CheckRunning();
}

// The one road of every open: a C handle is handed out only once the
// adapter has opened the file.
varnelo_fh* OpenThroughAdapter(ExportedCall* call, const char* path,
                               mode_t mode, int flags, int64_t estimate) {
  const char* effective;
  if (int error = call->CheckPath(path, &effective)) {
    FailWith(error);
    return nullptr;
  }
  if (int error = call->CheckRunning()) {
    FailWith(error);
    return nullptr;
  }
  if ((flags & O_ACCMODE) == O_ACCMODE) {
    FailWith(EINVAL);
    return nullptr;
  }
  auto handle = std::make_unique<OpenFile>();
  bool created = false;
  const int result =
      estimate < 0
          ? call->adapter()->create(effective, mode, flags,
                                    &handle->internal_file_handle, &created)
          : call->adapter()->createWithFileSizeEstimate(
                effective, mode, flags, &handle->internal_file_handle, &created,
                estimate);
  if (result < 0) {
    FailWith(-result);
    return nullptr;
  }
  handle->path = effective;
  varnelo::FileHandle* opened = handle->internal_file_handle;
  const uint64_t token = OpenFiles()->Insert(std::move(handle));
  if (token == OpenFileTable::kNoToken) {
    // More files open than the table holds: not one more.
    call->adapter()->release(/*owner=*/0, &opened);
    FailWith(ENFILE);
    return nullptr;
  }
  return varnelo::FileHandleOfToken(token);
}

size_t ClampTransfer(size_t size) {
  return size > AioContext::kMaxTransferSize ? AioContext::kMaxTransferSize
                                             : size;
}

}  // namespace

extern "C" {

varnelo_fh* varnelo_create(const char* path, mode_t mode) {
  ExportedCall call("varnelo_fh* varnelo_create(const char*, mode_t)",
                    kFileCallContext);
  return OpenThroughAdapter(&call, path, mode, kCreateFlags, -1);
}

varnelo_fh* varnelo_create_with_filesize_estimate(const char* path, mode_t mode,
                                                  size_t filesize_estimate) {
  ExportedCall call(
      "varnelo_fh* varnelo_create_with_filesize_estimate(const char*, mode_t, "
      "size_t)",
      kFileCallContext);
  // An estimate beyond the signed range says nothing useful: none.
  const int64_t estimate = filesize_estimate > static_cast<size_t>(INT64_MAX)
                               ? -1
                               : static_cast<int64_t>(filesize_estimate);
  return OpenThroughAdapter(&call, path, mode, kCreateFlags,
                            estimate < 0 ? -1 : estimate);
}

varnelo_fh* varnelo_open(const char* path, int flags, mode_t mode) {
  ExportedCall call("varnelo_fh* varnelo_open(const char*, int, mode_t)",
                    kFileCallContext);
  return OpenThroughAdapter(&call, path, mode, flags, -1);
}

ssize_t varnelo_read(varnelo_fh* fh, void* buf, off_t offset, size_t size) {
  ExportedCall call("ssize_t varnelo_read(varnelo_fh*, void*, off_t, size_t)",
                    kFileCallContext);
  OpenFileTable::Ref file;
  if (int error = AcquireForCall(&call, fh, &file)) return FailWith(error);
  if (offset < 0) return FailWith(EINVAL);
  if (size == 0) return 0;
  if (buf == nullptr) return FailWith(EFAULT);
  size = ClampTransfer(size);
  // The caller's buffer gets the bytes the read returns, nothing past
  // them: a large buffer costs no more than the data.
  varnelo::ReadResultCollector collector(
      static_cast<int64_t>(size), static_cast<char*>(buf),
      varnelo::ReadResultCollector::FillMode::kUpToResult);
  const int result = call.adapter()->read(collector.root_view(), size, offset,
                                          file->internal_file_handle, nullptr);
  collector.Finish(result);
  return ResultOrFail(result);
}

ssize_t varnelo_write(varnelo_fh* fh, const void* buf, off_t offset,
                      size_t size, bool sync) {
  ExportedCall call(
      "ssize_t varnelo_write(varnelo_fh*, const void*, off_t, size_t, bool)",
      kFileCallContext);
  OpenFileTable::Ref file;
  if (int error = AcquireForCall(&call, fh, &file)) return FailWith(error);
  if (offset < 0) return FailWith(EINVAL);
  if (size == 0) return 0;
  if (buf == nullptr) return FailWith(EFAULT);
  size = ClampTransfer(size);
  return ResultOrFail(call.adapter()->write(
      buf, size, offset, sync, file->internal_file_handle, nullptr));
}

int varnelo_flush(varnelo_fh* fh) {
  ExportedCall call("int varnelo_flush(varnelo_fh*)", kFileCallContext);
  OpenFileTable::Ref file;
  if (int error = AcquireForCall(&call, fh, &file)) return FailWith(error);
  return ResultOrFail(call.adapter()->flush(file->internal_file_handle));
}

int varnelo_fsync(varnelo_fh* fh) {
  ExportedCall call("int varnelo_fsync(varnelo_fh*)", kFileCallContext);
  OpenFileTable::Ref file;
  if (int error = AcquireForCall(&call, fh, &file)) return FailWith(error);
  return ResultOrFail(
      call.adapter()->fsync(file->internal_file_handle, /*datasync=*/false));
}

int varnelo_lock(varnelo_fh* fh, int cmd, struct flock* lock) {
  ExportedCall call("int varnelo_lock(varnelo_fh*, int, flock*)",
                    kFileCallContext);
  OpenFileTable::Ref file;
  if (int error = AcquireForCall(&call, fh, &file)) return FailWith(error);
  if (cmd != F_GETLK && cmd != F_SETLK && cmd != F_SETLKW) {
    return FailWith(EINVAL);
  }
  if (lock == nullptr) return FailWith(EFAULT);
  // Ranges are taken from the start of the file: another origin would
  // lock another range than the application asked for.
  if (lock->l_whence != SEEK_SET) return FailWith(EINVAL);
  if (lock->l_type != F_RDLCK && lock->l_type != F_WRLCK &&
      lock->l_type != F_UNLCK) {
    return FailWith(EINVAL);
  }
  if (lock->l_start < 0 || lock->l_len < 0) return FailWith(EINVAL);
  return ResultOrFail(call.adapter()->lock(
      file->path.c_str(), file->internal_file_handle, /*owner=*/0, cmd, lock));
}

int varnelo_ftruncate(varnelo_fh* fh, off_t size) {
  ExportedCall call("int varnelo_ftruncate(varnelo_fh*, off_t)",
                    kFileCallContext);
  OpenFileTable::Ref file;
  if (int error = AcquireForCall(&call, fh, &file)) return FailWith(error);
  if (size < 0) return FailWith(EINVAL);
  return ResultOrFail(
      call.adapter()->ftruncate(size, file->internal_file_handle));
}

int varnelo_fallocate(varnelo_fh* fh, int mode, off_t offset, off_t length) {
  ExportedCall call("int varnelo_fallocate(varnelo_fh*, int, off_t, off_t)",
                    kFileCallContext);
  OpenFileTable::Ref file;
  if (int error = AcquireForCall(&call, fh, &file)) return FailWith(error);
  if ((mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE)) != 0) {
    return FailWith(EOPNOTSUPP);
  }
  if (offset < 0 || length <= 0) return FailWith(EINVAL);
  const bool punch_hole = (mode & FALLOC_FL_PUNCH_HOLE) != 0;
  if (!punch_hole && (mode & FALLOC_FL_KEEP_SIZE) != 0) return 0;
  return ResultOrFail(call.adapter()->fallocate(
      file->internal_file_handle, punch_hole, offset, length, nullptr));
}

int varnelo_fstat(varnelo_fh* fh, struct stat* buf) {
  ExportedCall call("int varnelo_fstat(varnelo_fh*, stat*)", kFileCallContext);
  OpenFileTable::Ref file;
  if (int error = AcquireForCall(&call, fh, &file)) return FailWith(error);
  if (buf == nullptr) return FailWith(EFAULT);
  return ResultOrFail(call.adapter()->fstat(file->internal_file_handle, buf));
}

int varnelo_close(varnelo_fh* fh) {
  ExportedCall call("int varnelo_close(varnelo_fh*)", kFileCallContext);
  // A nested close would wait for the outer call's reference.
  if (int error = call.CheckNotNested()) return FailWith(error);
  // From here on calls on the handle fail; the ones in flight end first.
  OpenFileTable::Ref file =
      OpenFiles()->BeginClose(varnelo::TokenOfFileHandle(fh));
  if (!file) return FailWith(EBADF);
  if (int error = call.CheckRunning()) {
    OpenFiles()->AbortClose(std::move(file));
    return FailWith(error);
  }
  int result = call.adapter()->flush(file->internal_file_handle);
  if (result == 0) {
    result = call.adapter()->release(/*owner=*/0, &file->internal_file_handle);
  }
  if (result != 0) {
    // A failed close keeps the handle open and valid for another try.
    OpenFiles()->AbortClose(std::move(file));
    return FailWith(-result);
  }
  OpenFiles()->FinishClose(std::move(file));
  return 0;
}

ssize_t varnelo_get_object_size(varnelo_fh* fh) {
  ExportedCall call("ssize_t varnelo_get_object_size(varnelo_fh*)",
                    ExportedCall::kWithoutOperationContext);
  OpenFileTable::Ref file;
  if (int error = AcquireForCall(&call, fh, &file)) return FailWith(error);
  return ResultOrFail(call.adapter()->GetObjectSize(
      file->path.c_str(), file->internal_file_handle));
}

ssize_t varnelo_get_number_of_storage_files(varnelo_fh* fh) {
  ExportedCall call("ssize_t varnelo_get_number_of_storage_files(varnelo_fh*)",
                    ExportedCall::kWithoutOperationContext);
  OpenFileTable::Ref file;
  if (int error = AcquireForCall(&call, fh, &file)) return FailWith(error);
  return ResultOrFail(call.adapter()->GetNumberOfStorageFiles(
      file->path.c_str(), file->internal_file_handle));
}

ssize_t varnelo_get_changed_objects(varnelo_fh* fh, uint64_t* object_numbers,
                                    uint64_t* versions, int max_objects,
                                    char* since, int since_length) {
  ExportedCall call(
      "ssize_t varnelo_get_changed_objects(varnelo_fh*, uint64_t*, uint64_t*, "
      "int, char*, int)",
      ExportedCall::kWithoutOperationContext);
  OpenFileTable::Ref file;
  if (int error = AcquireForCall(&call, fh, &file)) return FailWith(error);
  if (max_objects < 0 || since_length < 0) return FailWith(EINVAL);
  if (max_objects > 0 && (object_numbers == nullptr || versions == nullptr)) {
    return FailWith(EFAULT);
  }
  if (since_length > 0 && since == nullptr) return FailWith(EFAULT);
  return ResultOrFail(call.adapter()->GetChangedObjects(
      file->path.c_str(), file->internal_file_handle, object_numbers, versions,
      max_objects, since, since_length));
}

uint64_t varnelo_get_allocated_bytes(varnelo_fh* fh) {
  ExportedCall call(nullptr, ExportedCall::kWithoutOperationContext);
  // Reports 0 for every failure and leaves errno alone.
  OpenFileTable::Ref file;
  if (call.AcquireFile(fh, &file) != 0 || call.CheckRunning() != 0) return 0;
  const int64_t bytes =
      call.adapter()->GetNumberOfAllocatedBytes(file->internal_file_handle);
  return bytes < 0 ? 0 : static_cast<uint64_t>(bytes);
}

}  // extern "C"
