// Copyright the libvarnelo authors.
//
// PlainFile: construction, open, file sizes, shutdown and destruction.

#include "file/plain_file.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/exceptions.h"
#include "base/log.h"
#include "cache/common/cache_configuration.h"
#include "cache/credentials_holder.h"
#include "file/file_io_metrics.h"
#include "file/key_manager.h"
#include "io/file_segment.h"
#include "io/file_size_updater.h"
#include "tasks/task_group.h"
#include "tasks/thread_pool_executor.h"
#include "threads/trace_log.h"
#include "time/clock.h"
#include "util/oft/open_file_info.h"

namespace varnelo {

namespace {

constexpr int64_t kEndOfFilePrefetchBytes = 1048576;

int64_t ModificationTimeNsOf(const pbrpc::openResponse& open_response) {
  return open_response.stat().posix_attrs().mtime_s() * kNanosPerSecond;
}

pbrpc::UpdateFileSizeRequest_FileSizeRecord ResponseSizeRecord(
    const pbrpc::openResponse& open_response) {
  pbrpc::UpdateFileSizeRequest_FileSizeRecord record;
  record.set_logical_size_in_bytes(open_response.stat().posix_attrs().size());
  record.set_truncate_epoch(
      open_response.stat().system_attrs().truncate_epoch());
  for (const pbrpc::AllocatedSizeRecord& entry :
       open_response.allocated_size_record()) {
    *record.add_allocated_size_record() = entry;
  }
  return record;
}

}  // namespace

PlainFile::PlainFile(
    pbrpc::MRCService* mrc_service, OsdClientFactory* osd_client_factory,
    CredentialsHolder* credentials_holder, FileSizeUpdater* file_size_updater,
    AdvisoryLockManager* lock_manager, DeleteFileLimiter* delete_file_limiter,
    bool direct_io, FileSizeValidationMode file_size_validation_mode,
    bool no_data_access, PageCacheStoreCallback pagecache_store_cb)
    : mrc_service_client_(mrc_service),
      osd_client_factory_(osd_client_factory),
      credentials_holder_(credentials_holder),
      file_size_updater_(file_size_updater),
      lock_manager_(lock_manager),
      delete_file_limiter_(delete_file_limiter),
      file_size_validation_mode_(file_size_validation_mode),
      patterns_({.start_objects =
                     [this](const Range& range) {
                       return StartPrefetchObject(range);
                     },
                 .start_range =
                     [this](PrefetchOperation::Range& handle) {
                       PrefetchRange(handle);
                     }}),
      sizes_(&patterns_),
      segments_({.mrc_service = mrc_service,
                 .credentials = credentials_holder,
                 .file_id = &global_file_id_,
                 .descriptor = &file_storage_descriptor_,
                 .build =
                     [this](const pbrpc::FileLayout& layout, int index,
                            const pbrpc::OnDiskFormat& format,
                            const pbrpc::DistributionSchema& distribution,
                            bool joins_open_file) {
                       return BuildSegment(layout, index, format, distribution,
                                           joins_open_file);
                     }}),
      direct_io_(direct_io),
      no_data_access_(no_data_access),
      pagecache_store_cb_(std::move(pagecache_store_cb)) {
  FileIOMetrics& metrics = GetFileIOMetrics();
  opened_at_ms_.store(Clock::Get()->NowRealtimeMillis());
  {
    MutexLock lock(&task_mutex_);
    tasks_ =
        std::make_unique<TaskGroupWithException>(GetSegmentsAsyncThreadPool());
  }
  metrics.current_open_file_io.IncrementBy(1);
}

PlainFile::~PlainFile() {
  {
    MutexLock lock(&task_mutex_);
    if (tasks_) tasks_->Join();
  }
  FileIOMetrics& metrics = GetFileIOMetrics();
  metrics.current_open_file_io.DecrementBy(1);
}

// ===== Open
// ====================================================================

void PlainFile::Open(pbrpc::SYSTEM_V_FCNTL flags,
                     const pbrpc::openResponse& open_response,
                     bool may_retry_open,
                     const std::shared_ptr<OpenFileInfo>& open_file_info,
                     bool preopen,
                     const std::function<void()>& on_open_callback) {
  FileAccessPatterns::OpenSteps steps;
  {
    ReadMostlyWriterLock lock(segments_.mutex());
    steps = OpenUnmutexed(flags, open_response, may_retry_open, false,
                          open_file_info);
  }
  patterns_.ApplyOpenSteps(steps);
  if (!preopen) return;
  ReadMostlyReaderLock io(&io_lock_);
  patterns_.PrefetchAtPreopen(on_open_callback);
}

void PlainFile::OpenFromOpenState(
    pbrpc::SYSTEM_V_FCNTL flags, const pbrpc::openResponse& open_response,
    const FileSizeRecord& file_size_record,
    const std::shared_ptr<OpenFileInfo>& open_file_info) {
  FileAccessPatterns::OpenSteps steps;
  {
    ReadMostlyWriterLock lock(segments_.mutex());
    const FileSegmentList::Segments& list = segments_.segments();
    if (file_size_updater_ != nullptr) {
      file_size_updater_->AbsorbFileSizeRecord(
          file_size_record, ModificationTimeNsOf(open_response));
    }
    for (auto& segment : list) {
      segment->SetStripeFileSizes(file_size_record.logical_size_in_bytes(),
                                  file_size_record.truncate_epoch());
    }
    steps = OpenUnmutexed(flags, open_response, false, true, open_file_info);
  }
  patterns_.ApplyOpenSteps(steps);
}

FileAccessPatterns::OpenSteps PlainFile::OpenUnmutexed(
    pbrpc::SYSTEM_V_FCNTL flags, const pbrpc::openResponse& open_response,
    bool may_retry_open, bool skip_size_initialization,
    const std::shared_ptr<OpenFileInfo>& open_file_info) {
  TraceScope trace("PlainFile::Open");
  const FileSegmentList::Segments& list = segments_.segments();
  {
    MutexLock lock(&task_mutex_);
    stopped_ = false;
    if (!tasks_) {
      tasks_ = std::make_unique<TaskGroupWithException>(
          GetSegmentsAsyncThreadPool());
    }
  }
  const pbrpc::Stat& stat = open_response.stat();
  ctime_at_open_.store(stat.posix_attrs().ctime_s());
  const bool writable =
      open_response.file_storage_descriptor()
          .access_capability()
          .access_mode() != pbrpc::FileAccessCapability::READ_ONLY;
  if (open_response.has_encryption_context() && open_file_info) {
    open_file_info->SetEncryptionContext(open_response.encryption_context());
  }
  if (writable && sizes_.MarkOpenedForWrite()) {
    for (auto& segment : list) segment->base_segment()->SetWriteable();
  }
  VN_THROW_UNLESS(!list.empty(),
                  "The layout of " << global_file_id_ << " has no segment");
  const pbrpc::IoPolicy& policy = open_response.effective_io_policy();
  const bool read_only = (flags & pbrpc::SYSTEM_V_FCNTL_H_ACCESS_BITMASK) ==
                         pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY;
  const FileAccessPatterns::OpenSteps steps = patterns_.PlanOpen(
      {.open_file_info = open_file_info,
       .prefetch_disabled =
           policy.has_enable_prefetching() && !policy.enable_prefetching(),
       .read_only = read_only,
       .file_name = open_response.file_name()});
  if (steps.expect_sequential_start) {
    const int64_t object_size = list.front()->GetObjectSize();
    cache_configuration_->set_quorum_read_size_limit(
        static_cast<int32_t>(std::min<int64_t>(object_size, INT32_MAX)));
  }
  if (steps.prefetch_end_of_file) {
    const int64_t size = stat.posix_attrs().size();
    MutexLock lock(&task_mutex_);
    AddBackgroundTask("PrefetchEndOfFile", [this, size] {
      ReadMostlyReaderLock io(&io_lock_);
      StartPrefetchObject(
          Range(size - kEndOfFilePrefetchBytes, kEndOfFilePrefetchBytes));
    });
  }
  const bool quorum_reads = read_only && policy.io_priority_override() >= 0 &&
                            policy.direct_io() != pbrpc::ENABLE_ALWAYS &&
                            !patterns_.IsPrefetchDisabled();
  if (!quorum_reads) cache_configuration_->ClearQuorumReadAllowed();
  if (open_response.file_was_created()) {
    VN_THROW_UNLESS(list.size() == 1, "The created file "
                                          << global_file_id_ << " has "
                                          << list.size() << " segments");
    for (auto& segment : list)
      segment->base_segment()->SetFileHasJustBeenCreated();
  } else if (!skip_size_initialization) {
    sizes_.InitializeSegmentSizes(
        list, {.file_id = global_file_id_,
               .open_response = &open_response,
               .validate = file_size_validation_mode_ ==
                           FileSizeValidationMode::kValidate,
               .may_retry_open = may_retry_open,
               .truncating = (flags & pbrpc::SYSTEM_V_FCNTL_H_O_TRUNC) != 0,
               .writable = writable});
  }
  implicit_locking_mode_.store(policy.implicit_locking_mode());
  if (policy.has_fsync_behavior())
    fsync_behavior_.store(policy.fsync_behavior());
  ExchangeSizesAtOpenUnmutexed(open_response);
  opened_at_ms_.store(Clock::Get()->NowRealtimeMillis());
  stat_count_.store(0);
  return steps;
}

void PlainFile::AddBackgroundTask(const char* name,
                                  std::function<void()> task) {
  tasks_->Add(name, [this, name, task = std::move(task)] {
    try {
      task();
    } catch (const VarneloException& e) {
      VN_LOG(kLogWarning) << name << " of " << global_file_id_
                          << " failed: " << e.what();
    }
  });
}

// ===== Sizes
// ===================================================================

void PlainFile::ExchangeSizesAtOpenUnmutexed(
    const pbrpc::openResponse& open_response) {
  const int64_t mtime_ns = ModificationTimeNsOf(open_response);
  if (file_size_updater_ != nullptr) {
    file_size_updater_->AbsorbFileSizeRecord(ResponseSizeRecord(open_response),
                                             mtime_ns);
  }
  FileSizeRecord computed =
      FileSizeState::EndOfFileRecord(segments_.segments());
  if (!open_response.file_was_created()) sizes_.SumAllocationsInto(&computed);
  if (file_size_updater_ != nullptr) {
    file_size_updater_->AbsorbFileSizeRecord(computed, mtime_ns);
  }
  UpdateFileSizeRecord(computed);
}

void PlainFile::HandleNewFileSizeRecord(int64_t segment_start_offset,
                                        const FileSizeRecord& record) {
  const std::optional<FileSizeRecord> file_record =
      sizes_.FileRecordOfSegmentReport(segment_start_offset, record);
  if (!file_record) {
    VN_LOG(kLogError) << global_file_id_ << ": size report of unknown segment "
                      << segment_start_offset;
    return;
  }
  UpdateFileSizeRecord(*file_record);
  if (file_size_updater_ != nullptr) {
    file_size_updater_->AbsorbFileSizeRecord(*file_record,
                                             modification_time_ns_.load());
  }
}

bool PlainFile::MarkDirty() {
  return file_size_updater_ != nullptr ? file_size_updater_->MarkDirty()
                                       : false;
}

void PlainFile::SetModificationTime(int64_t mtime_ns) {
  modification_time_ns_.store(mtime_ns);
}

void PlainFile::UpdateWritePattern() {
  sizes_.SetWritePattern(patterns_.GetWriteSyncPattern(),
                         cache_configuration_.get());
}

// ===== Shutdown
// ================================================================

void PlainFile::Shutdown() {
  {
    MutexLock lock(&task_mutex_);
    // Once per open: the caches of a shut file are closed already.
    if (stopped_) return;
    stopped_ = true;
    if (tasks_) {
      tasks_->Join();
      tasks_.reset();
    }
  }
  segments_.ForEach(
      [](FileSegment* segment) { segment->base_segment()->Close(); });
  if (file_key_manager_) file_key_manager_->ClearKeys();
}

}  // namespace varnelo
