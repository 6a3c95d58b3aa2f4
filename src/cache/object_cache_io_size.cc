// Copyright the libvarnelo authors.
//
// The stripe's local file size, truncation in the cache and at the data
// service, the block rewrite of formats that store block lengths, and the
// whole-stripe operations freeze, flush with close notice, and the reset
// before a rebuild.

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "base/log.h"
#include "cache/cached_object.h"
#include "cache/common/cache_metrics.h"
#include "cache/common/read_result.h"
#include "cache/object_cache_io.h"
#include "data/STORAGESERVICE.stub.h"
#include "ec/ec_state_holder.h"
#include "net/buffer_pool.h"
#include "rpc/common/secret_replace_printer.h"
#include "rpc/rpc_control.h"
#include "threads/call_on_destruct.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {

namespace {

constexpr int kMaxPiggybackedRewriteAttempts = 100;

void CheckTruncateResponse(bool valid, const char* expression,
                           const std::string& file_id,
                           const osd::StorageServiceRequest& request,
                           const osd::StorageServiceResponse& response) {
  if (valid) return;
  // The request carries the capability: only its redacted form is printed.
  std::ostringstream message;
  message << "Truncate (f:" << file_id
          << ") response is missing a valid file size update. request:"
          << rpc::ToShortTextRedacted(request)
          << " response: " << rpc::ToShortTextRedacted(response);
  exceptions_internal::ThrowFailedCheck(__FILE__, __LINE__, expression,
                                        message.str());
}

}  // namespace

// --- Local file size
// ----------------------------------------------------------

FileSizeRecord ObjectCacheIO::GetCurrentLocalRealFileSize() {
  VN_CHECK(file_size_holder_.file_size_initialized())
      << "file_size_holder_.file_size_initialized() " << file_id_;
  return file_size_holder_.GetFileSizeRecord();
}

FileSizeRecord ObjectCacheIO::GetCurrentLocalFileSize() {
  VN_CHECK(file_size_holder_.file_size_initialized())
      << "file_size_holder_.file_size_initialized() " << file_id_;
  return file_size_holder_.MaybeAdjustFileSize();
}

int64_t ObjectCacheIO::ClampReadToLocalFileSize(int64_t object_no,
                                                int64_t offset,
                                                int64_t requested,
                                                int64_t bytes_read) {
  if (!config_->persistent_block_length()) return bytes_read;
  const int64_t size = GetCurrentLocalRealFileSize().logical_size_in_bytes();
  const int64_t start = object_no * object_size_ + offset;
  if (start + bytes_read <= size) return std::min(bytes_read, requested);
  return std::max<int64_t>(0, std::min(start + requested, size) - start);
}

void ObjectCacheIO::InitializeEmptyFileSize() {
  file_size_holder_.UpdateFileSize(pbrpc::OSDWriteResponse(), false, false);
}

void ObjectCacheIO::UpdateFileSizeFromTruncate(
    const pbrpc::OSDWriteResponse& response) {
  file_size_holder_.UpdateAndReportTruncatedFileSize(response);
}

void ObjectCacheIO::UpdateCurrentFileSizeFromStorage(
    bool skip_eof_invalidation) {
  VN_CHECK(!is_ec_file_);
  const FileSizeRecord old_size = file_size_holder_.MaybeAdjustFileSize();
  const FileSizeRecord new_size =
      ReadFileSizeFromStorage(old_size.logical_size_in_bytes());
  if (!skip_eof_invalidation &&
      CompareFileSizeRecords(&new_size, &old_size) == 1) {
    // The object that held the old end of file may hold stale zeros
    // beyond it.
    if (!DropIfCleanByNumber(old_size.logical_size_in_bytes() / object_size_)) {
      GetCacheMetrics().update_filesize_with_dirty_eof.Increment();
    }
  }
}

// --- Truncation
// -----------------------------------------------------------------

osd::StorageServiceResponse ObjectCacheIO::SendTruncate(
    const osd::StorageServiceRequest& request) {
  osd::StorageServiceResponse response;
  RpcControl control;
  control.SetPriority(config_->priority());
  {
    const bool prepared = prepare_request_cb_();
    CallOnDestruct finish([&] { finish_request_cb_(prepared); });
    stub_->truncate(&control, &request, &response);
    control.Wait();
  }
  const osd::TruncateRequest& truncate = request.truncate_request();
  CheckTruncateResponse(
      IsValidTruncateResponse(response, truncate.truncate_epoch(),
                              truncate.new_file_size()),
      "IsValidTruncateResponse(response, truncate_epoch, new_file_size)",
      file_id_, request, response);
  return response;
}

bool ObjectCacheIO::IsValidTruncateResponse(
    const osd::StorageServiceResponse& response, int64_t epoch, int64_t size) {
  if (!response.has_file_size_update()) return false;
  const pbrpc::OSDWriteResponse& update = response.file_size_update();
  return update.truncate_epoch() > epoch ||
         (update.truncate_epoch() == epoch && update.size_in_bytes() >= size);
}

void ObjectCacheIO::WaitForAsyncWritesUnmutexed() {
  for (auto& [object_no, object] : cache_) {
    MutexLock object_lock(object->mutex());
    object->WaitForAsyncWrite(&object_lock);
  }
}

void ObjectCacheIO::Truncate(int64_t new_file_size, int64_t truncate_epoch) {
  VN_CHECK(!is_ec_file_);
  if (new_file_size > 0 && has_object_offset_) {
    VN_CHECK(std::numeric_limits<int64_t>::max() - new_file_size >=
             object_size_)
        << new_file_size;
    new_file_size += object_size_;
  }
  // The end block's rewrite needs the switch mutex, which comes before
  // the first reader-writer mutex.
  ReadMostlyReaderLock switch_lock(&direct_switch_mutex_);
  ReadMostlyWriterLock io_lock(&io_mutex_);
  MutexLock lock(&cache_mutex_);
  WaitForAsyncWritesUnmutexed();
  const FileSizeRecord current = file_size_holder_.GetFileSizeRecord();
  if (current.truncate_epoch() >= truncate_epoch) {
    if (current.logical_size_in_bytes() == new_file_size &&
        current.truncate_epoch() == truncate_epoch) {
      GetCacheMetrics().replayed_truncate_operations.Increment();
    } else {
      GetCacheMetrics().reordered_truncate_operations.Increment();
    }
    VN_LOG(kLogWarning) << file_id_ << " skip truncate to " << new_file_size
                        << " with epoch " << truncate_epoch
                        << " as truncate epoch is not updated "
                        << rpc::ToShortTextRedacted(current)
                        << ". Please use locks to synchronize your "
                           "applications";
    return;
  }
  if (config_->persistent_block_length() && new_file_size != 0) {
    TruncateWithPersistentBlockLength(new_file_size, truncate_epoch, nullptr,
                                      nullptr, nullptr);
    return;
  }
  osd::StorageServiceRequest request;
  request.mutable_truncate_request()->set_new_file_size(new_file_size);
  request.mutable_truncate_request()->set_truncate_epoch(truncate_epoch);
  const osd::StorageServiceResponse response = SendTruncate(request);
  TruncateInCache(response.file_size_update().size_in_bytes(),
                  response.file_size_update().truncate_epoch());
  file_size_holder_.UpdateFileSizeQuietly(response.file_size_update());
  file_size_holder_.ReportFileSize(response.file_size_update());
}

void ObjectCacheIO::TruncateInCache(int64_t new_size, int64_t truncate_epoch) {
  GetCacheMetrics().truncate_operations.Increment();
  // The data service keeps a truncation once it answers it: what a write
  // put past the new end must not come back with a resend.
  unsynced_copies_.Cut(new_size);
  const int64_t old_size =
      file_size_holder_.GetFileSizeRecord().logical_size_in_bytes();
  if (new_size != old_size) {
    const int64_t old_last_object = old_size / object_size_;
    const int64_t new_last_object =
        new_size == 0 ? 0 : (new_size - 1) / object_size_;
    const int64_t new_size_of_last_object =
        new_size == 0 ? 0 : new_size - new_last_object * object_size_;
    for (auto it = cache_.begin(); it != cache_.end();) {
      const int64_t o = it->first;
      CachedObject* object = it->second;
      int64_t current_size_of_object = object_size_;
      if (old_last_object < o) {
        current_size_of_object = 0;
      } else if (old_last_object == o) {
        current_size_of_object = old_size % object_size_;
      }
      if (o == new_last_object && new_size > 0) {
        VN_CHECK(new_size_of_last_object > 0);
        object->Truncate(current_size_of_object, new_size_of_last_object, true);
        ++it;
      } else if (o < new_last_object) {
        if (current_size_of_object != object_size_) {
          object->Truncate(current_size_of_object, object_size_, false);
        }
        ++it;
      } else {
        object->Truncate(object_size_, 0, o == new_last_object);
        if (current_size_of_object == 0) {
          VN_CHECK(current_size_of_object != 0 || !object->is_dirty())
              << old_last_object << " " << o;
        }
        const bool object_was_dropped = DropIfClean(&it, true, true, false);
        VN_CHECK(object_was_dropped) << file_id_ << " object " << o;
      }
    }
  } else if (is_ec_file_) {
    // A coded stripe may know this size before its cut: the metadata
    // service announces a truncate first, and a look at rows changed
    // elsewhere takes the size from there. What the cache still holds
    // beyond the end is what the cut removes, and it must not answer a
    // read once the file grows again.
    const int64_t first_gone =
        new_size == 0 ? 0 : (new_size - 1) / object_size_ + 1;
    for (auto it = cache_.begin(); it != cache_.end();) {
      if (it->first < first_gone || it->second->is_dirty()) {
        ++it;
        continue;
      }
      it->second->Truncate(object_size_, 0, false);
      DropIfClean(&it, true, true, false);
    }
  }
  file_size_holder_.CommitTruncate(new_size, truncate_epoch);
}

void ObjectCacheIO::TruncateCache(int64_t new_size, int64_t truncate_epoch) {
  ReadMostlyWriterLock io_lock(&io_mutex_);
  MutexLock lock(&cache_mutex_);
  TruncateInCache(new_size, truncate_epoch);
}

void ObjectCacheIO::TruncateEc(int64_t new_file_size,
                               int64_t new_truncate_epoch, int64_t commit_id,
                               bool repair_overwrite,
                               EcStateHolder* ec_state_holder,
                               const std::string& lock_owner_id) {
  if (has_object_offset_) new_file_size += object_size_;
  // As in Truncate: the switch mutex before the first reader-writer mutex.
  ReadMostlyReaderLock switch_lock(&direct_switch_mutex_);
  ReadMostlyWriterLock io_lock(&io_mutex_);
  MutexLock lock(&cache_mutex_);
  WaitForAsyncWritesUnmutexed();
  osd::TruncateEcOptions options;
  options.set_ec_commit_id(commit_id);
  options.set_repair_overwrite(new_file_size == 0 || repair_overwrite);
  if (config_->persistent_block_length() && new_file_size != 0) {
    TruncateWithPersistentBlockLength(new_file_size, new_truncate_epoch,
                                      &options, ec_state_holder,
                                      lock_owner_id.c_str());
    // A truncating write cuts the stripe only under a newer epoch. A
    // repair at the stripe's own epoch (a restore or catch-up cutting back
    // what a writer left past the file's end) wrote the new last block in
    // place; what lies after it goes with the truncate below, which the
    // lease holder's repair may send at that epoch.
    if (!repair_overwrite) return;
  }
  TruncateInCache(new_file_size, new_truncate_epoch);
  osd::StorageServiceRequest request;
  request.set_lock_owner_id(lock_owner_id);
  osd::TruncateRequest* truncate = request.mutable_truncate_request();
  truncate->set_new_file_size(new_file_size);
  truncate->set_truncate_epoch(new_truncate_epoch);
  *truncate->mutable_truncate_ec_options() = options;
  const osd::StorageServiceResponse response = SendTruncate(request);
  if (repair_overwrite) {
    VN_THROW_UNLESS(
        response.file_size_update().size_in_bytes() == new_file_size &&
            response.file_size_update().truncate_epoch() == new_truncate_epoch,
        "Data service rejected truncate "
            << file_id_ << " to " << new_file_size << " truncate_epoch: "
            << new_truncate_epoch << ". File size on storage: "
            << rpc::ToShortTextRedacted(response.file_size_update()));
  }
  file_size_holder_.UpdateFileSizeQuietly(response.file_size_update());
}

void ObjectCacheIO::TruncateWithPersistentBlockLength(
    int64_t new_file_size, int64_t truncate_epoch,
    const osd::TruncateEcOptions* ec_options, EcStateHolder* ec_state_holder,
    const char* lock_owner_id) {
  const int64_t current =
      file_size_holder_.GetFileSizeRecord().logical_size_in_bytes();
  const int64_t bs = block_size_;
  const int64_t os = object_size_;
  const int64_t bpo = os / bs;
  const int64_t n = new_file_size;
  int64_t object_no;
  int64_t block_no;
  int64_t offset;
  int64_t write_length;
  int64_t block_start;
  if (n % os != 0 && n % bs != 0) {
    object_no = n / os;
    block_no = n / bs;
    offset = bs * (block_no % bpo);
    write_length = n % bs;
    block_start = n - write_length;
  } else if (n % os != 0) {
    VN_CHECK(new_file_size >= block_size_) << new_file_size;
    block_no = n / bs - 1;
    offset = std::max<int64_t>(0, bs * (block_no % bpo));
    write_length = bs;
    block_start = n - bs;
    object_no = n / os;
  } else {
    VN_CHECK(new_file_size >= object_size_) << new_file_size;
    object_no = n / os - 1;
    offset = os - bs;
    block_no = n / bs - 1;
    write_length = bs;
    block_start = n - bs;
  }
  const int64_t read_length =
      (block_no > current / bs || current == 0) ? 0 : bs;
  VN_CHECK(offset % block_size_ == 0)
      << "new_eof_offset_in_object % block_size_ == 0: " << offset % block_size_
      << " " << offset;
  if (piggyback_truncate_on_write_) {
    for (int attempt = 0;; ++attempt) {
      const int64_t expected_commit_id =
          is_ec_file_
              ? ec_state_holder->GetObjectCommitId(stripe_index_, object_no)
              : 0;
      try {
        RewriteBlockUnmutexedPiggybacked(
            object_no, static_cast<int32_t>(block_no),
            static_cast<int32_t>(offset), write_length, n, truncate_epoch,
            expected_commit_id, ec_options, lock_owner_id);
        break;
      } catch (const ErrorResponseException& e) {
        if (e.error_type() != pbrpc::BLOCK_VERSION_MISMATCH) throw;
        VN_LOG(kLogInfo) << file_id_
                         << " Encrypted EOF rewrite: read outdated at write."
                         << " Retrying (" << attempt << "/"
                         << kMaxPiggybackedRewriteAttempts
                         << "). Error: " << e.what();
        // Reporting success after the last attempt would claim a truncate
        // that never reached the data service.
        if (attempt + 1 >= kMaxPiggybackedRewriteAttempts) throw;
      }
    }
  } else {
    const int64_t expected_commit_id =
        is_ec_file_
            ? ec_state_holder->GetObjectCommitId(stripe_index_, object_no)
            : 0;
    RewriteBlockUnmutexed(object_no, static_cast<int32_t>(offset), read_length,
                          write_length, block_start + 1, truncate_epoch,
                          expected_commit_id, ec_options, lock_owner_id);
  }
  if (is_ec_file_) {
    ec_state_holder->ReflectWrite(stripe_index_, object_no,
                                  ec_options->ec_commit_id());
  }
}

void ObjectCacheIO::WriteTruncateEncryptedEc(
    int64_t object_no, int32_t block_no_in_object, const BufferView& buffer,
    int64_t truncate_to_size, int64_t truncate_epoch,
    int64_t expected_block_version, const osd::WriteEcOptions* ec_options,
    const char* lock_owner_id) {
  VN_CHECK(config_->is_file_encrypted()) << file_id_;
  ReadMostlyReaderLock switch_lock(&direct_switch_mutex_);
  const pbrpc::OSDWriteResponse response = WriteTruncateDirectlyToDataService(
      object_no, block_no_in_object, block_size_, buffer, truncate_to_size,
      truncate_epoch, expected_block_version, ec_options, lock_owner_id);
  {
    ReadMostlyWriterLock io_lock(&io_mutex_);
    MutexLock lock(&cache_mutex_);
    TruncateInCache(truncate_to_size, truncate_epoch);
  }
  file_size_holder_.UpdateFileSizeQuietly(response);
  file_size_holder_.ReportFileSize(response);
}

// --- Block rewrite
// ------------------------------------------------------------------

namespace {

osd::WriteEcOptions ToWriteEcOptions(const osd::TruncateEcOptions& options) {
  osd::WriteEcOptions result;
  result.set_object_commit_id(options.ec_commit_id());
  result.set_repair_overwrite(options.repair_overwrite());
  return result;
}

}  // namespace

void ObjectCacheIO::RewriteBlockUnmutexed(
    int64_t object_no, int32_t offset_in_object, int64_t read_length,
    int64_t write_length, int64_t truncate_to_size, int64_t truncate_epoch,
    int64_t expected_read_commit_id, const osd::TruncateEcOptions* ec_options,
    const char* lock_owner_id) {
  VN_CHECK(read_length <= block_size_)
      << "read_length must be leq than block_size: " << read_length;
  VN_CHECK(write_length <= block_size_)
      << "write_length must be leq than block_size: " << write_length;
  VN_CHECK(
      (is_ec_file_ && ec_options != nullptr && truncate_epoch > 0 &&
       truncate_to_size > 0 && expected_read_commit_id >= 0) ||
      (!is_ec_file_ && ec_options == nullptr && expected_read_commit_id == 0))
      << "Illegal arguments: " << is_ec_file_ << " "
      << (ec_options != nullptr ? rpc::ToShortTextRedacted(*ec_options)
                                : std::string("-"))
      << " " << truncate_epoch << " " << truncate_to_size << " "
      << expected_read_commit_id << " " << read_length << " " << write_length;
  VN_CHECK(!is_ec_file_ || lock_owner_id != nullptr) << file_id_;
  BufferView buffer = GetBufferPool()->AllocateView(block_size_);
  StartCachedOperation(object_no);
  CallOnDestruct end_cached([&] { EndCachedOperation(object_no); });
  CachedObject* object = GetOrCreateUnmutexed(
      object_no, true, true, std::nullopt, AccessPattern::kRandom);
  CallOnDestruct release([&] {
    if (object != nullptr) object->refcount()->Decrease();
  });
  current_cache_size_allocated_bytes_.fetch_add(
      object->ReserveMemory(Range(offset_in_object, block_size_)));
  // No block lock here, unlike the direct paths: the caller holds the
  // first reader-writer mutex exclusively, which already keeps every read
  // and write of the stripe out, and those take the block lock before that
  // mutex, so taking it here would invert the order and could deadlock.
  int64_t old_length = 0;
  if (read_length > 0 && (!is_ec_file_ || expected_read_commit_id != 0)) {
    ReadResultCollector collector(block_size_, buffer.memory());
    old_length = object->Read(Range(offset_in_object, block_size_),
                              collector.GetView(), false, nullptr);
    if (old_length != read_length) {
      VN_LOG(kLogInfo) << "RewriteBlock: Expected " << read_length
                       << " but got " << old_length
                       << ". Probably a concurrent modification by another "
                          "client";
    }
  }
  if (old_length < block_size_) {
    const int64_t from = std::min(old_length, write_length);
    const int64_t to = std::max(old_length, write_length);
    if (to > from) buffer.FillRange(Range(from, to - from));
  }
  if (truncate_to_size >= 0 && truncate_epoch >= 0) {
    osd::StorageServiceRequest request;
    if (lock_owner_id != nullptr) request.set_lock_owner_id(lock_owner_id);
    osd::TruncateRequest* truncate = request.mutable_truncate_request();
    truncate->set_new_file_size(truncate_to_size);
    truncate->set_truncate_epoch(truncate_epoch);
    if (is_ec_file_) *truncate->mutable_truncate_ec_options() = *ec_options;
    const osd::StorageServiceResponse response = SendTruncate(request);
    TruncateInCache(response.file_size_update().size_in_bytes(),
                    response.file_size_update().truncate_epoch());
  }
  object->Write(Range(offset_in_object, write_length), buffer.memory(), false);
  if (!is_ec_file_) {
    MutexLock object_lock(object->mutex());
    object->WriteBackUnmutexed(&object_lock, true, true, false);
  } else {
    const std::string owner(lock_owner_id);
    object->WriteBackEc(ec_options->ec_commit_id(), true,
                        expected_read_commit_id, &owner);
  }
  object->refcount()->Decrease();
  object = nullptr;
  auto it = cache_.find(object_no);
  if (it != cache_.end()) {
    const bool dropped = DropIfClean(&it, false, true, false);
    VN_CHECK(dropped == true) << file_id_ << " object " << object_no;
    if (object_dropped_cb_) object_dropped_cb_(object_no);
  }
}

void ObjectCacheIO::RewriteBlockUnmutexedPiggybacked(
    int64_t object_no, int32_t block_no, int32_t offset_in_object,
    int64_t write_length, int64_t truncate_to_size, int64_t truncate_epoch,
    int64_t expected_read_commit_id, const osd::TruncateEcOptions* ec_options,
    const char* lock_owner_id) {
  VN_CHECK(write_length <= block_size_)
      << "write_length must be leq than block_size: " << write_length;
  if (is_ec_file_) {
    VN_CHECK(ec_options != nullptr);
    VN_CHECK(truncate_epoch > 0 || ec_options->repair_overwrite())
        << truncate_epoch << " " << rpc::ToShortTextRedacted(*ec_options);
    VN_CHECK(truncate_to_size > 0 && expected_read_commit_id >= 0)
        << truncate_to_size << " " << expected_read_commit_id;
  } else {
    VN_CHECK(ec_options == nullptr);
    VN_CHECK(expected_read_commit_id == 0);
  }
  auto it = cache_.find(object_no);
  if (it != cache_.end()) {
    CachedObject* to_evict = it->second;
    if (is_ec_file_) {
      VN_CHECK(!is_ec_file_ || !to_evict->is_dirty()) << file_id_;
    } else {
      MutexLock object_lock(to_evict->mutex());
      to_evict->WriteBackUnmutexed(&object_lock, false, false, false);
    }
    const bool dropped = DropIfClean(&it, false, true, false);
    VN_CHECK(dropped == true) << file_id_ << " object " << object_no;
    if (object_dropped_cb_) object_dropped_cb_(object_no);
  }
  BufferView block = GetBufferPool()->AllocateView(block_size_);
  int64_t block_version = -1;
  int64_t bytes_read;
  {
    ReadResultCollector collector(block_size_, block.memory());
    bytes_read = ReadDirectlyFromDataService(
        object_no, Range(offset_in_object, block_size_), collector.GetView(),
        expected_read_commit_id, &block_version, IoCallback(), nullptr, 1);
  }
  {
    const int64_t from = std::min(bytes_read, write_length);
    const int64_t to = std::max(bytes_read, write_length);
    if (to > from && from < block_size_) {
      block.FillRange(Range(from, std::min<int64_t>(to, block_size_) - from));
    }
  }
  BufferView new_eof_block_data =
      config_->is_file_encrypted()
          ? GetBufferPool()->AllocateViewWithOperations(
                block_size_,
                CreateEncryptDecryptOperations(
                    object_no, block_no % (object_size_ / block_size_), 0))
          : GetBufferPool()->AllocateView(block_size_);
  new_eof_block_data.CopyIn(Range(0, block_size_), block.memory());
  VN_CHECK(block_version >= 0) << "block_version " << block_version;
  VN_CHECK(!new_eof_block_data.empty());
  osd::WriteEcOptions write_options;
  if (ec_options != nullptr) write_options = ToWriteEcOptions(*ec_options);
  const pbrpc::OSDWriteResponse response = WriteTruncateDirectlyToDataService(
      object_no, static_cast<int32_t>(offset_in_object / block_size_),
      static_cast<int32_t>(write_length), new_eof_block_data, truncate_to_size,
      truncate_epoch, block_version,
      ec_options != nullptr ? &write_options : nullptr, lock_owner_id);
  TruncateInCache(response.size_in_bytes(), response.truncate_epoch());
  file_size_holder_.UpdateFileSizeQuietly(response);
  file_size_holder_.ReportFileSize(response);
}

// --- Freeze, flush and close notice, rebuild reset
// ------------------------------------

void ObjectCacheIO::FreezeFile(int64_t expected_ec_commit_id) {
  ReadMostlyWriterLock io_lock(&io_mutex_);
  MutexLock lock(&cache_mutex_);
  osd::StorageServiceRequest request;
  osd::FreezeFileRequest* freeze = request.mutable_freeze_file_request();
  if (is_ec_file_) freeze->set_expected_ec_commit_id(expected_ec_commit_id);
  osd::StorageServiceResponse response;
  RpcControl control;
  control.SetPriority(config_->priority());
  stub_->freezeFile(&control, &request, &response);
  control.Wait();
  if (response.has_file_size_update()) {
    file_size_holder_.UpdateFileSize(response.file_size_update(), false, false);
    file_size_holder_.ReportFileSize(response.file_size_update());
  } else {
    VN_LOG(kLogWarning) << file_id_
                        << " received no file size update on freeze!";
  }
}

void ObjectCacheIO::Flush() {
  CacheMetrics& metrics = GetCacheMetrics();
  metrics.flush_operations.Increment();
  ReadMostlyWriterLock io_lock(&io_mutex_);
  MutexLock lock(&cache_mutex_);
  const size_t n = cache_.size();
  const bool notify = config_->notify_dataservice_on_close();
  size_t visited = 0;
  for (auto it = cache_.begin(); it != cache_.end();) {
    ++visited;
    const bool notify_close = visited == n && notify;
    CachedObject* object = it->second;
    try {
      bool wrote;
      {
        MutexLock object_lock(object->mutex());
        wrote = object->WriteBackUnmutexed(&object_lock, false,
                                           config_->enable_direct_writebacks(),
                                           notify_close);
      }
      if (visited == n && notify && wrote) close_notice_delivered_.store(true);
      if (wrote) {
        // A busy object stays cached: it is clean now, and dropping it is
        // only a courtesy to the memory budget.
        try {
          DropIfClean(&it, false, false, false);
        } catch (const MutexNotAcquiredException&) {
          ++it;
        }
      } else {
        ++it;
      }
    } catch (const ErrorResponseException& e) {
      if (e.error_type() == pbrpc::FILE_IS_FROZEN ||
          e.error_type() == pbrpc::FILE_IS_NOT_FROZEN) {
        throw;
      }
      // The data stays dirty in the cache: the caller learns of the
      // failure, and a later flush or fsync may still write it.
      VN_LOG(kLogError) << "Error while closing file " << file_id_ << ": "
                        << e.what();
      throw;
    } catch (const VarneloException& e) {
      VN_LOG(kLogError) << "Error while closing file " << file_id_ << ": "
                        << e.what();
      throw;
    }
  }
  if (written_.load() && !close_notice_delivered_.load() && notify) {
    osd::StorageServiceRequest request;
    request.mutable_notify_close_request();
    osd::StorageServiceResponse response;
    RpcControl control;
    control.SetPriority(config_->priority());
    control.SetRetryMode(kRpcRetryModeOnlyRedirect);
    metrics.notify_close_sent.Increment();
    try {
      {
        const bool prepared = prepare_request_cb_();
        CallOnDestruct finish([&] { finish_request_cb_(prepared); });
        stub_->notifyClose(&control, &request, &response);
        control.Wait();
      }
      if (response.has_file_size_update()) {
        file_size_holder_.UpdateAndReportFileSize(response.file_size_update());
      }
      close_notice_delivered_.store(true);
    } catch (const VarneloException&) {
      metrics.notify_close_failed.Increment();
    }
  }
}

void ObjectCacheIO::ResetStripeForRebuild(const std::string& lock_owner_id,
                                          int64_t truncate_epoch) {
  ReadMostlyWriterLock io_lock(&io_mutex_);
  HoldAllObjectsCached();
  CallOnDestruct release([this] { ReleaseAllObjectsCached(); });
  MutexLock lock(&cache_mutex_);
  // A pinned object belongs to a coding row in use (a truncation's end
  // row, a row on its way back): resetting the stripe under it would take
  // away what its user still builds on. Checked before the data service
  // empties the stripe; objects are pinned only under cache_mutex_, so
  // none is pinned after this look.
  for (const auto& [object_no, object] : cache_) {
    if (object->IsPinned()) {
      throw VarneloException(file_id_ +
                             ": cannot reset the stripe for a rebuild while "
                             "object " +
                             std::to_string(object_no) + " is in use");
    }
  }
  osd::StorageServiceRequest request;
  request.set_lock_owner_id(lock_owner_id);
  request.mutable_reset_ec_file_request()->set_truncate_epoch(truncate_epoch);
  osd::StorageServiceResponse response;
  RpcControl control;
  control.SetPriority(config_->priority());
  control.SetRetryMode(kRpcRetryModeOnlyRedirect);
  stub_->resetFileForEcRebuild(&control, &request, &response);
  control.Wait();
  for (auto it = cache_.begin(); it != cache_.end();) {
    VN_CHECK(!it->second->IsPinned())
        << file_id_ << ": Do not reset stripes with pinned objects!";
    DropForce(&it);
  }
  VN_CHECK(cache_.empty());
  pbrpc::OSDWriteResponse empty;
  empty.set_size_in_bytes(0);
  empty.set_truncate_epoch(truncate_epoch);
  file_size_holder_.OverwriteFileSize(empty);
}

}  // namespace varnelo
