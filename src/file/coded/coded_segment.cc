// Copyright the libvarnelo authors.

#include "file/coded/coded_segment.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "base/log.h"
#include "cache/common/cache_configuration.h"
#include "cache/object_cache_io.h"
#include "ec/operations/ec_commit_operation.h"
#include "ec/operations/ec_operation.h"
#include "ec/operations/ec_retry_loop.h"
#include "file/coded/coded_metrics.h"
#include "file/coded/coding_row.h"
#include "io/file_size_updater.h"
#include "tasks/thread_pool_executor.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"
#include "threads/trace_log.h"
#include "time/sleep.h"

namespace varnelo {

namespace {

// How often, and first how far apart (doubling), a commit or read short of
// stripes asks for lost locks again before it goes on without them.
constexpr int32_t kRelockAttempts = 5;
constexpr int64_t kRelockPauseMs = 50;

std::vector<FileStripe*> StripePointers(
    const std::vector<std::unique_ptr<FileStripe>>& stripes) {
  std::vector<FileStripe*> list;
  list.reserve(stripes.size());
  for (const auto& stripe : stripes) list.push_back(stripe.get());
  return list;
}

bool IsBlockLevel(const pbrpc::DistributionSchema& schema) {
  return schema.striping_method() == pbrpc::DistributionSchema::BLOCK_LEVEL;
}

int32_t SegmentNumber(int64_t segment_offset, int64_t segment_max_length) {
  return segment_max_length > 0
             ? static_cast<int32_t>(segment_offset / segment_max_length)
             : 0;
}

int64_t RowsPerSegment(int64_t segment_max_length, int64_t object_size,
                       int32_t data_stripes) {
  const int64_t row_bytes = object_size * std::max(1, data_stripes);
  return row_bytes > 0 ? segment_max_length / row_bytes : 0;
}

[[noreturn]] void ThrowInterrupted(const std::string& file_id) {
  throw PosixErrorException(EINTR, "Operation interrupted " + file_id);
}

// Waits for the stripes' tasks of one per-stripe step.
class StripeTasks {
 public:
  explicit StripeTasks(Executor* executor) : executor_(executor) {}
  ~StripeTasks() { Join(); }
  void Add(const std::string& name, std::function<void()> task) {
    pending_.Increase();
    executor_->Add(name, [this, task = std::move(task)] {
      task();
      pending_.Decrease();
    });
  }
  void Join() { pending_.WaitForNoReferences(); }

 private:
  Executor* const executor_;
  ReferenceCount pending_;
};

}  // namespace

Executor* GetEcStripesThreadPool() {
  static ThreadPoolExecutor* pool = GetStaticThreadPool(
      "ec_stripes", std::max(1, GetCodedMetrics().ec_stripes_threads.Get()));
  return pool;
}

Executor* GetEcStripesAsyncThreadPool() {
  static ThreadPoolExecutor* pool = GetStaticThreadPool(
      "ec_stripes_async",
      std::max(1, GetCodedMetrics().ec_async_stripes_threads.Get()));
  return pool;
}

// ===== Construction ========================================================

CodedSegment::CodedSegment(
    const std::string& lease_owner_prefix,
    const BaseFileFactory& base_file_factory,
    FileSizeUpdater* file_size_updater, const std::string& file_id,
    int64_t segment_offset, int64_t segment_max_length, int64_t object_size,
    int32_t block_size, int32_t replication_factor,
    int64_t max_open_coding_rows, int32_t required_code_stripe_writes,
    const pbrpc::DistributionSchema& schema, bool writeable,
    std::shared_ptr<OpenFileInfo> open_file_info, int32_t ec_version,
    ObjectCallback object_callback, FileSizeRetriever file_size_retriever)
    : BaseSegment(
          base_file_factory, file_id, segment_offset, segment_max_length,
          object_size, block_size, replication_factor, schema, writeable,
          [this](int, int64_t row) { ForEachObjectOfRow(row); },
          PagecacheStoreCallback(),
          [this](osd::StorageServiceRequest* request, int stripe_no) {
            if (request->has_read_request()) PrepareRequest(request, stripe_no);
          }),
      lease_owner_prefix_(lease_owner_prefix),
      segment_max_length_(segment_max_length),
      required_code_stripe_writes_(required_code_stripe_writes),
      stripe_list_(StripePointers(stripes_)),
      ec_state_holder_(file_id, SegmentNumber(segment_offset, segment_max_length),
                       segment_max_length, data_blocks_, coding_blocks_,
                       block_size, object_size, required_code_stripe_writes,
                       RowsPerSegment(segment_max_length, object_size,
                                      data_blocks_),
                       IsBlockLevel(schema), ClampEcVersion(ec_version),
                       open_file_info),
      ec_lease_holder_(&ec_state_holder_, &stripe_list_, data_blocks_, file_id,
                       SegmentNumber(segment_offset, segment_max_length),
                       lease_owner_prefix_, open_file_info),
      row_segment_(this),
      coding_row_manager_(data_blocks_, coding_blocks_, object_size,
                          block_size, max_open_coding_rows, &ec_state_holder_,
                          &row_segment_),
      file_size_updater_(file_size_updater),
      file_size_retriever_(std::move(file_size_retriever)),
      object_callback_(std::move(object_callback)) {
  CheckLayout();
  if (file_size_updater_ != nullptr) {
    file_size_updater_->SetEcVersion(ec_state_holder_.GetEcVersion());
  }
}

CodedSegment::~CodedSegment() {
  VN_CHECK(async_flush_and_commits_in_flight_.value() == 0)
      << " file " << file_id_;
}

void CodedSegment::CheckLayout() const {
  VN_CHECK(segment_max_length_ % (int64_t{data_blocks_} * object_size_) == 0)
      << " segment_max_length_ % (data_blocks_ * object_size) == 0: "
      << segment_max_length_ << " " << data_blocks_ << " " << object_size_;
  VN_CHECK(object_size_ % block_size_ == 0)
      << " object_size % block_size == 0: " << object_size_ << " "
      << block_size_;
  if (IsBlockLevelStriping()) {
    VN_CHECK(block_size_ == chunk_size_)
        << " block_size_ == chunk_size_: " << block_size_ << " " << chunk_size_;
    return;
  }
  VN_CHECK(object_size_ == chunk_size_)
      << " object_size_ == chunk_size_: " << object_size_ << " "
      << chunk_size_;
  VN_THROW_UNLESS(GetCodedMetrics().object_level_ec.Get(),
                  "EC with object level striping is not available yet");
}

void CodedSegment::ForEachObjectOfRow(int64_t row) const {
  if (!object_callback_ || data_blocks_ < 1) return;
  for (int64_t i = 0; i < data_blocks_; ++i) {
    object_callback_(row * data_blocks_ + i);
  }
}

// ===== Accessors ============================================================

int64_t CodedSegment::GetLastCodingRow() const {
  return segment_max_length_ / (int64_t{data_blocks_} * object_size_) - 1;
}

bool CodedSegment::IsBlockLevelStriping() const {
  return IsBlockLevel(distribution_schema_);
}

bool CodedSegment::IsEncrypted() const {
  return GetBaseFile(0)->IsEncrypted();
}

int64_t CodedSegment::GetSegmentDataSize() {
  return GetFileSizeRecord().logical_size_in_bytes();
}

// ===== File sizes ===========================================================

void CodedSegment::InitializeFileSize(int64_t segment_size,
                                      int64_t truncate_epoch, bool,
                                      bool* stripes_wrong, bool* second_flag) {
  TraceScope trace("CodedSegment::InitializeFileSize::begin",
                   "CodedSegment::InitializeFileSize::end");
  MutexLock lock(&mutex_);
  for (auto& stripe : stripes_) {
    pbrpc::OSDWriteResponse response;
    response.set_size_in_bytes(
        stripe->GetStripeSizeForSegmentSize(segment_size));
    response.set_truncate_epoch(truncate_epoch);
    stripe->GetObjectCacheIO()->UpdateFileSizeFromTruncate(response);
  }
  pbrpc::UpdateFileSizeRequest_FileSizeRecord record = GetFileSizeRecord();
  record.set_logical_size_in_bytes(segment_size);
  record.set_truncate_epoch(truncate_epoch);
  PropagateFileSizeRecord(record);
  // The size the file already knows goes back to it: the callback only
  // publishes the record, it does not mark the file modified.
  NotifyFileSizeRecord();
  if (stripes_wrong != nullptr) *stripes_wrong = false;
  if (second_flag != nullptr) *second_flag = false;
}

void CodedSegment::InitializeAsEmpty() {
  std::vector<StripeState> states(stripes_.size());
  for (StripeState& state : states) {
    state.health = StripeHealth::UNUSED;
    state.ec_state.set_commit_id(0);
    state.ec_state.set_dirty(false);
  }
  ec_state_holder_.Update(std::move(states));
  for (auto& stripe : stripes_) {
    stripe->GetObjectCacheIO()->InitializeEmptyFileSize();
  }
}

void CodedSegment::InitializeNewSegment() { InitializeAsEmpty(); }

void CodedSegment::UpdateCurrentFileSizeFromStorage() {}

void CodedSegment::SetFileHasJustBeenCreated() {
  InitializeAsEmpty();
  BaseSegment::SetFileHasJustBeenCreated();
}

void CodedSegment::PropagateFileSizeRecord(
    const pbrpc::UpdateFileSizeRequest_FileSizeRecord& record) {
  if (!MaybeUpdateFileSizeRecord(record)) return;
  for (auto& stripe : stripes_) {
    pbrpc::OSDWriteResponse response;
    response.set_size_in_bytes(
        stripe->GetStripeSizeForSegmentSize(record.logical_size_in_bytes()));
    response.set_truncate_epoch(record.truncate_epoch());
    stripe->GetObjectCacheIO()->UpdateFileSizeFromTruncate(response);
  }
}

pbrpc::UpdateFileSizeRequest_FileSizeRecord CodedSegment::GetLatestFileSize() {
  VN_CHECK(file_size_retriever_) << " file_size_retriever_";
  pbrpc::OSDWriteResponse response;
  try {
    file_size_retriever_(&response);
  } catch (const PosixErrorException& e) {
    GetCodedMetrics().error_on_getfile_size.Increment();
    VN_LOG(kLogError) << "Cannot retrieve file size of " << file_id_
                      << " from metadata service: " << e.what();
    throw;
  } catch (const VarneloException& e) {
    throw PosixErrorException(EAGAIN, "Cannot get file size of " + file_id_ +
                                          " due to transient error: " +
                                          e.what());
  }
  const int64_t segment_end = segment_start_offset_ + segment_max_length_;
  const int64_t size = std::max<int64_t>(
      0, std::min(response.size_in_bytes(), segment_end) -
             segment_start_offset_);
  pbrpc::UpdateFileSizeRequest_FileSizeRecord fetched;
  fetched.set_logical_size_in_bytes(size);
  fetched.set_truncate_epoch(response.truncate_epoch());
  pbrpc::UpdateFileSizeRequest_FileSizeRecord own = GetFileSizeRecord();
  if (CompareFileSizeRecords(&fetched, &own) <= 0) return own;
  if (fetched.allocated_size_record_size() == 0) {
    *fetched.mutable_allocated_size_record() = own.allocated_size_record();
  }
  return fetched;
}

void CodedSegment::ApplyFileSizeUpdates(const StripeSizes& file_size_updates) {
  VN_CHECK(file_size_updates.size() == stripes_.size())
      << " file_size_updates.size() == stripes_.size()";
  VN_CHECK(ec_state_holder_.IsInitialized())
      << " ec_state_holder_.IsInitialized()";
  const int num_stripes = static_cast<int>(stripes_.size());
  auto as_record = [this](int stripe, const pbrpc::OSDWriteResponse& update) {
    pbrpc::UpdateFileSizeRequest_FileSizeRecord record;
    // Only a data stripe's size says something about the segment's.
    if (!stripes_[stripe]->is_coding_stripe()) {
      record.set_logical_size_in_bytes(
          stripes_[stripe]->GetSegmentSize(update.size_in_bytes()));
    }
    record.set_truncate_epoch(update.truncate_epoch());
    if (update.has_allocated_size_in_bytes()) {
      pbrpc::AllocatedSizeRecord* entry = record.add_allocated_size_record();
      entry->set_device_class(
          static_cast<decltype(entry->device_class())>(
              static_cast<int>(update.device_class())));
      entry->set_allocated_size_in_bytes(update.allocated_size_in_bytes());
    }
    return record;
  };
  for (int i = 0; i < num_stripes; ++i) {
    if (file_size_updates[i].has_value() &&
        ec_state_holder_.IsStripeHealthyOrUnused(i)) {
      AbsorbStripeAllocatedBytesLocked(i, as_record(i, *file_size_updates[i]));
    }
  }

  if (ec_state_holder_.CountHealthyOrUninitializedStripes() != num_stripes) {
    // Stripes that lag behind cannot vote; the metadata service knows the
    // size, once per lease.
    const uint64_t lease = ec_lease_holder_.GetCurrentLease();
    if (size_fetched_for_lease_ == 0 || size_fetched_for_lease_ != lease) {
      size_fetched_for_lease_ = lease;
      const pbrpc::UpdateFileSizeRequest_FileSizeRecord latest = GetLatestFileSize();
      if (!IsTruncateAheadOfStripes(file_size_updates, latest.truncate_epoch())) {
        PropagateFileSizeRecord(latest);
      }
    }
    NotifyFileSizeRecord();
    return;
  }

  // The HEALTHY stripes that answered vote: the newest truncate epoch, and
  // the largest size a data stripe implies (parity stripes carry no size of
  // their own).
  int64_t epoch = 0;
  int64_t size = 0;
  std::vector<int> voters;
  for (const int i : ec_state_holder_.GetCurrentHealthyStripes()) {
    if (!file_size_updates[i].has_value()) continue;
    voters.push_back(i);
    epoch = std::max(epoch, file_size_updates[i]->truncate_epoch());
  }
  for (const int i : voters) {
    const pbrpc::OSDWriteResponse& update = *file_size_updates[i];
    if (update.truncate_epoch() != epoch) {
      VN_LOG(kLogError) << "Stripe " << i << " of file " << file_id_
                        << " has outdated truncate epoch "
                        << update.truncate_epoch() << " (expected: " << epoch
                        << "). "
                        << "Marked as empty and outdated. Scrub/Catchup "
                           "required.";
      ec_state_holder_.ResetStripeToOutdated(i);
      continue;
    }
    if (i < data_blocks_) {
      size = std::max(size, stripes_[i]->GetSegmentSize(update.size_in_bytes()));
    }
    stripes_[i]->GetObjectCacheIO()->UpdateFileSizeFromTruncate(update);
    AbsorbStripeAllocatedBytesLocked(i, as_record(i, update));
  }
  const std::vector<int> healthy = ec_state_holder_.GetCurrentHealthyStripes();
  for (int i = 0; i < num_stripes; ++i) {
    if (std::find(healthy.begin(), healthy.end(), i) == healthy.end()) {
      stripes_[i]->GetObjectCacheIO()->InitializeEmptyFileSize();
    }
  }
  pbrpc::UpdateFileSizeRequest_FileSizeRecord record = GetFileSizeRecord();
  record.set_logical_size_in_bytes(size);
  record.set_truncate_epoch(epoch);
  PropagateFileSizeRecord(record);
  NotifyFileSizeRecord();
}

bool CodedSegment::IsTruncateAheadOfStripes(const StripeSizes& sizes,
                                            int64_t epoch) {
  // The metadata service hands out a truncate's epoch and size before the
  // stripes are cut. Until they are, the stripes still hold what the older
  // record describes: the end row's parity rewrite reconstructs from those
  // bytes, which a stripe cache told of the new end no longer reads.
  bool answered = false;
  for (const int i : ec_state_holder_.GetCurrentHealthyStripes()) {
    if (!sizes[i].has_value()) continue;
    answered = true;
    if (sizes[i]->truncate_epoch() >= epoch) return false;
  }
  return answered;
}

std::vector<int> CodedSegment::GetIncompleteStripes(int64_t segment_size) {
  std::vector<int> incomplete;
  for (int i = 0; i < static_cast<int>(stripes_.size()); ++i) {
    if (!ec_state_holder_.IsStripeUpToDate(i)) continue;
    if (!ec_state_holder_.ShouldRegenerateTruncateZero(i)) continue;
    const int64_t stripe_size =
        stripes_[i]->GetStripeSizeForSegmentSize(segment_size);
    const int64_t objects = (stripe_size + object_size_ - 1) / object_size_;
    const bool ids_differ =
        ec_state_holder_.GetNumObjectCommitIdsForStripe(i) != objects;
    const bool size_differs =
        stripes_[i]->GetObjectCacheIO()->GetCurrentLocalFileSize()
            .logical_size_in_bytes() != stripe_size;
    if (ids_differ || size_differs) incomplete.push_back(i);
  }
  return incomplete;
}

void CodedSegment::ValidateFileSize() {
  try {
    EcLeaseReference reference = EnsureRepairableLocked();
    if (ec_state_holder_.CountHealthyOrUninitializedStripes() !=
        static_cast<int32_t>(stripes_.size())) {
      VN_LOG(kLogInfo) << "Cannot validate file size for " << file_id_
                       << " because not all stripes are healthy and "
                          "available: "
                       << ec_state_holder_.ShortDebugStringLocked();
    }
    if (file_size_sink_ != nullptr) {
      file_size_sink_->HandleNewFileSizeRecord(GetFileSizeRecord());
    }
  } catch (const EcErrorException& e) {
    if (e.ec_error() != EcErrorException::LEASE_LOCKED) throw;
  }
}

bool CodedSegment::MarkDirty() {
  if (ec_file_restored_.load()) return true;
  return BaseSegment::MarkDirty();
}

// ===== Access preparation ===================================================

EcLeaseReference CodedSegment::EnsureWriteable() {
  TraceScope trace("CodedSegment::EnsureWriteable");
  EcLeaseReference reference;
  EcGenericOperation operation(file_id_, "Prepare for write",
                               [this, &reference] {
                                 mutex_.AssertHeld();
                                 return EnsureAvailableDevices(&reference);
                               });
  EcRetryLoop(file_id_).Run(operation);
  return reference;
}

EcLeaseReference CodedSegment::EnsureWriteableLocked() {
  MutexLock lock(&mutex_);
  return EnsureWriteable();
}

bool CodedSegment::EnsureAvailableDevices(EcLeaseReference* out) {
  StripeSizes sizes(stripes_.size());
  // Before the writes that need them, and before a lease with such
  // stripes is given back: while a writer keeps its reference it would
  // not be, and giving it back first flushes what they are needed for.
  CatchUpRelockedStripesUnmutexed();
  // Every write passes here: the lease holder's own test comes first.
  if (ec_lease_holder_.HoldsLeaseWithLostLocks()) {
    GiveBackLeaseWithLostLocksUnmutexed();
  }
  std::pair<EcLeaseReference, bool> acquired =
      ec_lease_holder_.AcquireLease(true, &sizes);
  EcLeaseReference reference = std::move(acquired.first);
  const bool fresh = acquired.second;
  // A commit or write-back found the stripes holding other objects than
  // the state says: they are repaired as after taking the lease, from
  // their state read anew (a fresh lease has just read it).
  // A restore must not run over rows that hold unwritten data: their
  // repair waits until a flush has written them back.
  const bool stale =
      !coding_row_manager_.HasDirtyRows() && state_stale_.exchange(false);
  auto give_back = [this, &reference, stale] {
    if (stale) state_stale_.store(true);
    { EcLeaseReference drop(std::move(reference)); }
    ec_lease_holder_.ReleaseLease();
  };
  if (fresh || stale) {
    try {
      if (stale && !fresh) {
        std::vector<int> flags;
        RetrieveFileSizeAndEcStateFromStorage(&sizes, &flags);
      }
      if (stale) ForgetSilentStripesUnmutexed(sizes);
      // Whoever held the lease before may have changed rows this client
      // has cached; restore, catch-up and the writes to come must not
      // build on those copies.
      DiscardRowsChangedElsewhere();
      if (GetCodedMetrics().enable_fix_graceful_closed_on_open.Get()) {
        RecommitUngracefullyClosedStripes();
      }
      // Not only the first lease: stripes whose locks were lost under an
      // earlier one (a data service restarted, a device was away) come
      // back outdated, and nothing else brings them up to the segment's
      // commit before the writes that need them.
      const bool lagging = fresh && (ec_state_holder_.NeedsRestore() ||
                                     ec_state_holder_.NeedsCatchUp());
      if (!lease_acquired_.load() || stale || lagging) {
        if (!RepairStripesUnmutexed(sizes)) {
          give_back();
          return false;
        }
        if (!lease_acquired_.load()) MaybeDoConsistencyCheckOnFirstAccess();
      }
    } catch (const VarneloException& e) {
      VN_LOG(kLogError) << "Error when preparing write for " << file_id_
                        << ": " << e.what() << ". Releasing lease";
      give_back();
      throw;
    }
  } else {
    DiscardRowsChangedElsewhere();
  }
  if (ec_state_holder_.CanWrite()) {
    if (fresh) coding_row_manager_.StartPeriodicEncodeAndWriteback();
    lease_acquired_.store(true);
    *out = std::move(reference);
    return true;
  }
  give_back();
  ec_state_holder_.CheckErroneousStripes(true);
  VN_LOG(kLogInfo) << file_id_ << " is currently blocked waiting for "
                   << "available devices "
                   << ec_state_holder_.ShortDebugStringLocked();
  return false;
}

void CodedSegment::GiveBackLeaseWithLostLocksUnmutexed() {
  // Rows that hold unwritten data, or write-backs not committed yet, are
  // flushed under the lease that still stands: giving it back over them
  // would let another writer in before they are written. Waiting for a
  // moment without them instead never comes under a steady stream of
  // cached writes, and the writer went on without the stripe until a
  // second outage stopped the segment.
  if (coding_row_manager_.HasDirtyRows() || ec_state_holder_.NeedsCommit()) {
    EcLeaseReference reference;
    try {
      reference = ec_lease_holder_.GetLeaseReference();
    } catch (const VarneloException&) {
      // Too few locks left: the lease is void already and the negotiation
      // that follows takes a new one over the rows, as after any loss.
      return;
    }
    TruncateCommitGate gate(this);
    FlushAndCommitAsGateOwner();
  }
  ec_lease_holder_.ReleaseLeaseWithLostLocks();
}

bool CodedSegment::RepairStripesUnmutexed(const StripeSizes& sizes) {
  StripeSizes written_back;
  const StripeSizes* current = &sizes;
  if (ec_state_holder_.NeedsRestore()) {
    try {
      if (coding_row_manager_.HasDirtyRows()) {
        written_back.resize(stripes_.size());
        WriteBackRowsBeforeRestoreUnmutexed(&written_back);
        current = &written_back;
      }
      if (ec_state_holder_.NeedsRestore()) {
        RestoreUnmutexed(*current);
        restores_put_off_for_stale_rows_.store(0);
        VN_LOG(kLogInfo) << file_id_ << " retored successfully "
                         << ec_state_holder_.ShortDebugStringLocked();
        return true;
      }
    } catch (const EcErrorException& e) {
      if (e.posix_errno() != EAGAIN) throw;
      VN_LOG(kLogInfo) << "Restore failed with temporary error, retrying: "
                       << e.what();
      return false;
    }
  }
  restores_put_off_for_stale_rows_.store(0);
  ApplyFileSizeUpdates(*current);
  if (ec_state_holder_.NeedsCatchUp() && ec_state_holder_.CanRead()) {
    try {
      CatchUpUnmutexed({}, false);
    } catch (const VarneloException& e) {
      // Stripes that do not code the same data stay so however long the
      // caller waits for devices: the error is the caller's to see.
      const auto* ec_error = dynamic_cast<const EcErrorException*>(&e);
      if (ec_error != nullptr &&
          ec_error->ec_error() ==
              EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT) {
        throw;
      }
      VN_LOG(kLogWarning) << "EnsureAvailableDevices failed to CatchUp on "
                          << "file " << file_id_ << ": " << e.what();
    }
  }
  return true;
}

void CodedSegment::WriteBackRowsBeforeRestoreUnmutexed(StripeSizes* sizes) {
  // A restore rebuilds a row from the cache it loads the stripes into and
  // writes it back under the commit id the other stripes store. A row that
  // holds this client's unwritten data (its lease was lost over it, and a
  // new one found stripes to restore) would be rebuilt from bytes that no
  // stripe stores, and a crash before its write-back would leave parity
  // that does not code the stored data. Written back first, the row is
  // what the stripes store; the restore then works on their state read
  // again. No commit: the restore commits what it restored.
  const int64_t stale_before = stale_state_writebacks_.load();
  try {
    std::optional<TruncateCommitGate> gate;
    if (!OwnsCommitGate()) gate.emplace(this);
    coding_row_manager_.WaitForAllRowsReleased();
    coding_row_manager_.SyncEncodeAll();
  } catch (const PosixErrorException& e) {
    if (e.posix_errno() == EINTR) throw;
    // A write-back needs stripes that only the restore brings back (one
    // that missed the earlier write-back, with no parity to spare). The
    // stripes it did write hold the cache's content, from which the
    // restore rebuilds the others.
    VN_LOG(kLogWarning) << "Cannot write back the rows of " << file_id_
                        << " before its restore: " << e.what() << " "
                        << ec_state_holder_.ShortDebugStringLocked();
    // Rebuilt from stripes that took only part of such a write-back, the
    // row would code neither what they stored nor what this client holds.
    WriteRowsWholeToStripesBehindUnmutexed();
  }
  std::vector<int> flags;
  RetrieveFileSizeAndEcStateFromStorage(sizes, &flags);
  // The rows went out against objects the stripes no longer hold, so
  // none of them reached the stripes that needed them. The restore would
  // load its rows beside them into a table they may fill, waiting for
  // write-backs that only the next pass can make: one that failed the
  // writer with EIO over rows it still held. The next pass writes them
  // back against the state just read, then restores.
  if (coding_row_manager_.HasDirtyRows() &&
      stale_state_writebacks_.load() != stale_before &&
      restores_put_off_for_stale_rows_.fetch_add(1) < kPassesWhileStripesAway) {
    VN_LOG(kLogWarning) << "Restore of " << file_id_ << " waits for a pass "
                        << "that writes back its rows against the state read "
                        << "again " << ec_state_holder_.ShortDebugStringLocked();
    throw EcErrorException(EAGAIN,
                           EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY,
                           "Cannot restore " + file_id_ +
                               " before its rows are written back against "
                               "the stripes' state read again.");
  }
}

void CodedSegment::RelearnStripeStateUnmutexed() {
  state_stale_.store(false);
  StripeSizes sizes(stripes_.size());
  std::vector<int> flags;
  RetrieveFileSizeAndEcStateFromStorage(
      &sizes, &flags, GetRelockedStripesTooManyToCatchUpUnmutexed());
  ForgetSilentStripesUnmutexed(sizes);
  DiscardRowsChangedElsewhere();
  // A stripe that a request of the repair finds damaged or gone is marked
  // so, or turns unusable under it; those unusable already are what a
  // restore brings back from the others.
  const std::vector<bool> unusable = UnusableStripes();
  const int64_t found_bad = ec_state_holder_.CountStripesFoundBad();
  if (!RepairStripesUnmutexed(sizes)) {
    int32_t lost = 0;
    bool found_gone = ec_state_holder_.CountStripesFoundBad() != found_bad;
    const std::vector<bool> now = UnusableStripes();
    for (size_t i = 0; i < now.size(); ++i) {
      if (ec_state_holder_.IsStripeLost(static_cast<int>(i))) ++lost;
      if (now[i] && !unusable[i]) found_gone = true;
    }
    stripes_gone_after_failed_repair_.store(
        found_gone ? CountStripesGoneForGood() : lost);
    state_stale_.store(true);
    throw EcErrorException(EAGAIN,
                           EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE,
                           "Cannot repair " + file_id_ +
                               " as too many stripes are unavailable.");
  }
}

std::vector<bool> CodedSegment::UnusableStripes() {
  std::vector<bool> unusable(stripes_.size());
  for (size_t i = 0; i < unusable.size(); ++i) {
    const int stripe = static_cast<int>(i);
    unusable[i] = ec_state_holder_.IsStripeOutdated(stripe) ||
                  ec_state_holder_.IsStripeLost(stripe);
  }
  return unusable;
}

void CodedSegment::RereadStripeStateUnmutexed() {
  StripeSizes sizes(stripes_.size());
  std::vector<int> flags;
  // The rows written back whole after this read load from the stripes
  // that count: locked again behind on rows of their own, too many of them
  // left too few to load from.
  RetrieveFileSizeAndEcStateFromStorage(
      &sizes, &flags, GetRelockedStripesTooManyToCatchUpUnmutexed());
  ForgetSilentStripesUnmutexed(sizes);
  state_stale_.store(true);
  WriteRowsWholeToStripesBehindUnmutexed();
}

void CodedSegment::ForgetSilentStripesUnmutexed(const StripeSizes& sizes) {
  // The services went back since this state was recorded: a stripe that
  // does not answer now may have lost write-backs the record says it
  // holds, and counted with the record it would let a restore or commit
  // seal them (and a sync vouch for them).
  std::vector<int> silent;
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (!sizes[i].has_value()) silent.push_back(static_cast<int>(i));
  }
  ec_state_holder_.ForgetSilentStripes(silent);
}

void CodedSegment::RereadStripeStateLocked() {
  EcLeaseReference reference = ec_lease_holder_.GetOrAcquireLease();
  MutexLock lock(&mutex_);
  RereadStripeStateUnmutexed();
}

void CodedSegment::RetryAfterStaleState(const std::function<void()>& flush,
                                        const std::function<void()>& relearn,
                                        const std::function<void()>& reread,
                                        const std::function<bool()>& catch_up) {
  try {
    flush();
    return;
  } catch (const PosixErrorException& e) {
    if (!state_stale_.load()) {
      // A stripe locked again behind the others fails every commit that
      // needs it for as long as this lease stands.
      if (ec_lease_holder_.GetRelockedStripesThatLag().empty() &&
          GetOutdatedStripesWritesNeed().empty()) {
        throw;
      }
      if (catch_up()) {
        VN_LOG(kLogInfo) << "Flush of " << file_id_ << " failed (" << e.what()
                         << ") before stripes locked again or outdated were "
                         << "caught up; flushing again "
                         << ec_state_holder_.ShortDebugStringLocked();
        try {
          flush();
          return;
        } catch (const PosixErrorException& again) {
          // The stripes caught up made the commit possible, and it found
          // objects other than recorded (a restart dropped write-backs
          // the state still counts): that is read again below as well.
          if (again.posix_errno() == EINTR || !state_stale_.load()) throw;
          VN_LOG(kLogWarning) << "Flush of " << file_id_ << " after the "
                              << "catch-up found the stripes' state stale ("
                              << again.what() << ")";
        }
      } else if (!state_stale_.load() && !SilentStripesHoldUpTheFlush()) {
        // A catch-up that found rows only a restore brings back marked
        // the state stale: it is read again and restored below. So is one
        // that could not read stripes that did not answer (a restart reset
        // their connections): the restore below waits for them.
        throw;
      }
    }
    VN_LOG(kLogWarning) << "Flush of " << file_id_
                        << " found the stripes' state stale (" << e.what()
                        << "); reading it again "
                        << ec_state_holder_.ShortDebugStringLocked();
  }
  // The rows' write-backs named objects that the stripes lost; against
  // the objects they really hold, each such row is written back whole
  // from this client's copy before anything is restored.
  // The failure after the last read, thrown when reading once more cannot
  // help.
  std::exception_ptr last;
  // Bounds the waits of a read once more, and of the restore that follows
  // it: its rows may need stripes that only a new lease brings back, and
  // none comes while this flush holds the lease.
  std::optional<ScopedEcRetryBudget> budget;
  for (int32_t reads = 1; coding_row_manager_.HasDirtyRows(); ++reads) {
    if (reads > 1) {
      budget.emplace(kStaleStateReadAttempts);
      // What the last read found was not what the stripes hold by the
      // time the rows went out: a stripe that did not answer it kept the
      // record of write-backs the restart dropped, or lost its lock
      // after it. The locks are asked again and the state read again.
      ec_lease_holder_.RelockLostStripes();
    }
    reread();
    // Stripes locked again behind, read again row by row, may still lag
    // on rows that k others hold, and the rows written back whole need
    // them.
    catch_up();
    // The rows went out whole with the read: whatever still lags is the
    // restore's to bring back, from the state as it reads it then.
    // Failing for too few current stripes instead reported EIO over rows
    // that every stripe held by then (stripes outdated before a restart
    // took their locks come back outdated under the lease taken anew).
    if (!coding_row_manager_.HasDirtyRows()) break;
    // Too few current stripes to load the rows from: only a new lease
    // brings the others back, and a row loaded now would wait for it for
    // good. The flush fails as after the first read.
    if (reads > 1 && !ec_state_holder_.CanRead()) std::rethrow_exception(last);
    try {
      flush();
      return;
    } catch (const PosixErrorException& e) {
      if (!state_stale_.load()) throw;
      if (!coding_row_manager_.HasDirtyRows()) break;
      if (e.posix_errno() == EINTR || reads >= kStaleStateReads) throw;
      last = std::current_exception();
      VN_LOG(kLogWarning) << "Flush of " << file_id_
                          << " failed again after reading the stripes' state ("
                          << e.what() << "); its rows still hold unwritten "
                          << "data, reading the state once more "
                          << ec_state_holder_.ShortDebugStringLocked();
    }
  }
  RelearnWhileStripesAway(relearn);
  budget.reset();
  flush();
}

void CodedSegment::RelearnWhileStripesAway(
    const std::function<void()>& relearn) {
  int32_t passes_while_away = 0;
  EcGenericOperation operation(file_id_, "Restore for flush", [&] {
    try {
      relearn();
      // A stripe whose connection a restart reset refuses requests for a
      // moment. Read without it, the state may take a commit that reached
      // one stripe alone for the segment's, and the stripes that missed it
      // for outdated: the flush would fail with EIO over stripes that
      // only did not answer. Read once more after the pause instead; when
      // the passes run out the flush fails as before.
      if (!SilentStripesHoldUpTheFlush() ||
          !MayWaitForStripesAway(&passes_while_away)) {
        return true;
      }
      VN_LOG(kLogWarning) << "Flush of " << file_id_ << " waits for stripes "
                          << "that did not answer the read of its state "
                          << ec_state_holder_.ShortDebugStringLocked();
      state_stale_.store(true);
      return false;
    } catch (const EcErrorException& e) {
      // The restore needs stripes that are away for the moment (a device
      // that refused one read, a service not back yet): worth the same
      // few pauses as a read gives them, before the flush is told they
      // are gone.
      RethrowUnlessRestoreMayWait(e, "Flush", &passes_while_away);
      return false;
    }
  });
  EcRetryLoop(file_id_).Run(operation);
}

bool CodedSegment::SilentStripesHoldUpTheFlush() {
  if (ec_state_holder_.CountUnknownStripes() == 0) return false;
  if (!ec_state_holder_.NeedsCommit() &&
      !coding_row_manager_.HasCodingRows()) {
    return false;
  }
  return ec_state_holder_.CountHealthyOrUninitializedStripes() <
         data_blocks_ + required_code_stripe_writes_;
}

void CodedSegment::RethrowUnlessRestoreMayWait(const EcErrorException& e,
                                               const char* what,
                                               int32_t* passes) {
  if (e.posix_errno() != EAGAIN || !MayWaitForStripesAwayAfterRestore(passes)) {
    throw;
  }
  VN_LOG(kLogWarning) << what << " of " << file_id_
                      << " waits for stripes to restore its rows: " << e.what()
                      << " " << ec_state_holder_.ShortDebugStringLocked();
}

void CodedSegment::PrepareRequest(osd::StorageServiceRequest* request,
                                  int stripe_no) {
  if (!request->has_read_request()) return;
  VN_CHECK(ec_state_holder_.IsInitialized()) << " file " << file_id_;
  osd::ReadRequest* read = request->mutable_read_request();
  read->mutable_read_ec_options()->set_expected_object_commit_id(
      ec_state_holder_.GetObjectCommitId(stripe_no, read->object_number()));
}

// ===== Writing ==============================================================

bool CodedSegment::IsDirectOrSyncWrite(bool sync, bool direct) const {
  const CacheConfiguration* config =
      GetObjectCacheIO(0)->GetCacheConfiguration();
  return config->EffectiveDirectIo(direct) || config->EffectiveSyncWrites(sync);
}

void CodedSegment::Write(int64_t object_no, Range range, const char* data,
                         bool sync, bool direct, IoCallback io_callback,
                         bool deallocate,
                         std::optional<int64_t> expected_truncate_epoch,
                         AccessPattern pattern) {
  TraceScope trace("CodedSegment::Write::begin", "CodedSegment::Write::end");
  if (range.size() == 0) {
    if (io_callback) io_callback(0);
    return;
  }
  VN_CHECK(object_no >= 0) << " object_no >= 0: " << object_no;
  VN_CHECK(Range(0, object_size_).contains(range))
      << " Range(0, object_size_).contains(range): Range{" << range.Begin()
      << "," << range.size() << "} " << object_size_;
  if (deallocate) {
    throw ErrorResponseException(pbrpc::NOT_IMPLEMENTED,
                                 "Calling deallocate on " + file_id_ +
                                     " which is not supported for EC files");
  }
  const int64_t max = object_size_ * object_no + range.End();
  VN_CHECK(max <= segment_max_length_)
      << "Writing out of segment bounds!"
      << "object_no: " << object_no << " max: " << max;

  const bool direct_or_sync = IsDirectOrSyncWrite(sync, direct);
  EcLeaseReference reference;
  {
    MutexLock lock(&mutex_);
    reference = EnsureWriteable();
  }
  const std::string owner_id = ec_lease_holder_.GetLeaseOwnerId();
  WriteIntoRow(object_no, range, data, direct_or_sync, pattern,
               expected_truncate_epoch, owner_id);
  if (io_callback) io_callback(range.size());
}

void CodedSegment::WriteIntoRow(int64_t object_no, Range range,
                                const char* data, bool direct_or_sync,
                                AccessPattern pattern,
                                std::optional<int64_t> expected_truncate_epoch,
                                const std::string& owner_id) {
  CodedMetrics& metrics = GetCodedMetrics();
  const int64_t k = data_blocks_;
  const int64_t row = object_no / k;
  const int64_t row_offset =
      (object_size_ * object_no + range.Begin()) % (object_size_ * k);
  if (IsCurrentOperationInterrupted()) ThrowInterrupted(file_id_);
  // A commit of an earlier write may have taken the lease anew.
  DiscardRowsChangedElsewhere();
  // The whole write lies in one coding row (one segment object): it takes
  // the row once and puts every chunk into it under that one lock, so that
  // the block rows it needs are loaded in one go and a direct write is
  // written back and committed once, not once per chunk.
  CodingRowHolder holder;
  for (int32_t restores = 0;; ++restores) {
    // A row written back since the last commit is committed before it is
    // written again, and that commit meets what a restart of the data
    // services did to the stripes as much as any other.
    RetryAfterStaleState(
        [&] {
          MutexLock lock(coding_row_manager_.read_references_mutex());
          holder = coding_row_manager_.GetOrCreateLockedCodingRowUnmutexed(
              &lock, row, false, direct_or_sync, pattern,
              expected_truncate_epoch, owner_id);
        },
        [this] { EnsureWriteableLocked(); },
        [this] { RereadStripeStateLocked(); },
        [this] { return CatchUpStripesForFlushLocked(); });
    if (!direct_or_sync) holder.MarkForReleaseAsDirty();
    try {
      holder->PrepareBlockRowsForWrite(GetSegmentDataSize(),
                                       Range(row_offset, range.size()));
      break;
    } catch (const RowToRestoreException& e) {
      // The restore takes the row itself (and writes back the rows that
      // hold unwritten data first), so the row goes back before it.
      holder.Release();
      if (restores >= kRestoresForOneWrite || !RestoreRowsToDecode()) throw;
      VN_LOG(kLogWarning) << "Write into row " << row << " of " << file_id_
                          << " waits for the row's restore: " << e.what();
    }
  }
  int64_t done = 0;
  while (done < range.size()) {
    int stripe = 0;
    Range op;
    CalculateOperationParameters(object_no, range, done, &stripe, &op, k);
    VN_CHECK(op.size() <= chunk_size_)
        << " write_op.size() <= chunk_size_: " << op.size() << " "
        << chunk_size_;
    GetObjectCacheIO(stripe)->Write(row, op, data + done, false, false,
                                    IoCallback(), false,
                                    expected_truncate_epoch, pattern);
    const int32_t first = static_cast<int32_t>(op.Begin() / block_size_);
    const int32_t last = static_cast<int32_t>(op.End() / block_size_) -
                         (op.End() % block_size_ == 0 ? 1 : 0);
    if (IsBlockLevelStriping()) {
      VN_CHECK(first == last)
          << " first_dirty_row == last_dirty_row "
          << "Your EC configuration may be wrong, please check and "
             "contact the support."
          << " object_size " << object_size_ << " data_blocks "
          << data_blocks_ << " chunk_size " << chunk_size_ << " block_size "
          << block_size_ << " requested range " << range.Begin() << ","
          << range.size() << " object_no " << object_no << " start_offset "
          << segment_start_offset_ << " calculated write op " << op.Begin()
          << "," << op.size();
    }
    holder->MarkWritten(stripe, first, last, op.End() % block_size_ == 0);
    done += op.size();
  }
  if (direct_or_sync) {
    metrics.direct_or_sync_ec_writes.Increment();
    RetryAfterStaleState([&] { FlushAndCommit(false, false, &holder); },
                         [this] { EnsureWriteableLocked(); },
                         [this] { RereadStripeStateLocked(); },
                         [this] { return CatchUpStripesForFlushLocked(); });
  } else if (synced_.load()) {
    metrics.direct_or_sync_ec_writes.Increment();
  }
  holder.Release();
}

int64_t CodedSegment::ReadDirtyAndDiscard(int64_t, Range, ReadResultView*,
                                          BlockMarkerView*) {
  throw VarneloException("EC underlays not implemented yet");
}

Range CodedSegment::AlignRangeToBlocks(int64_t, int64_t) {
  return Range(0, segment_max_length_);
}

// ===== Commit ===============================================================

bool CodedSegment::AskForLostLocksAgainWhile(
    const std::function<bool()>& short_of_stripes) {
  // A stripe outdated only because a restarted data service forgot its
  // lock counts again once locked again, and nothing else asks for it
  // while the lease stands: ask a few times, a little apart (the service
  // may not answer yet).
  int64_t pause_ms = kRelockPauseMs;
  int32_t attempt = 0;
  for (; attempt < kRelockAttempts && short_of_stripes() &&
         ec_lease_holder_.HasLostLocksToAskAgain();
       ++attempt) {
    if (attempt > 0) {
      SleepForMilliseconds(pause_ms);
      pause_ms *= 2;
    }
    ec_lease_holder_.RelockLostStripes();
  }
  return attempt > 0;
}

void CodedSegment::ThrowUnlessEnoughStripesToCommit() {
  const int32_t required = data_blocks_ + required_code_stripe_writes_;
  const auto short_of_stripes = [this, required] {
    return ec_state_holder_.CountHealthyOrUninitializedStripes() < required;
  };
  const bool asked = AskForLostLocksAgainWhile(short_of_stripes);
  if (!short_of_stripes()) return;
  // Stripes it locked again that show something else than recorded may
  // have lost write-backs in the restart: only the state read again
  // tells, and the sync must learn of such a loss.
  if (asked && !ec_lease_holder_.GetRelockedStripesThatLag().empty()) {
    ThrowStaleState("commit");
  }
  throw EcErrorException(EIO, EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY,
                         "Cannot commit " + file_id_ +
                             " as too many stripes are outdated.");
}

void CodedSegment::CommitEcStateUnmutexed(bool repair_overwrite,
                                          bool all_objects_restored) {
  // The commit id is chosen from what the stripes took: a background
  // write-back must not move it in the meantime.
  BackgroundWritebackGate::Closed closed(&background_writebacks_);
  ThrowUnlessEnoughStripesToCommit();
  const int32_t required = data_blocks_ + required_code_stripe_writes_;
  std::set<int> all;
  for (int i = 0; i < static_cast<int>(stripes_.size()); ++i) all.insert(i);
  RunCommitOperation(all, ec_state_holder_.GetMaxWrittenCommitId(), required,
                     repair_overwrite, all_objects_restored);
}

void CodedSegment::CommitEcState() {
  TraceScope trace("CodedSegment::CommitEcState");
  {
    MutexLock commit_lock(&commit_mutex_);
    while (commit_in_progress_) commit_cond_.Wait(&commit_lock);
    commit_in_progress_ = true;
  }
  struct Open {
    CodedSegment* segment;
    ~Open() {
      MutexLock commit_lock(&segment->commit_mutex_);
      segment->commit_in_progress_ = false;
      segment->commit_cond_.NotifyAll();
    }
  } open{this};
  EcLeaseReference reference = ec_lease_holder_.GetOrAcquireLease();
  CommitEcStateUnmutexed(false, false);
  ReportEcStateToFileSizeUpdater();
}

void CodedSegment::RunCommitOperation(const std::set<int>& stripes,
                                      int64_t commit_id, int32_t required,
                                      bool repair_overwrite,
                                      bool all_objects_restored) {
  if (stripes.empty()) return;
  BackgroundWritebackGate::Closed closed(&background_writebacks_);
  EcCommitOperation operation(GetEcStripesThreadPool(), &ec_state_holder_,
                              &ec_lease_holder_, &stripe_list_, file_id_,
                              stripes, required, commit_id, repair_overwrite,
                              all_objects_restored);
  std::set<int> usable;
  for (const int stripe : stripes) {
    if (ec_state_holder_.IsStripeHealthyOrUnused(stripe)) usable.insert(stripe);
  }
  try {
    EcRetryLoop(file_id_).Run(operation);
  } catch (const PosixErrorException& e) {
    // A stripe that turned outdated meanwhile was locked again and showed
    // a write-back lost with a restart of its data service: as with a
    // mismatch, the stripes hold other objects than the state expected.
    bool turned_outdated = false;
    for (const int stripe : usable) {
      turned_outdated |= !ec_state_holder_.IsStripeHealthyOrUnused(stripe);
    }
    if (operation.commit_id_mismatches() == 0 && !turned_outdated) throw;
    ThrowStaleState("commit");
  }
  ec_state_holder_.ReflectCommit(commit_id, operation.GetResults(),
                                 all_objects_restored);
}

void CodedSegment::ThrowStaleState(const std::string& what) {
  state_stale_.store(true);
  throw EcErrorException(EIO, EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY,
                         "Cannot " + what + " " + file_id_ +
                             ": stripes hold other objects than its state "
                             "expects");
}

void CodedSegment::RecommitUngracefullyClosedStripes() {
  const std::vector<int> closed = ec_state_holder_.GetUngracefullyClosedStripes();
  if (closed.empty()) return;
  VN_LOG(kLogInfo) << "Opened file " << GetFileId()
                   << " with ungracefully closed stripes "
                   << ec_state_holder_.ShortDebugStringLocked();
  std::set<int> kept;
  for (const int stripe : closed) {
    if (ec_state_holder_.IsUngracefullyClosedStripeRecommittable(stripe)) {
      kept.insert(stripe);
    }
  }
  RunCommitOperation(kept, ec_state_holder_.GetCurrentCommitId(),
                     static_cast<int32_t>(kept.size()), true, true);
}

void CodedSegment::ReportEcStateToFileSizeUpdater() {
  if (file_size_updater_ == nullptr) return;
  if (ec_state_holder_.CountHealthyOrUninitializedStripes() !=
      static_cast<int32_t>(stripes_.size())) {
    file_size_updater_->AddSegmentToCatchUp(segment_start_offset_);
  }
  file_size_updater_->SetEcVersion(ec_state_holder_.GetEcVersion());
  const RpcRetryMode mode = GetRpcRetryMode();
  file_size_updater_->PushAndWait(mode == kRpcRetryModeForever ||
                                  mode == kRpcRetryModeForeverUnlessFull ||
                                  mode == kRpcRetryModeInteractive);
}

// ===== Flush and commit =====================================================

void CodedSegment::FlushAndCommit(bool from_async, bool release_lease,
                                  CodingRowHolder* holder) {
  // A writer gives its row back before it waits for a flush: the flush
  // waits until no row is held.
  if (holder != nullptr && holder->HasRow()) {
    holder->MarkForReleaseAsDirty();
    holder->Release();
  }
  // A truncation that owns the gate flushes inside it (a row it looks up
  // may need the flush first); the gate stays closed for it.
  bool gate_owner = false;
  {
    MutexLock commit_lock(&commit_mutex_);
    gate_owner = commit_in_progress_ &&
                 commit_owner_ == std::this_thread::get_id();
    if (!gate_owner) {
      while (commit_in_progress_) commit_cond_.Wait(&commit_lock);
      commit_in_progress_ = true;
    }
  }
  // Whatever way the sequence ends: the gate opens again and an
  // asynchronous count is given back.
  struct EndGuard {
    CodedSegment* segment;
    bool from_async;
    bool gate_owner;
    ~EndGuard() {
      if (!gate_owner) {
        MutexLock commit_lock(&segment->commit_mutex_);
        segment->commit_in_progress_ = false;
        segment->commit_cond_.NotifyAll();
      }
      if (from_async) segment->async_flush_and_commits_in_flight_.Decrease();
    }
  } end_guard{this, from_async, gate_owner};

  EcLeaseReference reference;
  if (coding_row_manager_.HasCodingRows() || ec_state_holder_.NeedsCommit()) {
    reference = ec_lease_holder_.GetOrAcquireLease();
    coding_row_manager_.WaitForAllRowsReleased();
    coding_row_manager_.SyncEncodeAll();
    if (ec_state_holder_.NeedsCommit()) {
      ThrowUnlessEnoughStripesToCommit();
      // The stripes that still hold what the state expects would take the
      // commit and leave the others behind for good; the state is read
      // again first.
      if (state_stale_.load()) ThrowStaleState("commit");
      // A restart kept a write-back on some stripes and not on others: the
      // commit would seal rows whose stripes no longer code the same data.
      // The state read again restores them first.
      if (ec_state_holder_.HasHalfWrittenRows()) ThrowStaleState("commit");
      TraceScope trace("CodedSegment::CommitEcState");
      CommitEcStateUnmutexed(false, false);
      ReportEcStateToFileSizeUpdater();
    }
  }
  { EcLeaseReference drop(std::move(reference)); }
  if (release_lease) ec_lease_holder_.ReleaseLease();
}

void CodedSegment::FlushCommitAndReleaseLease(bool from_async) {
  auto flush = [this](bool async) {
    CodingRowHolder holder;
    FlushAndCommit(async, true, &holder);
    holder.Release();
  };
  if (from_async) {
    // The asynchronous count is given back with the failure; a repair here
    // would outlive it. The next writer or sync repairs.
    flush(true);
    return;
  }
  RetryAfterStaleState([&flush] { flush(false); },
                       [this] { EnsureWriteableLocked(); },
                       [this] { RereadStripeStateLocked(); },
                       [this] { return CatchUpStripesForFlushLocked(); });
}

void CodedSegment::FlushCommitAndSync() {
  CodingRowHolder holder;
  FlushAndCommit(false, true, &holder);
  holder.Release();
  SyncStripes();
}

void CodedSegment::StartAsyncFlushAndCommit() {
  GetCodedMetrics().async_commits_triggered.Increment();
  GetEcStripesAsyncThreadPool()->Add("CodedSegment::AsyncFlushAndCommit",
                                     [this] { AsyncFlushAndCommit(); });
}

void CodedSegment::AsyncFlushAndCommit() {
  try {
    CodingRowHolder holder;
    FlushAndCommit(true, true, &holder);
    holder.Release();
  } catch (const VarneloException& e) {
    VN_LOG(kLogError) << "Failed to flush and commit segment " << file_id_
                      << "#" << segment_start_offset_ << ": " << e.what()
                      << " " << ec_state_holder_.ShortDebugStringLocked();
  }
}

void CodedSegment::SyncStripes() {
  MutexLock lock(&mutex_);
  if (!ec_state_holder_.IsInitialized()) return;
  EcSyncOperation operation(GetEcStripesThreadPool(), &ec_state_holder_,
                            &ec_lease_holder_, &stripe_list_, file_id_);
  EcRetryLoop(file_id_).Run(operation);
}

void CodedSegment::WaitWhileCommitInProgress() {
  MutexLock lock(&commit_mutex_);
  while (commit_in_progress_ &&
         commit_owner_ != std::this_thread::get_id()) {
    commit_cond_.Wait(&lock);
  }
}

bool CodedSegment::OwnsCommitGate() {
  MutexLock lock(&commit_mutex_);
  return commit_in_progress_ && commit_owner_ == std::this_thread::get_id();
}

bool CodedSegment::IsCommitInProgress() {
  MutexLock lock(&commit_mutex_);
  return commit_in_progress_;
}

void CodedSegment::WaitForAsyncFlushAndCommits() {
  async_flush_and_commits_in_flight_.WaitForNoReferences();
}

void CodedSegment::ReleaseIdleLease() {
  if (ec_state_holder_.NeedsCommit()) return;
  const int64_t idle_ms =
      int64_t{GetCodedMetrics().release_unused_lease_after_s.Get()} * 1000;
  if (ec_lease_holder_.HasValidLease() &&
      ec_lease_holder_.GetUnusedTimeMs() > idle_ms) {
    ec_lease_holder_.ReleaseLease();
  }
}

void CodedSegment::Sync() {
  TraceScope trace("CodedSegment::Sync");
  EcLeaseReference reference;
  try {
    reference = EnsureWriteableLocked();
    WaitForAsyncFlushAndCommits();
    FlushCommitAndReleaseLease(false);
    // Outside the commit gate: the stripe sync takes mutex_.
    SyncStripes();
  } catch (...) {
    // This sync fails whatever it failed for, so it vouched for nothing,
    // the lost write-backs included, also those a later read of the state
    // shows lost: the next one answers only for write-backs after it.
    ec_state_holder_.AnswerForWriteBacks();
    throw;
  }
  synced_.store(true);
  // The flush could not give the lease back while this reference held it;
  // the last reference does.
  reference.SetUnlockOnLastRelease(true);
  if (ec_state_holder_.TakeLostWriteBacks()) {
    VN_LOG(kLogError) << "Sync of " << file_id_
                      << " cannot vouch for data written back before the "
                         "data services lost it "
                      << ec_state_holder_.ShortDebugStringLocked();
    throw PosixErrorException(
        EIO, "Sync of " + file_id_ +
                 " cannot vouch for writes the data services lost");
  }
}

void CodedSegment::Flush() {
  TraceScope trace("CodedSegment::Flush");
  WaitForAsyncFlushAndCommits();
  FlushCommitAndReleaseLease(false);
}

void CodedSegment::Freeze() {
  VN_CHECK(!ec_state_holder_.NeedsCommit())
      << " file " << file_id_ << " " << ec_state_holder_.DebugStringLocked();
  const int64_t commit_id = ec_state_holder_.GetCurrentCommitId();
  for (int i = 0; i < static_cast<int>(stripes_.size()); ++i) {
    if (ec_state_holder_.IsStripeHealthyOrUnused(i)) {
      GetObjectCacheIO(i)->FreezeFile(commit_id);
    }
  }
}

bool CodedSegment::SetWriteable() {
  if (emergency_reading_.load()) {
    const std::string message = "File " + file_id_ +
                                " is read-only and cannot be opened with "
                                "write permissions";
    VN_LOG(kLogError) << "Throwing as " << "!file_is_readonly_"
                      << " has failed: " << message;
    throw VarneloException(message);
  }
  return BaseSegment::SetWriteable();
}

void CodedSegment::ResetEcStateForEmergencyReading() {
  VN_CHECK(!is_writeable()) << " !is_writeable() file " << file_id_;
  emergency_reading_.store(true);
  ec_state_holder_.ResetForEmergencyReading();
}

void CodedSegment::ResetEcStateForReading() { ResetEcStateForEmergencyReading(); }

void CodedSegment::Close() {
  WaitForAsyncFlushAndCommits();
  coding_row_manager_.Close();
  prefetch_tasks_.Join();
  for (auto& stripe : stripes_) stripe->GetObjectCacheIO()->Close();
  ec_lease_holder_.ReleaseLease();
}

void CodedSegment::DiscardUnwrittenData() {
  WaitWhileCommitInProgress();
  coding_row_manager_.DropAllRowsDueToUnrecoverableError();
}

// ===== Per-stripe operations ================================================

void CodedSegment::SendAgainAfterPassingFailures(
    const std::function<bool()>& pass) {
  int64_t pause_ms = kPassingFailurePauseMs;
  for (int attempt = 1; pass() && attempt < kPassingFailureAttempts;
       ++attempt) {
    SleepForMilliseconds(pause_ms);
    pause_ms *= 2;
  }
}

void CodedSegment::ResetStripeForRebuild(int stripe_no, int64_t truncate_epoch,
                                         EcIOResponse* result) {
  try {
    GetObjectCacheIO(stripe_no)->ResetStripeForRebuild(
        ec_lease_holder_.GetLeaseOwnerId(), truncate_epoch);
    *result = EcIOResponse::SUCCESS;
    return;
  } catch (const ErrorResponseException& e) {
    const std::string failed = "ResetStripeForRebuild for " + file_id_ +
                               " failed. Stripe_no: " +
                               std::to_string(stripe_no) + ": " + e.what();
    switch (e.error_type()) {
      case pbrpc::COMMIT_ID_MISMATCH:
        VN_LOG(kLogInfo) << failed << " --> Consider stripe as lost.";
        *result = EcIOResponse::OUTDATED;
        return;
      case pbrpc::ENTITY_NOT_FOUND:
        VN_LOG(kLogInfo) << "ResetStripeForRebuild failed on lost stripe "
                         << stripe_no << ", " << file_id_ << " "
                         << ec_state_holder_.ShortDebugStringLocked();
        *result = EcIOResponse::LOST;
        return;
      case pbrpc::LOCK_EXPECTED:
        if (ec_state_holder_.IsStripeLost(stripe_no)) {
          *result = EcIOResponse::OUTDATED;
          return;
        }
        ec_lease_holder_.RenewLeaseForStripeIfUnreferenced(stripe_no);
        break;
      default:
        break;
    }
    VN_LOG(kLogInfo) << failed << " --> Stripe is retried.";
    *result = EcIOResponse::RETRY;
  } catch (const PosixErrorException& e) {
    if (e.posix_errno() == ENOENT) {
      *result = EcIOResponse::NOT_FOUND;
      return;
    }
    VN_LOG(kLogError) << "ResetStripeForRebuild for " << file_id_
                      << " failed unexpectedly. Stripe_no: " << stripe_no
                      << ": " << e.what();
    *result = EcIOResponse::OUTDATED;
  } catch (const VarneloException& e) {
    VN_LOG(kLogInfo) << "ResetStripeForRebuild for " << file_id_
                     << " failed. Stripe_no: " << stripe_no << ": "
                     << e.what() << " --> Stripe is retried.";
    *result = EcIOResponse::RETRY;
  }
}

void CodedSegment::TruncateStripeOnStorage(int stripe_no,
                                           int64_t new_stripe_size,
                                           int64_t truncate_epoch,
                                           int64_t commit_id,
                                           bool repair_overwrite,
                                           EcIOResponse* result) {
  ScopedRpcRetryMode mode(kRpcRetryModeOnlyRedirect, true);
  ec_lease_holder_.VerifyReference();
  const std::string failed = "TruncateOnStorage for " + file_id_ +
                             " failed. Stripe_no: " + std::to_string(stripe_no) +
                             ": ";
  try {
    GetObjectCacheIO(stripe_no)->TruncateEc(
        new_stripe_size, truncate_epoch, commit_id, repair_overwrite,
        &ec_state_holder_, ec_lease_holder_.GetLeaseOwnerId());
    *result = EcIOResponse::SUCCESS;
  } catch (const ErrorResponseException& e) {
    switch (e.error_type()) {
      case pbrpc::COMMIT_ID_MISMATCH:
        VN_LOG(kLogInfo) << failed << e.what() << " --> Consider stripe as lost.";
        *result = EcIOResponse::OUTDATED;
        return;
      case pbrpc::ENTITY_NOT_FOUND:
        VN_LOG(kLogInfo) << "Truncate failed on lost stripe " << stripe_no
                         << ", " << file_id_ << " "
                         << ec_state_holder_.ShortDebugStringLocked();
        *result = EcIOResponse::LOST;
        return;
      case pbrpc::LOCK_EXPECTED:
        // The truncation holds a reference to the lease, so a renewal only
        // when unreferenced would never come before its passes run out:
        // the stripe's lock is asked at once, and a lock the data service
        // lost (a restart) is known lost for the next pass to take again.
        ec_lease_holder_.RenewLeaseForStripeNow(stripe_no);
        break;
      default:
        break;
    }
    VN_LOG(kLogInfo) << failed << e.what() << " --> Stripe is retried.";
    *result = EcIOResponse::RETRY;
  } catch (const VarneloException& e) {
    VN_LOG(kLogInfo) << failed << e.what() << " --> Stripe is retried.";
    *result = EcIOResponse::RETRY;
  }
}

void CodedSegment::TruncateOnCatchup(int stripe_no, int64_t new_stripe_size,
                                     int64_t truncate_epoch, int64_t commit_id,
                                     std::set<int>* stripes_to_commit,
                                     std::set<int>* failed_stripes) {
  ScopedRpcRetryMode mode(kRpcRetryModeOnlyRedirect, false);
  try {
    GetObjectCacheIO(stripe_no)->TruncateEc(
        new_stripe_size, truncate_epoch, commit_id, true, &ec_state_holder_,
        ec_lease_holder_.GetLeaseOwnerId());
    if (ec_state_holder_.IsStripeUpToDate(stripe_no)) {
      stripes_to_commit->insert(stripe_no);
    }
    ec_state_holder_.ReflectCatchUpTruncate(stripe_no, new_stripe_size,
                                            commit_id);
  } catch (const VarneloException& e) {
    VN_LOG(kLogInfo) << "TruncateOnCatchup on " << file_id_ << ", stripe_no "
                     << stripe_no << ", new stripe size " << new_stripe_size
                     << ", target_commit_id " << commit_id << " failed. "
                     << e.what() << " "
                     << ec_state_holder_.ShortDebugStringLocked();
    failed_stripes->insert(stripe_no);
    stripes_to_commit->erase(stripe_no);
    const auto* error = dynamic_cast<const ErrorResponseException*>(&e);
    if (error != nullptr && error->error_type() == pbrpc::ENTITY_NOT_FOUND) {
      ec_state_holder_.MarkLost(stripe_no);
    } else {
      ec_state_holder_.MarkOutdated(stripe_no);
    }
  }
}

void CodedSegment::ReflectStripeTruncate(int stripe_no, int64_t new_stripe_size,
                                         int64_t commit_id) {
  // The state holder locks itself; mutex_ is not taken here because the
  // caller holds a coding row (see the lock order).
  std::vector<int64_t> sizes(stripes_.size(), 0);
  sizes[stripe_no] = new_stripe_size;
  ec_state_holder_.ReflectTruncate(commit_id, sizes, {stripe_no});
}

// ===== What the coding rows see =============================================

const std::string& CodedSegment::RowSegment::GetFileId() const {
  return segment_->file_id_;
}

int64_t CodedSegment::RowSegment::segment_max_length() const {
  return segment_->segment_max_length_;
}

int64_t CodedSegment::RowSegment::GetSegmentDataSize() {
  return segment_->GetSegmentDataSize();
}

bool CodedSegment::RowSegment::IsBlockLevelStriping() const {
  return segment_->IsBlockLevelStriping();
}

int32_t CodedSegment::RowSegment::GetRequiredCodeStripeWrites() const {
  return segment_->required_code_stripe_writes_;
}

ObjectCacheIO* CodedSegment::RowSegment::GetStripeCache(int stripe) {
  return segment_->GetObjectCacheIO(stripe);
}

void CodedSegment::RowSegment::WaitWhileCommitInProgress() {
  segment_->WaitWhileCommitInProgress();
}

bool CodedSegment::RowSegment::IsFlushInProgress() {
  return segment_->IsCommitInProgress();
}

void CodedSegment::RowSegment::FlushAndCommitBeforeRewrite() {
  CodingRowHolder holder;
  segment_->FlushAndCommit(false, false, &holder);
}

void CodedSegment::RowSegment::AddAsyncFlushAndCommit() {
  segment_->IncreaseAsyncFlushAndCommits();
}

void CodedSegment::RowSegment::ReleaseAsyncFlushAndCommit() {
  segment_->DecreaseAsyncFlushAndCommits();
}

void CodedSegment::RowSegment::StartAsyncFlushAndCommit() {
  segment_->StartAsyncFlushAndCommit();
}

void CodedSegment::RowSegment::ReleaseIdleLease() {
  segment_->ReleaseIdleLease();
}

void CodedSegment::RowSegment::RunWithLeaseReference(
    const std::function<void()>& body) {
  EcLeaseReference reference = segment_->ec_lease_holder_.GetOrAcquireLease();
  BackgroundWritebackGate::Passage passage(&segment_->background_writebacks_);
  if (!passage.entered()) {
    // Waiting here could hold up a restore that needs this row; the row
    // keeps its data for the next periodic pass or flush.
    throw VarneloException("Write-back of a row of " + segment_->file_id_ +
                           " left for later: the segment is committing or "
                           "repairing");
  }
  body();
}

std::string CodedSegment::RowSegment::GetLeaseOwnerId() {
  return segment_->ec_lease_holder_.GetLeaseOwnerId();
}

bool CodedSegment::RowSegment::HasLostLocksToAskAgain() {
  return segment_->ec_lease_holder_.HasLostLocksToAskAgain();
}

int64_t CodedSegment::RowSegment::CountStaleStateWritebacks() {
  return segment_->stale_state_writebacks_.load();
}

bool CodedSegment::RowSegment::KeepsBackgroundWritebacksOut() {
  return segment_->background_writebacks_.ClosedByCurrentThread();
}

void CodedSegment::RowSegment::RunRetried(
    const std::string& operation_name, const std::function<bool()>& attempt) {
  EcGenericOperation operation(segment_->file_id_, operation_name.c_str(),
                               attempt);
  EcRetryLoop(segment_->file_id_).Run(operation);
}

CodingRowSegment::RowWritebackResult
CodedSegment::RowSegment::WritebackRowStripes(CodingRow* row,
                                              RowWriteback writeback) {
  EcStateHolder* state = &segment_->ec_state_holder_;
  const int64_t row_no = row->row();
  const int64_t commit_id = writeback.commit_id;
  const std::vector<CachedObject*> objects = row->referenced_objects();
  const std::string owner_id = row->owner_id();
  EcWritebackOperation operation(
      segment_->file_id_, GetEcCodingRowsThreadPool(), state,
      &segment_->ec_lease_holder_, writeback.write_stripes,
      [state, row_no, commit_id](int stripe) {
        state->ReflectWrite(stripe, row_no, commit_id);
      },
      writeback.update_stripes, &objects, row_no, writeback.required,
      commit_id, writeback.repair, &owner_id);
  operation.SetStripesToCatchUp(writeback.catch_up_stripes);
  std::set<int> all = writeback.write_stripes;
  all.insert(writeback.update_stripes.begin(), writeback.update_stripes.end());
  const auto failed_passingly = [&operation, &all] {
    const std::set<int> succeeded = operation.GetResults();
    for (const int stripe : all) {
      if (succeeded.count(stripe) == 0 && operation.IsStripeRetryable(stripe)) {
        return true;
      }
    }
    return false;
  };
  RowWritebackResult result;
  if (writeback.once) {
    // A pass runs only the stripes whose last step failed in a way that
    // passes; those that succeeded or were refused for good are not sent
    // again.
    SendAgainAfterPassingFailures(
        [&] { return !operation.Run() && failed_passingly(); });
  } else {
    try {
      EcRetryLoop(segment_->file_id_).Run(operation);
    } catch (const PosixErrorException&) {
      // The stripes lost objects the state says they hold (a restart of
      // the data services dropped earlier write-backs): no commit may
      // build on it until the state is read again.
      if (operation.commit_id_mismatches() == 0) throw;
      // The row's cached blocks may hold what the lost write-back wrote:
      // only the whole row written again matches its parity.
      row->MarkForWholeRewrite();
      segment_->stale_state_writebacks_.fetch_add(1);
      segment_->ThrowStaleState("write back row " + std::to_string(row_no) +
                                " of");
    }
  }
  result.succeeded = operation.GetResults();
  for (const int stripe : all) {
    if (result.succeeded.count(stripe) == 0 &&
        operation.IsStripeRetryable(stripe)) {
      result.retryable.insert(stripe);
    }
  }
  return result;
}

namespace {
// The segment whose mutex_ this thread holds for the rows it waits for.
thread_local const CodedSegment* t_rows_under_mutex = nullptr;
}  // namespace

CodedSegment::ScopedRowsUnderMutex::ScopedRowsUnderMutex(
    const CodedSegment* segment)
    : previous_(t_rows_under_mutex) {
  t_rows_under_mutex = segment;
}

CodedSegment::ScopedRowsUnderMutex::~ScopedRowsUnderMutex() {
  t_rows_under_mutex = previous_;
}

bool CodedSegment::ScopedRowsUnderMutex::Covers(const CodedSegment* segment) {
  return t_rows_under_mutex == segment;
}

bool CodedSegment::RowSegment::UpdateEcState() {
  // A lease that the data services voided while this row was being loaded
  // (they restarted, and the locks went with them) left its stripes
  // outdated: no state read here makes them readable again, only locking
  // them anew, so the load would wait for ever. The negotiation needs
  // neither mutex_ nor a row, and returns at once while the lease stands.
  if (segment_->ec_lease_holder_.HoldsLeaseWithLostLocks()) {
    StripeSizes sizes(segment_->stripes_.size());
    segment_->ec_lease_holder_.AcquireLease(true, &sizes);
  }
  // While the lease stands on the other stripes (their devices were away
  // past the locks' expiry), only asking for the lost locks again does.
  segment_->ec_lease_holder_.RelockLostStripes();
  if (ScopedRowsUnderMutex::Covers(segment_)) {
    segment_->mutex_.AssertHeld();
    segment_->UpdateEcStateUnmutexed();
    return true;
  }
  if (!segment_->mutex_.TryLock()) return false;
  AdoptedLock lock(&segment_->mutex_);
  segment_->UpdateEcStateUnmutexed();
  return true;
}

void CodedSegment::RowSegment::PublishFileSizeRecord() {
  segment_->NotifyFileSizeRecord();
}

}  // namespace varnelo
