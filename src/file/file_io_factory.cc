// Copyright the libvarnelo authors.
//
// The factory of plain files. The snapshotted and the external-location
// files have their own (snapshotted_file.cc, cloud_file.cc).

#include <memory>

#include "file/file_io.h"
#include "file/plain_file.h"

namespace varnelo {

std::unique_ptr<FileIO> CreatePlainFile(
    const FileIOContext& context, const pbrpc::openResponse& open_response,
    bool direct, FileSizeValidationMode mode,
    const PageCacheStoreCallback& pagecache_store_cb) {
  auto file = std::make_unique<PlainFile>(
      context.mrc_service, context.osd_client_factory,
      context.credentials_holder, context.file_size_updater,
      context.lock_manager, context.delete_file_limiter, direct, mode,
      context.no_data_access, pagecache_store_cb);
  try {
    file->Reconfigure(open_response);
  } catch (...) {
    // The half-built file's segments hold caches and tasks: release them
    // before it goes.
    file->Shutdown();
    throw;
  }
  return file;
}

}  // namespace varnelo
