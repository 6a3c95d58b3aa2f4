// Copyright the libvarnelo authors.
//
// SnapshottedFile: construction, open with the underlay, the forwarded
// operations and the factory.

#include "file/snapshotted_file.h"

#include <utility>

#include "base/exceptions.h"
#include "base/log.h"
#include "cache/credentials_holder.h"
#include "file/cloud_file.h"
#include "file/file_handle.h"
#include "file/file_info.h"
#include "file/file_volume_services.h"
#include "io/file_size_updater.h"
#include "rpc/common/secret_replace_printer.h"
#include "util/oft/open_file_table.h"

namespace varnelo {

namespace {

// The block size of the on-disk format that applies to `segment`.
int64_t SnapshotSegmentBlockSize(const pbrpc::FileStorageDescriptor& descriptor,
                                 const pbrpc::Segment& segment) {
  if (segment.has_on_disk_format() && segment.has_distribution()) {
    return segment.on_disk_format().block_size_bytes();
  }
  return descriptor.on_disk_format().block_size_bytes();
}

}  // namespace

int32_t GetEffectiveBlockSize(const pbrpc::openResponse& open_response) {
  if (open_response.has_external_location()) {
    return static_cast<int32_t>(SnapshottedFile::kExternalBlockSize);
  }
  const pbrpc::FileStorageDescriptor& descriptor =
      open_response.file_storage_descriptor();
  const pbrpc::FileLayout& layout = descriptor.file_layout();
  VN_THROW_UNLESS(layout.segment_size() > 0,
                  "Open response without a segment: "
                      << rpc::ToShortTextRedacted(open_response));
  const int64_t block_size =
      SnapshotSegmentBlockSize(descriptor, layout.segment(0));
  VN_THROW_UNLESS(block_size > 0 && block_size <= INT32_MAX,
                  "Block size " << block_size << " of the open response: "
                                << rpc::ToShortTextRedacted(open_response));
  if (open_response.underlay_file_storage_descriptor_size() > 0) {
    for (const pbrpc::Segment& segment : layout.segment()) {
      const int64_t segment_block_size =
          SnapshotSegmentBlockSize(descriptor, segment);
      VN_THROW_UNLESS(segment_block_size == block_size,
                      "Cannot create overlay with heterogen block sizes: "
                          << rpc::ToShortTextRedacted(open_response));
    }
  }
  return static_cast<int32_t>(block_size);
}

pbrpc::openResponse MakeUnderlayOpenResponse(
    const pbrpc::openResponse& open_response) {
  pbrpc::openResponse underlay;
  const bool encrypted =
      open_response.encryption_context().has_file_encryption_method();
  const int count = open_response.underlay_stat_size();
  for (int i = 0; i < count; ++i) {
    const pbrpc::FileStorageDescriptor& descriptor =
        open_response.underlay_file_storage_descriptor(i);
    const pbrpc::Stat& stat = open_response.underlay_stat(i);
    const bool with_context =
        encrypted && i < open_response.underlay_encryption_context_size();
    if (i == 0) {
      *underlay.mutable_file_storage_descriptor() = descriptor;
      *underlay.mutable_stat() = stat;
      if (with_context) {
        *underlay.mutable_encryption_context() =
            open_response.underlay_encryption_context(0);
      }
      continue;
    }
    *underlay.add_underlay_file_storage_descriptor() = descriptor;
    *underlay.add_underlay_stat() = stat;
    if (with_context) {
      *underlay.add_underlay_encryption_context() =
          open_response.underlay_encryption_context(i);
    }
  }
  return underlay;
}

SnapshottedFile::SnapshottedFile(
    std::unique_ptr<FileIO> inner, const FileIOContext* context, bool direct_io,
    FileSizeValidationMode file_size_validation_mode,
    PageCacheStoreCallback pagecache_store_cb)
    : volume_(context->volume),
      file_info_(context->file_info),
      mrc_service_(context->mrc_service),
      construction_context_(context),
      lock_manager_(context->lock_manager),
      file_size_updater_(context->file_size_updater),
      direct_io_(direct_io),
      file_size_validation_mode_(file_size_validation_mode),
      pagecache_store_cb_(std::move(pagecache_store_cb)),
      hard_link_callback_(context->hard_link_callback),
      credentials_(context->credentials_holder),
      file_io_(std::move(inner)) {
  if (file_io_ != nullptr) {
    has_ec_segments_.store(file_io_->IsErasureCoded());
    is_external_file_.store(file_io_->IsExternalFile());
    global_file_ids_.push_back(
        std::make_unique<std::string>(file_io_->GetGlobalFileId()));
  }
}

SnapshottedFile::~SnapshottedFile() {
  underlay_file_handle_.reset();
  file_io_.reset();
}

FileIO* SnapshottedFile::Inner() {
  VN_CHECK(file_io_ != nullptr);
  return file_io_.get();
}

// ---- Open
// ---------------------------------------------------------------------

void SnapshottedFile::Open(pbrpc::SYSTEM_V_FCNTL flags,
                           const pbrpc::openResponse& open_response,
                           bool may_retry_open,
                           const std::shared_ptr<OpenFileInfo>& open_file_info,
                           bool preopen,
                           const std::function<void()>& on_open_callback) {
  ReadMostlyWriterLock lock(&mutex_);
  OpenUnmutexed(flags, open_response, may_retry_open, open_file_info, preopen,
                on_open_callback);
}

void SnapshottedFile::OpenUnmutexed(
    pbrpc::SYSTEM_V_FCNTL flags, const pbrpc::openResponse& open_response,
    bool may_retry_open, const std::shared_ptr<OpenFileInfo>& open_file_info,
    bool preopen, const std::function<void()>& on_open_callback) {
  FileIO* inner = Inner();
  has_special_capabilities_.store(open_response.has_special_capabilites());
  inner->Open(flags, open_response, may_retry_open, open_file_info, preopen,
              on_open_callback);

  const int underlays = open_response.underlay_file_storage_descriptor_size();
  VN_THROW_UNLESS(
      open_response.underlay_file_storage_descriptor_size() == underlays &&
          (open_response.underlay_encryption_context_size() == underlays ||
           open_response.underlay_encryption_context_size() == 0) &&
          open_response.underlay_stat_size() == underlays,
      rpc::ToShortTextRedacted(open_response));
  block_size_ = GetEffectiveBlockSize(open_response);
  if (underlays == 0) return;

  const pbrpc::SystemAttributes& system_attrs =
      open_response.stat().system_attrs();
  VN_THROW_UNLESS(system_attrs.has_read_through_limit(),
                  rpc::ToShortTextRedacted(open_response));
  read_through_limit_ = system_attrs.read_through_limit();

  const pbrpc::openResponse underlay = MakeUnderlayOpenResponse(open_response);
  const std::string underlay_id =
      underlay.file_storage_descriptor().access_capability().global_file_id();
  VN_CHECK(volume_ != nullptr) << inner->GetGlobalFileId();
  FileVolumeServices::FileInfoOptions options;
  options.defer_writeback =
      underlay.effective_io_policy().defer_writeback_after_close_up_to_s() > 0;
  std::shared_ptr<FileInfo> underlay_info = volume_->GetFileInfoOrCreate(
      underlay_id, file_id_t(0), nullptr, "unknown file name", options, {},
      hard_link_callback_);
  FileOpenOptions open_options;
  open_options.may_retry_open = may_retry_open;
  open_options.preopen = preopen;
  std::unique_ptr<FileHandle> handle(underlay_info->CreateFileHandle(
      underlay, pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY, pbrpc::UserCredentials(),
      open_options));
  underlay_file_handle_ = std::move(handle);
  OpenFileTableStatusPage::Get()->RegisterUnderlay(*global_file_ids_.back(),
                                                   underlay_id);
}

void SnapshottedFile::OpenFromOpenState(
    pbrpc::SYSTEM_V_FCNTL flags, const pbrpc::openResponse& open_response,
    const pbrpc::UpdateFileSizeRequest_FileSizeRecord& file_size_record,
    const std::shared_ptr<OpenFileInfo>& open_file_info) {
  ReadMostlyReaderLock lock(&mutex_);
  Inner()->OpenFromOpenState(flags, open_response, file_size_record,
                             open_file_info);
}

// ---- Forwarded operations
// ------------------------------------------------------

void SnapshottedFile::DeleteFileData() {
  ReadMostlyReaderLock lock(&mutex_);
  Inner()->DeleteFileData();
}

osd::StorageService* SnapshottedFile::GetLockingOsdClient() {
  ReadMostlyReaderLock lock(&mutex_);
  return Inner()->GetLockingOsdClient();
}

pbrpc::UpdateFileSizeRequest_FileSizeRecord
SnapshottedFile::GetFileSizeRecord() {
  ReadMostlyReaderLock lock(&mutex_);
  return Inner()->GetFileSizeRecord();
}

void SnapshottedFile::UpdateFileSizeFromStorage() {
  ReadMostlyReaderLock lock(&mutex_);
  Inner()->UpdateFileSizeFromStorage();
}

void SnapshottedFile::MaybeReconfigure(const pbrpc::FileLayout& layout) {
  if (!mutex_.TryLockShared()) return;
  try {
    Inner()->MaybeReconfigure(layout);
  } catch (...) {
    mutex_.UnlockShared();
    throw;
  }
  mutex_.UnlockShared();
}

void SnapshottedFile::ScheduleReconfigure(const pbrpc::FileLayout& layout) {
  if (!mutex_.TryLockShared()) return;
  try {
    Inner()->ScheduleReconfigure(layout);
  } catch (...) {
    mutex_.UnlockShared();
    throw;
  }
  mutex_.UnlockShared();
}

void SnapshottedFile::CatchUpIfNeeded() {
  ReadMostlyReaderLock lock(&mutex_);
  Inner()->CatchUpIfNeeded();
}

void SnapshottedFile::CatchUp(int64_t segment_start_offset,
                              const std::vector<int>& stripes) {
  ReadMostlyReaderLock lock(&mutex_);
  Inner()->CatchUp(segment_start_offset, stripes);
}

void SnapshottedFile::GetRebuildState(int64_t segment_start_offset,
                                      jni::EcRebuildState* state) {
  ReadMostlyReaderLock lock(&mutex_);
  Inner()->GetRebuildState(segment_start_offset, state);
}

void SnapshottedFile::RebuildObject(int64_t segment_start_offset, int64_t row,
                                    const std::vector<int>& stripes) {
  ReadMostlyReaderLock lock(&mutex_);
  Inner()->RebuildObject(segment_start_offset, row, stripes);
}

void SnapshottedFile::RebuildStripes(int64_t segment_start_offset,
                                     const std::vector<int>& stripes) {
  ReadMostlyReaderLock lock(&mutex_);
  Inner()->RebuildStripes(segment_start_offset, stripes);
}

bool SnapshottedFile::ConvertEcEncryption(int64_t segment_start_offset) {
  ReadMostlyReaderLock lock(&mutex_);
  return Inner()->ConvertEcEncryption(segment_start_offset);
}

void SnapshottedFile::CheckConsistencyAndRepair(int64_t segment_start_offset) {
  ReadMostlyReaderLock lock(&mutex_);
  Inner()->CheckConsistencyAndRepair(segment_start_offset);
}

void SnapshottedFile::UpdateEcState() {
  ReadMostlyReaderLock lock(&mutex_);
  Inner()->UpdateEcState();
}

// Exclusive, as it drops the underlay handle; nothing else runs by then.
void SnapshottedFile::Shutdown() {
  ReadMostlyWriterLock lock(&mutex_);
  underlay_file_handle_.reset();
  Inner()->Shutdown();
}

void SnapshottedFile::OnLockAcquired() {
  ReadMostlyReaderLock lock(&mutex_);
  Inner()->OnLockAcquired();
}

void SnapshottedFile::SetModificationTime(int64_t mtime_ns) {
  ReadMostlyReaderLock lock(&mutex_);
  Inner()->SetModificationTime(mtime_ns);
}

bool SnapshottedFile::GetClientXattr(const std::string& name,
                                     std::string* value) {
  ReadMostlyReaderLock lock(&mutex_);
  return Inner()->GetClientXattr(name, value);
}

int32_t SnapshottedFile::GetChangedObjects(int64_t* file_versions,
                                           int64_t* base_versions,
                                           int32_t entry_count, uint8_t* bitmap,
                                           int64_t bitmap_length) {
  ReadMostlyReaderLock lock(&mutex_);
  return Inner()->GetChangedObjects(file_versions, base_versions, entry_count,
                                    bitmap, bitmap_length);
}

int64_t SnapshottedFile::GetObjectSize() {
  ReadMostlyReaderLock lock(&mutex_);
  return Inner()->GetObjectSize();
}

int64_t SnapshottedFile::LargestFileSize() {
  ReadMostlyReaderLock lock(&mutex_);
  return Inner()->LargestFileSize();
}

int SnapshottedFile::GetObjectCount() {
  ReadMostlyReaderLock lock(&mutex_);
  return Inner()->GetObjectCount();
}

void SnapshottedFile::ClearCacheConfigurationFlag() {
  ReadMostlyReaderLock lock(&mutex_);
  Inner()->ClearCacheConfigurationFlag();
}

const std::string& SnapshottedFile::GetGlobalFileId() {
  ReadMostlyReaderLock lock(&mutex_);
  VN_CHECK(file_io_ != nullptr && !global_file_ids_.empty());
  return *global_file_ids_.back();
}

bool SnapshottedFile::WasFileSizeRepaired() {
  ReadMostlyReaderLock lock(&mutex_);
  return Inner()->WasFileSizeRepaired();
}

int64_t SnapshottedFile::ValidateFileSize() {
  ReadMostlyReaderLock lock(&mutex_);
  return Inner()->ValidateFileSize();
}

void SnapshottedFile::OnHandleClosed(uint64_t reader_key) {
  ReadMostlyReaderLock lock(&mutex_);
  Inner()->OnHandleClosed(reader_key);
}

// Called with mutex_ held (shared or exclusive) or without it; it reads
// file_io_, which only an exclusive holder replaces.
void SnapshottedFile::HandleLostLock() NO_THREAD_SAFETY_ANALYSIS {
  VN_CHECK(file_io_ != nullptr);
  file_io_->HandleLostLock();
  if (file_size_updater_ != nullptr) file_size_updater_->PushAndWait(true);
}

int64_t SnapshottedFile::ReadDirtyAndDiscard(const Range&, ReadResultView*,
                                             BlockMarker*) {
  ThrowNotImplemented();
}

std::string SnapshottedFile::GetExternalUrl() {
  ReadMostlyReaderLock lock(&mutex_);
  if (file_io_ == nullptr) {
    VN_LOG(kLogError) << "Unknown external URL. FileIO not initialized.";
    return "";
  }
  VN_CHECK(file_io_->IsExternalFile());
  return file_io_->GetExternalUrl();
}

void SnapshottedFile::SetExternalLocationDetails(
    const std::string& url, int64_t expiration_timestamp_ms) {
  ReadMostlyReaderLock lock(&mutex_);
  if (file_io_ == nullptr) {
    VN_LOG(kLogError) << "Cannot set external URL. FileIO not initialized.";
    return;
  }
  VN_CHECK(file_io_->IsExternalFile());
  file_io_->SetExternalLocationDetails(url, expiration_timestamp_ms);
}

int32_t SnapshottedFile::generation() {
  ReadMostlyReaderLock lock(&mutex_);
  return generation_;
}

int64_t SnapshottedFile::read_through_limit() {
  ReadMostlyReaderLock lock(&mutex_);
  return read_through_limit_;
}

int32_t SnapshottedFile::block_size() {
  ReadMostlyReaderLock lock(&mutex_);
  return block_size_;
}

bool SnapshottedFile::has_underlay() {
  ReadMostlyReaderLock lock(&mutex_);
  return underlay_file_handle_ != nullptr;
}

// ---- Factory
// --------------------------------------------------------------------

std::unique_ptr<FileIO> CreateSnapshottedFile(
    const FileIOContext& context, const pbrpc::openResponse& open_response,
    bool direct, FileSizeValidationMode mode,
    const PageCacheStoreCallback& pagecache_store_cb) {
  std::unique_ptr<FileIO> inner =
      open_response.has_external_location()
          ? CreateCloudFile(context, open_response)
          : CreatePlainFile(context, open_response, direct, mode,
                            pagecache_store_cb);
  return std::make_unique<SnapshottedFile>(std::move(inner), &context, direct,
                                           mode, pagecache_store_cb);
}

}  // namespace varnelo
