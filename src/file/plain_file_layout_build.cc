// Copyright the libvarnelo authors.
//
// PlainFile: taking a storage descriptor and building the segments of a
// layout for the segment list.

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

void PlainFile::Reconfigure(const pbrpc::openResponse& open_response) {
  VN_THROW_UNLESS(open_response.has_file_storage_descriptor(),
                  "An open response without storage descriptor");
  const pbrpc::FileStorageDescriptor& descriptor =
      open_response.file_storage_descriptor();
  VN_THROW_UNLESS(descriptor.has_access_capability(),
                  "An open response without capability");
  VN_THROW_UNLESS(
      descriptor.has_on_disk_format() == descriptor.has_distribution(),
      "file storage descriptor is missing fields: "
          << rpc::ToShortTextRedacted(descriptor));
  // The detector is configured before the segment list's lock is taken:
  // its prefetch callback takes that lock with the detector's mutex held.
  if (segments_.AppliedLayoutVersion() == 0) ConfigureDetector(descriptor);
  ReadMostlyWriterLock lock(segments_.mutex());
  file_storage_descriptor_ = descriptor;
  segments_.SetMixedLayout(!descriptor.has_on_disk_format());
  global_file_id_ = descriptor.access_capability().global_file_id();
  lost_lock_behavior_ =
      open_response.effective_io_policy().lost_lock_behavior();
  if (open_response.has_encryption_context() && !no_data_access_) {
    file_key_manager_.reset();
    file_key_manager_ = std::make_unique<FileKeyManager>(
        open_response.encryption_context(), global_file_id_);
  }
  cache_configuration_ = std::make_unique<CacheConfiguration>(
      open_response.effective_io_policy(), direct_io_,
      open_response.stat().posix_attrs().size(), file_key_manager_ != nullptr);
  if (descriptor.access_capability().access_mode() !=
      pbrpc::FileAccessCapability::READ_ONLY) {
    sizes_.MarkOpenedForWrite();
  }
  ec_version_.store(open_response.ec_version());
  segments_.ApplyLayoutUnmutexed(descriptor.file_layout());
}

void PlainFile::ScheduleReconfigure(const pbrpc::FileLayout& layout) {
  MutexLock lock(&task_mutex_);
  if (stopped_ || !tasks_) return;
  AddBackgroundTask("PlainFile::Reconfigure",
                    [this, layout] { MaybeReconfigure(layout); });
}

void PlainFile::MaybeReconfigure(const pbrpc::FileLayout& layout) {
  segments_.ApplyLayoutIfFree(layout);
}

void PlainFile::ConfigureDetector(
    const pbrpc::FileStorageDescriptor& descriptor) {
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
  patterns_.Configure(descriptor.access_capability().global_file_id(),
                      object_size, shift);
}

std::unique_ptr<FileSegment> PlainFile::BuildSegment(
    const pbrpc::FileLayout& layout, int index,
    const pbrpc::OnDiskFormat& format,
    const pbrpc::DistributionSchema& distribution, bool joins_open_file) {
  const pbrpc::Segment& segment = layout.segment(index);
  if (index == 0) cache_configuration_->SetOnDiskFormat(format);
  if (file_key_manager_) {
    VN_THROW_UNLESS(
        format.persistent_format() == pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH,
        "Cannot open encrypted file "
            << global_file_id_
            << ":  Persistent format V3 (block length support) "
            << "required, but "
            << pbrpc::PersistentFormat_Name(format.persistent_format())
            << " enabled. Please ensure there is a policy for V3 in place! "
            << rpc::ToShortTextRedacted(format));
    VN_THROW_UNLESS(!segment.encryption_key().segment_key().empty(),
                    "Received empty segment key for "
                        << global_file_id_ << "! "
                        << rpc::ToShortTextRedacted(layout));
    file_key_manager_->SetSegmentKey(segment.start_offset(),
                                     segment.encryption_key());
  }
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
  const BaseFileFactory factory(format, osd_client_factory_,
                                credentials_holder_, cache_configuration_.get(),
                                std::move(crypto));
  const int64_t range_start = range.Begin();
  std::function<void(int64_t)> eviction =
      patterns_.EvictionReporter(range_start, object_size);
  const bool writeable = sizes_.IsOpenedForWrite();
  BaseSegment* base = nullptr;
  if (!varnelo::IsErasureCoded(distribution)) {
    const PageCacheStoreCallback* pagecache = &pagecache_store_cb_;
    auto pagecache_callback = [pagecache, range_start, object_size](
                                  int64_t object_no, const char* data,
                                  Range r) {
      if (!*pagecache) return;
      (*pagecache)(
          data,
          Range(r.Begin() + range_start + object_no * object_size, r.size()));
    };
    base = new StripedSegment(
        factory, global_file_id_, range.Begin(), range.size(), object_size,
        block_size, replication_factor, distribution, writeable,
        std::move(eviction), std::move(pagecache_callback));
  } else {
    has_ec_segments_.store(true);
    const bool strong =
        cache_configuration_->io_policy().ec_required_parities() ==
        pbrpc::IoPolicy::STRONG;
    const int32_t required_parities =
        strong ? distribution.code_stripe_count() : 1;
    std::shared_ptr<OpenFileInfo> open_file_info =
        credentials_holder_->GetOpenFileInfo();
    base = new CodedSegment(
        lock_manager_ != nullptr ? lock_manager_->client_uuid() : std::string(),
        factory, file_size_updater_, global_file_id_, range.Begin(),
        range.size(), object_size, block_size, replication_factor,
        GetCodedMetrics().max_open_coding_rows_per_segment.Get(),
        required_parities, distribution, writeable, std::move(open_file_info),
        ec_version_.load(), std::move(eviction),
        [this](pbrpc::OSDWriteResponse* response) {
          GetFileSizeAndTruncateEpoch(response);
        });
  }
  auto front = std::make_unique<FileSegment>(
      global_file_id_, range.Begin(), range.size(), object_size, block_size,
      base, this,
      [this](const FileSizeRecord& record) { UpdateFileSizeRecord(record); });
  base->file_size_sink(front.get());
  FileSegment* front_ptr = front.get();
  base->SetFileSizeRecordCallback([front_ptr](const FileSizeRecord& record) {
    front_ptr->UpdateLocalFileSize(record);
  });
  if (joins_open_file) front->base_segment()->InitializeNewSegment();
  sizes_.TrackSegment(front->GetSegmentOffset());
  return front;
}

}  // namespace varnelo
