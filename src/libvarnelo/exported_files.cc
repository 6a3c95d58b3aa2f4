// Copyright the libvarnelo authors.
//
// The exported functions on open files: create and open, data operations,
// locks, close and the storage queries. A C handle is dereferenced only
// after the library context found it among its live handles.

#include <fcntl.h>
#include <linux/falloc.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "cache/common/read_result.h"
#include "libvarnelo/aio_context.h"
#include "libvarnelo/c_handles.h"
#include "libvarnelo/exported_call.h"
#include "posix/highlevel_adapter.h"
#include "varnelo/varnelo.h"

using varnelo::AioContext;
using varnelo::ExportedCall;
using varnelo::FailWith;
using varnelo::ResultOrFail;

namespace {

constexpr ExportedCall::ContextMode kFileCallContext =
    ExportedCall::kWithOperationContext;
// O_WRONLY | O_CREAT | O_TRUNC.
constexpr int kCreateFlags = 577;

int CheckHandleCall(ExportedCall* call, const varnelo_fh* fh) {
  if (int error = call->CheckFileHandle(fh)) return error;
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
  auto handle = std::make_unique<varnelo_fh>();
  bool created = false;
  const int result =
      estimate < 0
          ? call->adapter()->create(effective, mode, flags,
                                    &handle->internal_file_handle, &created)
          : call->adapter()->createWithFileSizeEstimate(
                effective, mode, flags, &handle->internal_file_handle,
                &created, estimate);
  if (result < 0) {
    FailWith(-result);
    return nullptr;
  }
  handle->path = ::strdup(effective);
  call->library()->RegisterFileHandle(handle.get());
  return handle.release();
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

varnelo_fh* varnelo_create_with_filesize_estimate(const char* path,
                                                  mode_t mode,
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
  if (int error = CheckHandleCall(&call, fh)) return FailWith(error);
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
                                          fh->get(), nullptr);
  collector.Finish(result);
  return ResultOrFail(result);
}

ssize_t varnelo_write(varnelo_fh* fh, const void* buf, off_t offset,
                      size_t size, bool sync) {
  ExportedCall call(
      "ssize_t varnelo_write(varnelo_fh*, const void*, off_t, size_t, bool)",
      kFileCallContext);
  if (int error = CheckHandleCall(&call, fh)) return FailWith(error);
  if (offset < 0) return FailWith(EINVAL);
  if (size == 0) return 0;
  if (buf == nullptr) return FailWith(EFAULT);
  size = ClampTransfer(size);
  return ResultOrFail(
      call.adapter()->write(buf, size, offset, sync, fh->get(), nullptr));
}

int varnelo_flush(varnelo_fh* fh) {
  ExportedCall call("int varnelo_flush(varnelo_fh*)", kFileCallContext);
  if (int error = CheckHandleCall(&call, fh)) return FailWith(error);
  return ResultOrFail(call.adapter()->flush(fh->get()));
}

int varnelo_fsync(varnelo_fh* fh) {
  ExportedCall call("int varnelo_fsync(varnelo_fh*)", kFileCallContext);
  if (int error = CheckHandleCall(&call, fh)) return FailWith(error);
  return ResultOrFail(call.adapter()->fsync(fh->get(), /*datasync=*/false));
}

int varnelo_lock(varnelo_fh* fh, int cmd, struct flock* lock) {
  ExportedCall call("int varnelo_lock(varnelo_fh*, int, flock*)",
                    kFileCallContext);
  if (int error = CheckHandleCall(&call, fh)) return FailWith(error);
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
  return ResultOrFail(
      call.adapter()->lock(fh->path, fh->get(), /*owner=*/0, cmd, lock));
}

int varnelo_ftruncate(varnelo_fh* fh, off_t size) {
  ExportedCall call("int varnelo_ftruncate(varnelo_fh*, off_t)",
                    kFileCallContext);
  if (int error = CheckHandleCall(&call, fh)) return FailWith(error);
  if (size < 0) return FailWith(EINVAL);
  return ResultOrFail(call.adapter()->ftruncate(size, fh->get()));
}

int varnelo_fallocate(varnelo_fh* fh, int mode, off_t offset, off_t length) {
  ExportedCall call("int varnelo_fallocate(varnelo_fh*, int, off_t, off_t)",
                    kFileCallContext);
  if (int error = CheckHandleCall(&call, fh)) return FailWith(error);
  if ((mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE)) != 0) {
    return FailWith(EOPNOTSUPP);
  }
  if (offset < 0 || length <= 0) return FailWith(EINVAL);
  const bool punch_hole = (mode & FALLOC_FL_PUNCH_HOLE) != 0;
  if (!punch_hole && (mode & FALLOC_FL_KEEP_SIZE) != 0) return 0;
  return ResultOrFail(call.adapter()->fallocate(fh->get(), punch_hole, offset,
                                                length, nullptr));
}

int varnelo_fstat(varnelo_fh* fh, struct stat* buf) {
  ExportedCall call("int varnelo_fstat(varnelo_fh*, stat*)", kFileCallContext);
  if (int error = CheckHandleCall(&call, fh)) return FailWith(error);
  if (buf == nullptr) return FailWith(EFAULT);
  return ResultOrFail(call.adapter()->fstat(fh->get(), buf));
}

int varnelo_close(varnelo_fh* fh) {
  ExportedCall call("int varnelo_close(varnelo_fh*)", kFileCallContext);
  if (int error = CheckHandleCall(&call, fh)) return FailWith(error);
  int result = call.adapter()->flush(fh->get());
  if (result == 0) {
    result = call.adapter()->release(/*owner=*/0, &fh->internal_file_handle);
  }
  // A failed close keeps the handle open and valid for another try.
  if (result != 0) return FailWith(-result);
  call.library()->UnregisterFileHandle(fh);
  std::free(fh->path);
  delete fh;
  return 0;
}

ssize_t varnelo_get_object_size(varnelo_fh* fh) {
  ExportedCall call("ssize_t varnelo_get_object_size(varnelo_fh*)",
                    ExportedCall::kWithoutOperationContext);
  if (int error = CheckHandleCall(&call, fh)) return FailWith(error);
  return ResultOrFail(call.adapter()->GetObjectSize(fh->path, fh->get()));
}

ssize_t varnelo_get_number_of_storage_files(varnelo_fh* fh) {
  ExportedCall call("ssize_t varnelo_get_number_of_storage_files(varnelo_fh*)",
                    ExportedCall::kWithoutOperationContext);
  if (int error = CheckHandleCall(&call, fh)) return FailWith(error);
  return ResultOrFail(
      call.adapter()->GetNumberOfStorageFiles(fh->path, fh->get()));
}

ssize_t varnelo_get_changed_objects(varnelo_fh* fh, uint64_t* object_numbers,
                                    uint64_t* versions, int max_objects,
                                    char* since, int since_length) {
  ExportedCall call(
      "ssize_t varnelo_get_changed_objects(varnelo_fh*, uint64_t*, uint64_t*, "
      "int, char*, int)",
      ExportedCall::kWithoutOperationContext);
  if (int error = CheckHandleCall(&call, fh)) return FailWith(error);
  if (max_objects < 0 || since_length < 0) return FailWith(EINVAL);
  if (max_objects > 0 && (object_numbers == nullptr || versions == nullptr)) {
    return FailWith(EFAULT);
  }
  if (since_length > 0 && since == nullptr) return FailWith(EFAULT);
  return ResultOrFail(call.adapter()->GetChangedObjects(
      fh->path, fh->get(), object_numbers, versions, max_objects, since,
      since_length));
}

uint64_t varnelo_get_allocated_bytes(varnelo_fh* fh) {
  ExportedCall call(nullptr, ExportedCall::kWithoutOperationContext);
  // Reports 0 for every failure and leaves errno alone.
  if (call.CheckFileHandle(fh) != 0 || call.CheckRunning() != 0) return 0;
  const int64_t bytes = call.adapter()->GetNumberOfAllocatedBytes(fh->get());
  return bytes < 0 ? 0 : static_cast<uint64_t>(bytes);
}

}  // extern "C"
