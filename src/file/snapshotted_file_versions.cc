// Copyright the libvarnelo authors.
//
// SnapshottedFile: the retry after a freeze, the switch to a new version
// of the file and truncation.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "base/log.h"
#include "cache/common/read_result.h"
#include "cache/credentials_holder.h"
#include "file/advisory_lock_manager.h"
#include "file/file_handle.h"
#include "file/file_info.h"
#include "file/file_volume_services.h"
#include "file/snapshot_metrics.h"
#include "file/snapshotted_file.h"
#include "io/file_size_updater.h"
#include "metadata/MRCHIGHLEVEL.stub.h"
#include "metrics/histogram_metric.h"
#include "rpc/common/secret_replace_printer.h"
#include "rpc/rpc_control.h"

namespace varnelo {

namespace {

bool IsFreezeChangeError(const ErrorResponseException& e) {
  return e.error_type() == pbrpc::FILE_IS_FROZEN ||
         e.error_type() == pbrpc::FILE_IS_NOT_FROZEN;
}

}  // namespace

// ---- Retry after a freeze
// ------------------------------------------------------------

void SnapshottedFile::RetryOnFreezeChange(
    const std::function<void()>& operation) {
  while (true) {
    int32_t seen_generation = 0;
    try {
      ReadMostlyReaderLock lock(&mutex_);
      seen_generation = generation_;
      operation();
      return;
    } catch (const ErrorResponseException& e) {
      if (!IsFreezeChangeError(e)) throw;
    }
    ReopenOnFreezeChange(seen_generation);
  }
}

void SnapshottedFile::ReopenOnFreezeChange(int32_t seen_generation) {
  MutexLock switching(&switch_mutex_);
  {
    ReadMostlyReaderLock lock(&mutex_);
    if (generation_ != seen_generation) return;
  }
  LatencyHistogramMetric::ScopeTimer timer(
      &GetSnapshotMetrics().overlay_add_latency);
  HandleLostLock();

  VN_CHECK(file_info_ != nullptr && volume_ != nullptr);
  const std::string global_file_id = file_info_->GetGlobalFileId();
  pbrpc::CreateOrOpenRequest request;
  request.set_volume_uuid(global_file_id.substr(0, global_file_id.find(':')));
  request.set_open_file_id(file_info_->GetFileId());
  request.set_confirm_freeze_and_create_overlay(true);
  const pbrpc::UserCredentials credentials =
      file_info_->GetLastSuccessfulOpenParameters().credentials;
  const pbrpc::openResponse response =
      volume_->CreateOrOpen(credentials, request);

  if (response.stat().system_attrs().read_through_limit() != 0 &&
      response.underlay_file_storage_descriptor_size() == 0) {
    exceptions_internal::ThrowFailedCheck(
        __FILE__, __LINE__,
        "new_open_response.stat().system_attrs().read_through_limit() == 0 || "
        "new_open_response.underlay_file_storage_descriptor_size() > 0",
        "Did not receive underlay information after freeze of file " +
            global_file_id +
            ". Open request: " + rpc::ToShortTextRedacted(request) +
            ". Open response: " + rpc::ToShortTextRedacted(response));
  }
  if (response.stat().file_id() == request.open_file_id()) {
    exceptions_internal::ThrowFailedCheck(
        __FILE__, __LINE__,
        "new_open_response.stat().file_id() != request.open_file_id()",
        "Unexpected identical file id after freeze for " + global_file_id +
            ". Open request: " + rpc::ToShortTextRedacted(request) +
            ". Open response: " + rpc::ToShortTextRedacted(response));
  }
  RegisterNewVersion(response);
  ReadMostlyWriterLock lock(&mutex_);
  ReopenUnmutexed(response, -1, true);
}

// ---- Switch to a new version
// ------------------------------------------------------------

void SnapshottedFile::Reconfigure(const pbrpc::openResponse& open_response) {
  // The switch replaces file_io_, which every other operation reads under
  // the shared lock: it runs under the exclusive one.
  MutexLock switching(&switch_mutex_);
  {
    ReadMostlyReaderLock lock(&mutex_);
    Inner()->Flush(true);
  }
  RegisterNewVersion(open_response);
  ReadMostlyWriterLock lock(&mutex_);
  ReopenUnmutexed(open_response, -1, false);
}

// The open-file state and the volume lock themselves and call into this
// file under their locks (opens): they are called without mutex_.
void SnapshottedFile::RegisterNewVersion(
    const pbrpc::openResponse& open_response) {
  VN_CHECK(file_info_ != nullptr && volume_ != nullptr);
  VN_THROW_UNLESS(open_response.has_file_storage_descriptor(),
                  "New version of " << file_info_->GetGlobalFileId()
                                    << " without a storage descriptor");
  volume_->AddSnapshot(file_info_->GetGlobalFileId(), file_info_->GetPath(),
                       open_response);
  file_info_->Reconfigure(open_response);
}

// A failure before the new version holds the old one's data leaves the
// old version current (its unwritten data stays with it) and shuts the
// new one down; a failure later leaves the new version current. Whichever
// inner file is dropped is shut down first.
void SnapshottedFile::ReopenUnmutexed(const pbrpc::openResponse& open_response,
                                      int64_t truncate_size,
                                      bool transfer_dirty_data) {
  std::unique_ptr<FileIO> previous = std::move(file_io_);
  std::unique_ptr<FileHandle> previous_underlay =
      std::move(underlay_file_handle_);
  const int32_t previous_block_size = block_size_;
  const int64_t previous_limit = read_through_limit_;
  try {
    // An overlay's storage holds only what was written to it since the
    // freeze, not the file's size: its open compares no sizes, as the first
    // open of an overlay does not.
    const FileSizeValidationMode validation =
        open_response.underlay_file_storage_descriptor_size() > 0
            ? FileSizeValidationMode::kSkipValidation
            : file_size_validation_mode_;
    file_io_ = CreatePlainFile(*construction_context_, open_response,
                               direct_io_, validation, pagecache_store_cb_);
    global_file_ids_.push_back(
        std::make_unique<std::string>(file_io_->GetGlobalFileId()));
    has_ec_segments_.store(file_io_->IsErasureCoded());
    is_external_file_.store(file_io_->IsExternalFile());
    OpenUnmutexed(pbrpc::SYSTEM_V_FCNTL_H_O_RDWR, open_response, false, nullptr,
                  false, {});
    if (underlay_file_handle_ == nullptr &&
        open_response.underlay_stat_size() == 0) {
      // Without underlays the previous limit and handle stay.
      underlay_file_handle_ = std::move(previous_underlay);
    }
  } catch (...) {
    if (file_io_ != nullptr) {
      file_io_->Shutdown();
      global_file_ids_.push_back(
          std::make_unique<std::string>(previous->GetGlobalFileId()));
    }
    file_io_ = std::move(previous);
    has_ec_segments_.store(file_io_->IsErasureCoded());
    is_external_file_.store(file_io_->IsExternalFile());
    if (underlay_file_handle_ == nullptr) {
      underlay_file_handle_ = std::move(previous_underlay);
    }
    block_size_ = previous_block_size;
    read_through_limit_ = previous_limit;
    throw;
  }
  previous_underlay.reset();

  try {
    if (transfer_dirty_data) TransferDirtyData(previous.get(), truncate_size);
    if (lock_manager_ != nullptr) {
      lock_manager_->TransferLocks(file_io_->GetLockingOsdClient());
    }
  } catch (...) {
    VN_LOG(kLogError) << "Switch of " << previous->GetGlobalFileId() << " to "
                      << file_io_->GetGlobalFileId()
                      << " failed after the new version was opened";
    previous->Shutdown();
    ++generation_;
    throw;
  }
  previous->Shutdown();
  if (hard_link_callback_) {
    for (const pbrpc::HardLink& link : open_response.links()) {
      hard_link_callback_(link.parent_id(), link.file_name());
    }
  }
  ++generation_;
}

// ---- Truncate
// -------------------------------------------------------------------------

void SnapshottedFile::Truncate(int64_t new_size,
                               bool clear_special_capabilities) {
  MutexLock switching(&switch_mutex_);
  TruncateWithSwitch(new_size, clear_special_capabilities);
}

// The cut under an epoch that an open with O_TRUNC issued: the open named
// no size, so the metadata service learns it from this cut's size report
// and answers the read-through limit that follows from it. A version
// that reads through to older ones takes that limit and then keeps the
// block of the new last byte itself, as TruncateWithSwitch does: a later
// write of part of that block beyond the limit would otherwise hide the
// older bytes below the cut.
void SnapshottedFile::Truncate(int64_t new_file_size, int64_t truncate_epoch) {
  MutexLock switching(&switch_mutex_);
  {
    ReadMostlyWriterLock lock(&mutex_);
    try {
      Inner()->Truncate(new_file_size, truncate_epoch);
      if (underlay_file_handle_ != nullptr) {
        AdoptReadThroughLimitUnmutexed(new_file_size);
        read_through_limit_ = std::min(read_through_limit_, new_file_size);
        RewriteEofBlockForTruncate(new_file_size);
      }
      return;
    } catch (const ErrorResponseException& e) {
      if (!IsFreezeChangeError(e)) throw;
    }
  }
  TruncateWithSwitch(new_file_size, false);
}

// The metadata service's part and the data services' part each run under
// the exclusive lock; a switch to a new version between them registers
// the version without it (see RegisterNewVersion). No other switch can
// start meanwhile: switches hold switch_mutex_.
void SnapshottedFile::TruncateWithSwitch(int64_t new_size,
                                         bool clear_special_capabilities) {
  if (new_size < 0) {
    throw PosixErrorException(EINVAL, "Negative size");
  }
  bool confirm = credentials_->GetAccessMode() ==
                 pbrpc::FileAccessCapability::READ_ONLY_REOPEN_ON_WRITE;
  pbrpc::FTruncateResponse response;
  {
    ReadMostlyWriterLock lock(&mutex_);
    while (true) {
      if (confirm) HandleLostLock();
      try {
        response = TruncateAtMetadataService(new_size, confirm,
                                             clear_special_capabilities);
        break;
      } catch (const ErrorResponseException& e) {
        if (!IsFreezeChangeError(e)) throw;
        confirm = true;
      }
    }
  }
  if (response.has_open_response()) {
    const pbrpc::openResponse& open_response = response.open_response();
    if (new_size != 0 &&
        open_response.stat().system_attrs().read_through_limit() != 0 &&
        open_response.underlay_file_storage_descriptor_size() == 0) {
      exceptions_internal::ThrowFailedCheck(
          __FILE__, __LINE__,
          "new_file_size == 0 || "
          "open_response.stat().system_attrs().read_through_limit() == 0 || "
          "open_response.underlay_file_storage_descriptor_size() > 0",
          "Did not receive underlay information after freeze of file " +
              file_info_->GetGlobalFileId() +
              ". Truncate to file size: " + std::to_string(new_size) +
              ". Open response: " + rpc::ToShortTextRedacted(open_response));
    }
    if (!confirm) {
      ReadMostlyReaderLock lock(&mutex_);
      Inner()->Flush(true);
    }
    RegisterNewVersion(open_response);
  }
  ReadMostlyWriterLock lock(&mutex_);
  if (response.has_open_response()) {
    ReopenUnmutexed(response.open_response(), new_size, confirm);
  }
  RewriteEofBlockForTruncate(new_size);
  Inner()->Truncate(new_size, int64_t{response.truncate_epoch()});
  AdoptReadThroughLimitUnmutexed(new_size);
}

void SnapshottedFile::AdoptReadThroughLimitUnmutexed(int64_t new_size) {
  const int64_t new_limit = file_size_updater_ != nullptr
                                ? file_size_updater_->GetReadThroughLimit()
                                : -1;
  if (new_limit >= 0) {
    read_through_limit_ = new_limit;
  } else if (underlay_file_handle_ != nullptr) {
    // The metadata service named no limit: nothing at or beyond the new
    // size may fall through to the older version any more.
    VN_LOG(kLogWarning) << "No read-through limit after the truncation of "
                        << *global_file_ids_.back() << " to " << new_size;
    read_through_limit_ = std::min(read_through_limit_, new_size);
  } else {
    read_through_limit_ = new_limit;
  }
}

pbrpc::FTruncateResponse SnapshottedFile::TruncateAtMetadataService(
    int64_t new_size, bool confirm_freeze, bool clear_special_capabilities) {
  VN_CHECK(mrc_service_ != nullptr);
  pbrpc::FTruncateRequest request;
  request.set_new_file_size(new_size);
  request.set_clear_special_capabilities(clear_special_capabilities);
  if (confirm_freeze) request.set_confirm_freeze_and_create_overlay(true);
  credentials_->GetFileAccessCapability(request.mutable_access_capability());
  pbrpc::FTruncateResponse response;
  RpcControl control;
  // Every attempt, retries included, carries the newest capability.
  CredentialsHolder* credentials = credentials_;
  control.SetPrepareRequestCallback([credentials](
                                        google::protobuf::Message* rq,
                                        const std::string&,
                                        pbrpc::RPCHeader_ErrorResponse*) {
    VN_CHECK(rq != nullptr);
    auto* truncate = static_cast<pbrpc::FTruncateRequest*>(rq);
    credentials->GetFileAccessCapability(truncate->mutable_access_capability());
  });
  mrc_service_->ftruncate(&control, &request, &response);
  control.Wait();
  if (confirm_freeze && !response.has_open_response()) {
    exceptions_internal::ThrowFailedCheck(
        __FILE__, __LINE__, "!confirm_freeze || response.has_open_response()",
        "Did not receive open response after freeze");
  }
  return response;
}

void SnapshottedFile::RewriteEofBlockForTruncate(int64_t new_size) {
  if (new_size == 0 || underlay_file_handle_ == nullptr) return;
  VN_CHECK(block_size_ > 0);
  const int64_t eof_block_start = block_size_ * ((new_size - 1) / block_size_);
  std::vector<char> block(static_cast<size_t>(block_size_), '\0');
  ReadResultCollector collector(block_size_, block.data());
  const int read =
      ReadUnmutexed(collector.root_view(), Range(eof_block_start, block_size_),
                    ReadOptions(), {});
  if (read <= 0) return;
  Inner()->Write(block.data(), Range(eof_block_start, read), WriteOptions(),
                 {});
}

}  // namespace varnelo
