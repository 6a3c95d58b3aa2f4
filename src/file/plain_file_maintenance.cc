// Copyright the libvarnelo authors.
//
// PlainFile: truncate, sync, flush, the size refresh, the erasure-coding
// maintenance of one segment and the small queries.

#include <algorithm>
#include <cerrno>
#include <limits>
#include <sstream>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "base/log.h"
#include "base/object_bounds.h"
#include "cache/common/block_marker.h"
#include "cache/common/cache_configuration.h"
#include "cache/common/read_result.h"
#include "cache/credentials_holder.h"
#include "file/advisory_lock_manager.h"
#include "file/client_xattrs.h"
#include "file/file_io_metrics.h"
#include "file/plain_file.h"
#include "file/plain_file_layout.h"
#include "io/file_segment.h"
#include "io/file_size_updater.h"
#include "metadata/MRCHIGHLEVEL.stub.h"
#include "rpc/rpc_control.h"
#include "threads/call_on_destruct.h"
#include "threads/rpc_retry_mode.h"
#include "time/clock.h"

namespace varnelo {

void PlainFile::Merge(const Range& range, int64_t expected_truncate_epoch) {
  throw VarneloException(global_file_id_ +
                         " opened without snapshot support!?");
}

void PlainFile::Truncate(int64_t new_size, bool clear_special_capabilities) {
  throw VarneloException("Not implemented");
}

void PlainFile::PushFileSize(bool wait_for_in_flight) {
  if (file_size_updater_ != nullptr)
    file_size_updater_->PushAndWait(wait_for_in_flight);
}

void PlainFile::Truncate(int64_t new_file_size, int64_t truncate_epoch) {
  VN_CHECK(!no_data_access_);
  if (new_file_size < 0) throw PosixErrorException(EINVAL, "Negative size");
  ReadMostlyWriterLock io(&io_lock_);
  CheckLostLocks();
  modification_time_ns_.store(Clock::Get()->NowRealtimeNanos());
  needs_flush_.store(true);
  std::shared_ptr<CallOnDestruct> unlock;
  const int32_t locking = implicit_locking_mode_.load();
  if (lock_manager_ != nullptr &&
      (locking == pbrpc::IO_NON_BLOCKING || locking == pbrpc::IO_BLOCKING)) {
    std::unique_ptr<osd::Lock> lock = lock_manager_->SetImplicitLock(
        0, -1, true, locking == pbrpc::IO_BLOCKING);
    if (lock) {
      AdvisoryLockManager* manager = lock_manager_;
      osd::Lock held = *lock;
      unlock = std::make_shared<CallOnDestruct>([manager, held] {
        try {
          manager->Unlock(held);
        } catch (const VarneloException& e) {
          VN_LOG(kLogWarning)
              << "Failed to release the truncate lock: " << e.what();
        }
      });
    }
  }
  FileSegment* eof_segment =
      segments_
          .GetAndFetch(new_file_size > 0 ? new_file_size - 1 : 0,
                       {.allocate = true})
          .segment;
  eof_segment->Truncate(new_file_size, truncate_epoch);
  segments_.ForEachInParallel(
      "FileSegment::Truncate",
      [eof_segment, new_file_size, truncate_epoch](FileSegment* s) {
        if (s != eof_segment) s->Truncate(new_file_size, truncate_epoch);
      });
  PushFileSize(true);
}

void PlainFile::Sync(bool data_only) {
  VN_CHECK(!no_data_access_);
  LatencyHistogramMetric::ScopeTimer timer(&GetFileIOMetrics().sync_latency);
  MutexLock lock(&file_mutex_);
  CheckLostLocks();
  patterns_.RecordSync();
  // Cleared before the segments sync: a write that races the sync sets it
  // again and is synced by the next one.
  if (has_unsynced_writes_.exchange(false)) {
    try {
      segments_.ForEachInParallel("FileSegment::Sync", [](FileSegment* s) {
        s->base_segment()->Sync();
      });
    } catch (...) {
      has_unsynced_writes_.store(true);
      throw;
    }
  }
  const int32_t behavior = fsync_behavior_.load();
  if (behavior == pbrpc::ENABLE_ALWAYS ||
      (behavior == pbrpc::AS_REQUESTED && !data_only)) {
    PushFileSize(true);
  }
}

void PlainFile::DiscardUnwrittenDataOfSegments() {
  segments_.ForEach([](FileSegment* segment) {
    segment->base_segment()->DiscardUnwrittenData();
  });
}

void PlainFile::Flush(bool force_size_update) {
  VN_CHECK(!no_data_access_);
  if (!needs_flush_.load()) {
    if (force_size_update) PushFileSize(true);
    return;
  }
  ReadMostlyWriterLock io(&io_lock_);
  try {
    CheckLostLocks();
    segments_.ForEachInParallel("FileSegment::Flush", [](FileSegment* s) {
      s->base_segment()->Flush();
    });
  } catch (const ErrorResponseException& e) {
    if (e.error_type() == pbrpc::FILE_IS_FROZEN ||
        e.error_type() == pbrpc::FILE_IS_NOT_FROZEN) {
      throw;
    }
    if (e.error_type() == pbrpc::LOST_LOCK) DiscardUnwrittenDataOfSegments();
    PushFileSize(force_size_update);
    throw;
  } catch (const VarneloException& e) {
    if (std::string(e.what()).find("Lost lock") != std::string::npos) {
      DiscardUnwrittenDataOfSegments();
    }
    PushFileSize(force_size_update);
    throw;
  }
  PushFileSize(force_size_update);
  needs_flush_.store(false);
}

void PlainFile::DeleteFileData() {
  segments_.ForEach([this](FileSegment* segment) {
    segment->base_segment()->DeleteStorageFiles(osd_client_factory_,
                                                delete_file_limiter_);
  });
}

void PlainFile::UpdateFileSizeFromStorage() {
  const int64_t count = stat_count_.fetch_add(1);
  const int64_t now_ms = Clock::Get()->NowRealtimeMillis();
  FileIOMetrics& metrics = GetFileIOMetrics();
  if (last_poll_ms_.load() + metrics.update_open_file_size_interval_ms.Get() >=
      now_ms)
    return;
  if (metrics.update_open_file_size_grace_ms.Get() >=
      now_ms - opened_at_ms_.load())
    return;
  if (metrics.update_open_file_size_after_stats.Get() >= count) return;
  last_poll_ms_.store(now_ms);
  metrics.poll_file_size.Increment();
  ScopedRpcRetryMode retry(kRpcRetryModeOnlyRedirect, true);
  try {
    ReadMostlyReaderLock lock(segments_.mutex());
    const FileSegmentList::Segments& list = segments_.segments();
    if (list.size() == 1) {
      list.front()->base_segment()->UpdateCurrentFileSizeFromStorage();
    } else if (list.size() > 1) {
      segments_.ForEachInParallelUnmutexed(
          "FileSegment::UpdateFileSizeFromStorage", [](FileSegment* s) {
            s->base_segment()->UpdateCurrentFileSizeFromStorage();
          });
    }
  } catch (const VarneloException& e) {
    VN_LOG(kLogDebug) << "Could not poll file size of " << global_file_id_
                      << ". Will be retried";
    metrics.poll_file_size_failed.Increment();
  }
}

// ===== Erasure-coding maintenance
// ==============================================

void PlainFile::CatchUpIfNeeded() {
  segments_.ForEach([](FileSegment* segment) {
    if (segment->base_segment()->SupportsEcOperations())
      segment->base_segment()->CatchUp({});
  });
}

void PlainFile::CatchUp(int64_t segment_start_offset,
                        const std::vector<int>& stripes) {
  VN_CHECK(!no_data_access_);
  FileSegment* segment = segments_.MaintenanceSegment(segment_start_offset);
  if (segment != nullptr) segment->base_segment()->CatchUp(stripes);
}

void PlainFile::GetRebuildState(int64_t segment_start_offset,
                                jni::EcRebuildState* state) {
  FileSegment* segment = segments_.MaintenanceSegment(segment_start_offset);
  if (segment == nullptr) {
    throw VarneloException("GetRebuildState: Reqested segment_start_offset" +
                           std::to_string(segment_start_offset) +
                           " does not exist on file " + global_file_id_);
  }
  segment->base_segment()->GetRebuildState(state);
}

void PlainFile::RebuildObject(int64_t segment_start_offset, int64_t row,
                              const std::vector<int>& stripes) {
  VN_CHECK(!no_data_access_);
  FileSegment* segment = segments_.MaintenanceSegment(segment_start_offset);
  if (segment != nullptr) segment->base_segment()->RebuildObject(row, stripes);
}

void PlainFile::RebuildStripes(int64_t segment_start_offset,
                               const std::vector<int>& stripes) {
  VN_CHECK(!no_data_access_);
  FileSegment* segment = segments_.MaintenanceSegment(segment_start_offset);
  if (segment != nullptr) segment->base_segment()->RebuildStripes(stripes);
}

bool PlainFile::ConvertEcEncryption(int64_t segment_start_offset) {
  VN_CHECK(!no_data_access_);
  FileSegment* segment = segments_.MaintenanceSegment(segment_start_offset);
  return segment != nullptr && segment->base_segment()->ConvertEcEncryption();
}

void PlainFile::CheckConsistencyAndRepair(int64_t segment_start_offset) {
  VN_CHECK(!no_data_access_);
  FileSegment* segment = segments_.MaintenanceSegment(segment_start_offset);
  if (segment == nullptr) return;
  pbrpc::FileAccessCapability capability;
  pbrpc::FileLayout layout;
  credentials_holder_->GetCapabilityAndLayout(&capability, &layout);
  std::vector<int64_t> versions;
  for (const pbrpc::Segment& s : layout.segment()) {
    if (s.start_offset() != segment_start_offset) continue;
    for (const pbrpc::ReplicaSet& stripe : s.stripe())
      versions.push_back(stripe.version());
  }
  segment->base_segment()->CheckConsistencyAndRepair(ctime_at_open_.load(),
                                                     versions);
}

void PlainFile::UpdateEcState() {
  MutexLock lock(&file_mutex_);
  ReadMostlyWriterLock segments(segments_.mutex());
  segments_.DistrustAbsentSegments();
  segments_.ForEachInParallelUnmutexed(
      "FileSegment::UpdateEcState",
      [](FileSegment* s) { s->base_segment()->UpdateEcState(); },
      FileSegmentList::Which::kErasureCoded);
}

void PlainFile::OnLockAcquired() {
  try {
    Flush(false);
    segments_.ForEach([](FileSegment* segment) {
      segment->base_segment()->DropAllCachedObjects();
    });
    UpdateEcState();
  } catch (const VarneloException& e) {
    VN_LOG(kLogError) << "Error in post-lock handler (" << global_file_id_
                      << "):" << e.what();
  }
}

void PlainFile::HandleLostLock() {
  {
    ReadMostlyWriterLock io(&io_lock_);
    CheckLostLocks();
  }
  MutexLock lock(&file_mutex_);
  segments_.ForEach(
      [](FileSegment* segment) { segment->base_segment()->Freeze(); });
}

int64_t PlainFile::ValidateFileSize() {
  ReadMostlyWriterLock io(&io_lock_);
  segments_.ForEach([](FileSegment* segment) {
    segment->base_segment()->ValidateFileSize();
  });
  PushFileSize(true);
  return file_size_updater_ != nullptr
             ? file_size_updater_->GetFileSizeRecord().logical_size_in_bytes()
             : FileSize();
}

int64_t PlainFile::ReadDirtyAndDiscard(const Range& range, ReadResultView* view,
                                       BlockMarker* marker) {
  VN_THROW_UNLESS(
      range.Begin() >= 0 && range.size() >= 0 && view != nullptr &&
          marker != nullptr,
      "ReadDirtyAndDiscard of " << global_file_id_ << " at " << range);
  ReadMostlyWriterLock io(&io_lock_);
  int64_t total = 0;
  segments_.ForEachPiece(
      range, {.cache_absent = true}, [&](const FileSegmentList::Piece& piece) {
        if (piece.lookup.segment == nullptr) {
          total += piece.length;
          return;
        }
        const int64_t in_range = piece.offset - range.Begin();
        ReadResultView window(view, in_range, piece.length);
        BlockMarkerView markers =
            marker->CreateView(Range(in_range, piece.length));
        total += piece.lookup.segment->ReadDirtyAndDiscard(
            Range(piece.offset, piece.length), &window, &markers);
      });
  return total;
}

void PlainFile::GetFileSizeAndTruncateEpoch(
    pbrpc::OSDWriteResponse* file_size) {
  VN_CHECK(file_size != nullptr);
  VN_THROW_UNLESS(
      mrc_service_client_ != nullptr,
      "No metadata service to ask for the size of " << global_file_id_);
  pbrpc::GetFileSizeAndTruncateEpochRequest request;
  credentials_holder_->GetFileAccessCapability(
      request.mutable_access_capability());
  pbrpc::GetFileSizeAndTruncateEpochResponse response;
  RpcControl control;
  mrc_service_client_->getFileSizeAndTruncateEpoch(&control, &request,
                                                   &response);
  control.Wait();
  file_size->set_size_in_bytes(response.file_size());
  file_size->set_truncate_epoch(response.truncate_epoch());
}

// ===== Queries
// =================================================================

std::string PlainFile::BuildConsistencyCheckReport() {
  std::vector<int64_t> offsets;
  segments_.ForEach([&offsets](FileSegment* segment) {
    if (segment->base_segment()->SupportsEcOperations())
      offsets.push_back(segment->GetSegmentOffset());
  });
  std::string report;
  for (int64_t offset : offsets) {
    if (!report.empty()) report += "\n";
    report += "Segment at offset " + std::to_string(offset) + ": ";
    try {
      CheckConsistencyAndRepair(offset);
    } catch (const EcErrorException& e) {
      const int32_t code = e.ec_error();
      if (code == 0 || code == 25) {
        report += "checked successfully";
      } else if (code == 22 || code == 23 || code == 24) {
        report += e.what();
      } else {
        report += std::string("an error occurred: ") + e.what();
      }
    }
  }
  return report;
}

bool PlainFile::GetClientXattr(const std::string& name, std::string* value) {
  if (name == kEcStateXattr) {
    if (!IsErasureCoded()) {
      *value = kNoErasureCodedFileText;
      return true;
    }
    std::vector<std::pair<int64_t, std::string>> states;
    pbrpc::FileStorageDescriptor descriptor;
    {
      ReadMostlyReaderLock lock(segments_.mutex());
      const FileSegmentList::Segments& list = segments_.segments();
      VN_THROW_UNLESS(!list.empty(), "No segment in " << global_file_id_);
      descriptor = file_storage_descriptor_;
      for (const auto& segment : list) {
        states.emplace_back(segment->GetSegmentOffset(),
                            segment->base_segment()->GetEcStateString());
      }
    }
    *value = FormatEcStateXattr(global_file_id_, descriptor, states);
    return true;
  }
  if (name.starts_with(kLocksXattr)) {
    // The locks the data service keeps for the file, of every client.
    *value = FormatLocksXattr(lock_manager_ != nullptr
                                  ? lock_manager_->GetLocksFromStorage()
                                  : std::vector<osd::Lock>());
    return true;
  }
  if (name == "varnelo.ec_check_consistency") {
    *value = BuildConsistencyCheckReport();
    return true;
  }
  if (name == "varnelo.health") {
    nlohmann::json health;
    health["file_id"] = global_file_id_;
    health["file_size"] = FileSize();
    health["redundancy"] = segments_.IsMixedLayout() ? "mixed"
                           : has_ec_segments_.load() ? "erasure coded"
                                                     : "replicated";
    health["segments"] = nlohmann::json::array();
    segments_.ForEach([&health](FileSegment* segment) {
      health["segments"].push_back(
          segment->base_segment()->GetRedundancyStatus());
    });
    *value = health.dump();
    return true;
  }
  return false;
}

int32_t PlainFile::GetChangedObjects(int64_t* file_versions,
                                     int64_t* base_versions,
                                     int32_t entry_count, uint8_t* bitmap,
                                     int64_t bitmap_length) {
  const int objects = GetObjectCount();
  int32_t used = 0;
  segments_.ForEach([&](FileSegment* segment) {
    const int stripes = segment->base_segment()->GetNumStripes();
    VN_THROW_UNLESS(used + stripes <= entry_count,
                    "GetChangedObjects of " << global_file_id_ << ": "
                                            << entry_count
                                            << " entries for more stripes");
    segment->GetChangedObjects(base_versions + used, file_versions + used,
                               bitmap, bitmap_length);
    used += stripes;
  });
  return objects;
}

int64_t PlainFile::GetObjectSize() {
  if (segments_.IsMixedLayout()) {
    throw PosixErrorException(
        EOPNOTSUPP, "GetObjectSize not supported on mixed file layout file " +
                        global_file_id_);
  }
  ReadMostlyReaderLock lock(segments_.mutex());
  const FileSegmentList::Segments& list = segments_.segments();
  VN_THROW_UNLESS(!list.empty(), "No segment in " << global_file_id_);
  return list.front()->GetObjectSize();
}

int64_t PlainFile::LargestFileSize() {
  ReadMostlyReaderLock lock(segments_.mutex());
  int64_t largest = std::numeric_limits<int64_t>::max();
  // A descriptor without format (segments of different formats) tells
  // nothing of the segments to come.
  if (file_storage_descriptor_.has_on_disk_format()) {
    const pbrpc::DistributionSchema& distribution =
        file_storage_descriptor_.distribution();
    const int64_t object_size =
        file_storage_descriptor_.on_disk_format().object_size_bytes();
    const int64_t data = varnelo::IsErasureCoded(distribution)
                             ? distribution.data_stripe_count()
                             : int64_t{1};
    // Other values are refused before a segment is built of them.
    if (object_size > 0 && object_size <= kMaxObjectSizeBytes && data >= 1 &&
        data <= kMaxCodedDataStripes) {
      largest = LargestWholeUnitsEnd(object_size * data);
    }
  }
  const FileSegmentList::Segments& list = segments_.segments();
  // Segments are in offset order and never overlap; an open-ended one
  // reaches the end of its own last whole object.
  if (!list.empty()) {
    largest = std::max(largest, list.back()->GetSegmentRange().End());
  }
  return largest;
}

int PlainFile::GetObjectCount() {
  ReadMostlyReaderLock lock(segments_.mutex());
  const FileSegmentList::Segments& list = segments_.segments();
  if (segments_.IsMixedLayout()) {
    VN_LOG(kLogError) << global_file_id_ << ": varnelo.changed_objects"
                      << " attribute is not supported for mixed file layouts";
    throw VarneloException("Not supported");
  }
  VN_THROW_UNLESS(!list.empty(), "No segment in " << global_file_id_);
  const int64_t first_length = list.front()->GetSegmentRange().size();
  VN_THROW_UNLESS(first_length > 0,
                  "A first segment of length 0 in " << global_file_id_);
  const FileSegment& last = *list.back();
  return static_cast<int>((last.GetSegmentOffset() / first_length + 1) *
                          last.base_segment()->GetNumStripes());
}

void PlainFile::ClearCacheConfigurationFlag() {
  cache_configuration_->set_handle_concurrent_appends(false);
}

void PlainFile::OnHandleClosed(uint64_t reader_key) {
  patterns_.RemoveUser(reader_key);
}

std::string PlainFile::GetExternalUrl() { ThrowNotImplemented(); }

void PlainFile::SetExternalLocationDetails(const std::string& url,
                                           int64_t expiration_timestamp_ms) {
  ThrowNotImplemented();
}

}  // namespace varnelo
