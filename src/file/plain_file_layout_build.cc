// Copyright the libvarnelo authors.
//
// PlainFile: taking a storage descriptor and building the segment list
// from a layout.

#include <unistd.h>

#include <utility>

#include "base/exceptions.h"
#include "base/log.h"
#include "cache/base_file.h"
#include "cache/common/cache_configuration.h"
#include "cache/credentials_holder.h"
#include "file/coded/coded_metrics.h"
#include "file/advisory_lock_manager.h"
#include "file/coded/coded_segment.h"
#include "file/file_io_metrics.h"
#include "file/key_manager.h"
#include "file/plain_file.h"
#include "file/plain_file_layout.h"
#include "io/file_segment.h"
#include "io/striped_segment.h"
#include "rpc/common/secret_replace_printer.h"
#include "time/clock.h"

namespace varnelo {

namespace {

constexpr int64_t kMaybeReconfigureTimeoutS = 5;
constexpr int kMaybeReconfigureRetrySleepUs = 500;

}  // namespace

void PlainFile::Reconfigure(const pbrpc::openResponse& open_response) {
  VN_THROW_UNLESS(open_response.has_file_storage_descriptor(),
                  "An open response without storage descriptor");
  const pbrpc::FileStorageDescriptor& descriptor = open_response.file_storage_descriptor();
  VN_THROW_UNLESS(descriptor.has_access_capability(),
                  "An open response without capability");
  VN_THROW_UNLESS(descriptor.has_on_disk_format() == descriptor.has_distribution(),
                  "file storage descriptor is missing fields: "
                      << rpc::ToShortTextRedacted(descriptor));
  // The detector is configured before segments_lock_ is taken: its
  // prefetch callback takes segments_lock_ with the detector's mutex held.
  if (applied_layout_version_.load() == 0) ConfigureDetector(descriptor);
  WriterLock segments(&segments_lock_);
  file_storage_descriptor_ = descriptor;
  mixed_layout_.store(!descriptor.has_on_disk_format());
  global_file_id_ = descriptor.access_capability().global_file_id();
  lost_lock_behavior_ = open_response.effective_io_policy().lost_lock_behavior();
  if (open_response.has_encryption_context() && !no_data_access_) {
    file_key_manager_.reset();
    file_key_manager_ =
        std::make_unique<FileKeyManager>(open_response.encryption_context(), global_file_id_);
  }
  cache_configuration_ = std::make_unique<CacheConfiguration>(
      open_response.effective_io_policy(), direct_io_,
      open_response.stat().posix_attrs().size(), file_key_manager_ != nullptr);
  if (descriptor.access_capability().access_mode() != pbrpc::FileAccessCapability::READ_ONLY) {
    MutexLock lock(&state_mutex_);
    opened_for_write_ = true;
  }
  ec_version_.store(open_response.ec_version());
  ReconfigureUnmutexed(descriptor.file_layout());
}

void PlainFile::ScheduleReconfigure(const pbrpc::FileLayout& layout) {
  MutexLock lock(&task_mutex_);
  if (stopped_ || !tasks_) return;
  AddBackgroundTask("PlainFile::Reconfigure", [this, layout] { MaybeReconfigure(layout); });
}

void PlainFile::MaybeReconfigure(const pbrpc::FileLayout& layout) {
  const int64_t deadline_s = Clock::Get()->NowSteadySeconds() + kMaybeReconfigureTimeoutS;
  while (true) {
    if (applied_layout_version_.load() >= layout.version()) return;
    if (segments_lock_.TryLockShared()) {
      const size_t count = segments_.size();
      segments_lock_.UnlockShared();
      if (static_cast<size_t>(layout.segment_size()) == count) {
        applied_layout_version_.store(layout.version());
        return;
      }
      if (static_cast<size_t>(layout.segment_size()) < count && layout.version() == 0) return;
      if (segments_lock_.TryLock()) {
        try {
          ReconfigureUnmutexed(layout);
        } catch (...) {
          segments_lock_.Unlock();
          throw;
        }
        segments_lock_.Unlock();
        return;
      }
    }
    usleep(kMaybeReconfigureRetrySleepUs);
    if (Clock::Get()->NowSteadySeconds() >= deadline_s) {
      VN_LOG(kLogInfo) << "A new segment was discovered for file " << global_file_id_
                       << " but IO stack is too busy to be reconfigured. File will be "
                          "reconfigured automatically with first IO to new segment.";
      return;
    }
  }
}

void PlainFile::ConfigureDetector(const pbrpc::FileStorageDescriptor& descriptor) {
  const pbrpc::FileLayout& layout = descriptor.file_layout();
  int64_t object_size = descriptor.on_disk_format().object_size_bytes();
  int64_t shift = 0;
  if (!descriptor.has_on_disk_format() && layout.segment_size() > 0) {
    if (layout.segment_size() == 1) {
      object_size = layout.segment(0).on_disk_format().object_size_bytes();
    } else {
      object_size = layout.segment(1).on_disk_format().object_size_bytes();
      if (object_size > 0 && layout.segment(0).length() > 0) {
        shift = object_size - layout.segment(0).length() % object_size;
        if (shift == object_size) shift = 0;
      }
    }
  }
  VN_THROW_UNLESS(object_size > 0 && object_size <= kMaxObjectSizeBytes,
                  "object_size != 0 failed for "
                      << descriptor.access_capability().global_file_id() << " "
                      << rpc::ToShortTextRedacted(descriptor));
  patterns_.Configure(descriptor.access_capability().global_file_id(), object_size, shift);
}

void PlainFile::ReconfigureUnmutexed(const pbrpc::FileLayout& layout) {
  layout_time_ms_.store(Clock::Get()->NowSteadyMillis());
  if (layout.version() != 0 && layout.version() <= applied_layout_version_.load()) return;
  VN_THROW_UNLESS(static_cast<size_t>(layout.segment_size()) >= segments_.size(),
                  "Shrinking segments list are currently unsupported: "
                      << applied_layout_version_.load()
                      << " new: " << rpc::ToShortTextRedacted(layout));
  VN_THROW_UNLESS(layout.segment_size() <= kMaxSegmentsPerLayout,
                  "The layout of " << global_file_id_ << " has " << layout.segment_size()
                                   << " segments");
  const bool had_segments = !segments_.empty();
  const pbrpc::DistributionSchema* first_distribution = nullptr;
  for (int i = 0; i < layout.segment_size(); ++i) {
    const pbrpc::Segment& segment = layout.segment(i);
    const pbrpc::OnDiskFormat& format =
        GetEffectiveOnDiskFormat(file_storage_descriptor_, segment);
    const pbrpc::DistributionSchema& distribution =
        GetEffectiveDistribution(file_storage_descriptor_, segment);
    if (first_distribution != nullptr) {
      VN_THROW_UNLESS(first_distribution->has_data_stripe_count(),
                      "invalid distribution_schema: "
                          << rpc::ToShortTextRedacted(*first_distribution));
      if (!mixed_layout_.load() &&
          first_distribution->SerializeAsString() != distribution.SerializeAsString()) {
        mixed_layout_.store(true);
      }
    } else {
      first_distribution = &distribution;
    }
    if (static_cast<size_t>(i) < segments_.size() && segments_[i]->Matches(segment)) {
      continue;
    }
    // A new segment goes in at its place: before the first held one that
    // starts after it, never over one (the lookup's search relies on
    // ordered ranges that do not overlap).
    const Range new_range = SegmentRangeInFile(segment, format.object_size_bytes());
    const bool fits =
        (static_cast<size_t>(i) >= segments_.size() ||
         new_range.End() <= segments_[i]->GetSegmentOffset()) &&
        (i == 0 || segments_[i - 1]->GetSegmentRange().End() <= new_range.Begin());
    VN_THROW_UNLESS(fits, "The layout of " << global_file_id_ << " changes segment " << i
                                           << ": " << rpc::ToShortTextRedacted(layout));
    if (i == 0) cache_configuration_->SetOnDiskFormat(format);
    if (file_key_manager_) {
      VN_THROW_UNLESS(
          format.persistent_format() == pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH,
          "Cannot open encrypted file "
              << global_file_id_ << ":  Persistent format V3 (block length support) "
              << "required, but " << pbrpc::PersistentFormat_Name(
                                         format.persistent_format())
              << " enabled. Please ensure there is a policy for V3 in place! "
              << rpc::ToShortTextRedacted(format));
      VN_THROW_UNLESS(!segment.encryption_key().segment_key().empty(),
                      "Received empty segment key for " << global_file_id_ << "! "
                                                        << rpc::ToShortTextRedacted(layout));
      file_key_manager_->SetSegmentKey(segment.start_offset(), segment.encryption_key());
    }
    std::unique_ptr<FileSegment> built = BuildSegment(layout, i, format, distribution);
    if (had_segments) built->InitializeNewSegment();
    {
      MutexLock lock(&allocated_bytes_mutex_);
      file_allocated_bytes_.try_emplace(built->GetSegmentOffset());
    }
    segments_.insert(segments_.begin() + i, std::move(built));
  }
  applied_layout_version_.store(layout.version());
}

std::unique_ptr<FileSegment> PlainFile::BuildSegment(
    const pbrpc::FileLayout& layout, int index, const pbrpc::OnDiskFormat& format,
    const pbrpc::DistributionSchema& distribution) {
  const pbrpc::Segment& segment = layout.segment(index);
  const int32_t replication_factor =
      GetEffectiveReplicationFactor(file_storage_descriptor_, layout, index);
  // Everything below is sized by these values: refuse them before.
  ValidateSegmentGeometry(global_file_id_, segment, format, distribution,
                          replication_factor, layout);
  const int64_t object_size = format.object_size_bytes();
  const int32_t block_size = format.block_size_bytes();
  const Range range = SegmentRangeInFile(segment, object_size);
  FileKeyManager* keys = file_key_manager_.get();
  BlockCryptoSource crypto;
  if (keys != nullptr) {
    crypto = [keys](int64_t segment_start_offset) {
      return keys->CreateBlockCrypto(segment_start_offset);
    };
  }
  const BaseFileFactory factory(format, osd_client_factory_, credentials_holder_,
                                cache_configuration_.get(), std::move(crypto));
  const int64_t range_start = range.Begin();
  std::function<void(int64_t)> eviction = patterns_.EvictionReporter(range_start, object_size);
  bool writeable;
  {
    MutexLock lock(&state_mutex_);
    writeable = opened_for_write_;
  }
  BaseSegment* base = nullptr;
  if (!varnelo::IsErasureCoded(distribution)) {
    const PageCacheStoreCallback* pagecache = &pagecache_store_cb_;
    auto pagecache_callback = [pagecache, range_start, object_size](
                                  int64_t object_no, const char* data, Range r) {
      if (!*pagecache) return;
      (*pagecache)(data, Range(r.Begin() + range_start + object_no * object_size, r.size()));
    };
    base = new StripedSegment(factory, global_file_id_, range.Begin(), range.size(),
                              object_size, block_size, replication_factor, distribution,
                              writeable, std::move(eviction), std::move(pagecache_callback));
  } else {
    has_ec_segments_.store(true);
    const bool strong = cache_configuration_->io_policy().ec_required_parities() ==
                        pbrpc::IoPolicy::STRONG;
    const int32_t required_parities = strong ? distribution.code_stripe_count() : 1;
    std::shared_ptr<OpenFileInfo> open_file_info = credentials_holder_->GetOpenFileInfo();
    base = new CodedSegment(
        lock_manager_ != nullptr ? lock_manager_->client_uuid() : std::string(), factory,
        file_size_updater_, global_file_id_, range.Begin(), range.size(), object_size,
        block_size, replication_factor,
        GetCodedMetrics().max_open_coding_rows_per_segment.Get(), required_parities,
        distribution, writeable, std::move(open_file_info), ec_version_.load(),
        std::move(eviction),
        [this](pbrpc::OSDWriteResponse* response) { GetFileSizeAndTruncateEpoch(response); });
  }
  auto front = std::make_unique<FileSegment>(
      global_file_id_, range.Begin(), range.size(), object_size, block_size, base, this,
      [this](const FileSizeRecord& record) { UpdateFileSizeRecord(record); });
  base->file_size_sink(front.get());
  FileSegment* front_ptr = front.get();
  base->SetFileSizeRecordCallback(
      [front_ptr](const FileSizeRecord& record) { front_ptr->UpdateLocalFileSize(record); });
  return front;
}

}  // namespace varnelo
