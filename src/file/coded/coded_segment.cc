// Copyright the libvarnelo authors.

#include "file/coded/coded_segment.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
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
#include "file/coded/row_acquisition.h"
#include "file/coded/segment_reader.h"
#include "io/file_size_updater.h"
#include "tasks/thread_pool_executor.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"
#include "threads/trace_log.h"
#include "time/sleep.h"

namespace varnelo {

namespace {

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
            if (request->has_read_request())
              stripe_requests_.PrepareRequest(request, stripe_no);
          }),
      lease_owner_prefix_(lease_owner_prefix),
      segment_max_length_(segment_max_length),
      required_code_stripe_writes_(required_code_stripe_writes),
      stripe_list_(StripePointers(stripes_)),
      ec_state_holder_(
          file_id, SegmentNumber(segment_offset, segment_max_length),
          segment_max_length, data_blocks_, coding_blocks_, block_size,
          object_size, required_code_stripe_writes,
          RowsPerSegment(segment_max_length, object_size, data_blocks_),
          IsBlockLevel(schema), ClampEcVersion(ec_version), open_file_info),
      ec_lease_holder_(&ec_state_holder_, &stripe_list_, data_blocks_, file_id,
                       SegmentNumber(segment_offset, segment_max_length),
                       lease_owner_prefix_, open_file_info),
      stripe_requests_({file_id, &stripe_list_, &ec_state_holder_,
                        &ec_lease_holder_, data_blocks_,
                        required_code_stripe_writes, object_size,
                        GetEcStripesThreadPool(), &writeback_steps_}),
      row_segment_(this),
      coding_row_manager_(data_blocks_, coding_blocks_, object_size, block_size,
                          max_open_coding_rows, &ec_state_holder_,
                          &row_segment_),
      stripe_truncation_(
          {file_id, &stripe_list_, &ec_state_holder_, &ec_lease_holder_,
           &stripe_requests_, &coding_row_manager_, data_blocks_,
           required_code_stripe_writes, object_size, block_size, chunk_size_,
           IsBlockLevel(schema), GetEcStripesThreadPool()}),
      row_writer_({this, IsBlockLevel(schema), &ec_state_holder_,
                   &ec_lease_holder_, &coding_row_manager_,
                   std::max<int64_t>(1, max_open_coding_rows) * data_blocks_ *
                       object_size,
                   [this](const std::function<void()>& attempt) {
                     flush_.RetryAfterStaleState(
                         attempt, [this] { preparation_.EnsureWriteable(); },
                         [this] { state_loader_.RereadStripeState(); },
                         [this] {
                           return relocked_catch_up_.CatchUpStripesForFlush();
                         });
                   },
                   [this](CodingRowHolder* holder) {
                     flush_.FlushAndCommit(false, false, holder);
                   },
                   [this] {
                     flush_.WaitForAsyncFlushAndCommits();
                     flush_.FlushCommitAndReleaseLease(false);
                   },
                   [this] { return reader_->RestoreRowsToDecode(); },
                   [this] { state_loader_.DiscardRowsChangedElsewhere(); },
                   [this] { return GetSegmentDataSize(); },
                   [this] { return preparation_.EnsureWriteable(); },
                   [this] { return synced_.load(); }}),
      file_size_updater_(file_size_updater),
      object_callback_(std::move(object_callback)),
      state_commit_({file_id, &stripe_list_, &ec_state_holder_,
                     &ec_lease_holder_, &commit_gate_, &recovery_,
                     file_size_updater, segment_offset, data_blocks_,
                     required_code_stripe_writes, GetEcStripesThreadPool(),
                     &writeback_steps_}),
      stripe_catch_up_({this, &stripe_list_, &ec_state_holder_,
                        &ec_lease_holder_, &stripe_requests_,
                        &coding_row_manager_, &commit_gate_, &state_commit_,
                        file_size_updater, &ec_file_restored_,
                        [this] { state_loader_.DiscardRowsChangedElsewhere(); },
                        [this](const std::function<void()>& body) {
                          ScopedRowsUnderMutex scope(this);
                          body();
                        }}),
      segment_repair_({this, &stripe_list_, &ec_state_holder_,
                       &ec_lease_holder_, &stripe_requests_,
                       &coding_row_manager_, &stripe_catch_up_}),
      preparation_(this),
      state_loader_(this),
      flush_(this),
      relocked_catch_up_(this),
      sizes_({this, &stripe_list_, &ec_state_holder_, &ec_lease_holder_,
              &stripe_requests_, segment_max_length, &mutex_,
              std::move(file_size_retriever)}),
      reader_(std::make_unique<SegmentReader>(this, &state_commit_)) {
  CheckLayout();
  if (file_size_updater_ != nullptr) {
    file_size_updater_->SetEcVersion(ec_state_holder_.GetEcVersion());
  }
}

CodedSegment::~CodedSegment() {
  VN_CHECK(flush_.async_flush_and_commits_in_flight() == 0)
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
      << " object_size_ == chunk_size_: " << object_size_ << " " << chunk_size_;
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

bool CodedSegment::IsEncrypted() const { return GetBaseFile(0)->IsEncrypted(); }

int64_t CodedSegment::GetSegmentDataSize() {
  return GetFileSizeRecord().logical_size_in_bytes();
}

// ===== Writing ==============================================================

WriteOptions CodedSegment::EffectiveWriteOptions(
    const WriteOptions& options) const {
  const CacheConfiguration* config =
      GetObjectCacheIO(0)->GetCacheConfiguration();
  WriteOptions effective = options;
  effective.sync = config->EffectiveSyncWrites(options.sync);
  effective.direct = config->EffectiveDirectIo(options.direct);
  return effective;
}

void CodedSegment::Write(int64_t object_no, Range range, const char* data,
                         const WriteOptions& options, IoCallback io_callback) {
  TraceScope trace("CodedSegment::Write::begin", "CodedSegment::Write::end");
  if (range.size() == 0) {
    if (io_callback) io_callback(0);
    return;
  }
  VN_CHECK(object_no >= 0) << " object_no >= 0: " << object_no;
  VN_CHECK(Range(0, object_size_).contains(range))
      << " Range(0, object_size_).contains(range): Range{" << range.Begin()
      << "," << range.size() << "} " << object_size_;
  if (options.deallocate) {
    throw ErrorResponseException(pbrpc::NOT_IMPLEMENTED,
                                 "Calling deallocate on " + file_id_ +
                                     " which is not supported for EC files");
  }
  const int64_t max = object_size_ * object_no + range.End();
  VN_CHECK(max <= segment_max_length_)
      << "Writing out of segment bounds!"
      << "object_no: " << object_no << " max: " << max;

  const WriteOptions effective = EffectiveWriteOptions(options);
  EcLeaseReference reference;
  {
    MutexLock lock(&mutex_);
    reference = preparation_.EnsureWriteableUnmutexed();
  }
  const std::string owner_id = ec_lease_holder_.GetLeaseOwnerId();
  row_writer_.WriteIntoRow(object_no, range, data, effective, owner_id);
  if (io_callback) io_callback(range.size());
}

int64_t CodedSegment::ReadDirtyAndDiscard(int64_t, Range, ReadResultView*,
                                          BlockMarkerView*) {
  throw VarneloException("EC underlays not implemented yet");
}

Range CodedSegment::AlignRangeToBlocks(int64_t, int64_t) {
  return Range(0, segment_max_length_);
}

// ===== Commit ===============================================================

void CodedSegment::CommitEcStateAsGateOwner(bool repair_overwrite,
                                            bool all_objects_restored) {
  state_commit_.CommitOnEveryStripe(repair_overwrite, all_objects_restored);
}

void CodedSegment::CommitEcStateUnmutexed(bool repair_overwrite,
                                          bool all_objects_restored) {
  state_commit_.CommitOnEveryStripe(repair_overwrite, all_objects_restored);
}

void CodedSegment::CommitEcState() {
  TraceScope trace("CodedSegment::CommitEcState");
  CommitGate::Closed closed(&commit_gate_);
  EcLeaseReference reference = ec_lease_holder_.GetOrAcquireLease();
  CommitEcStateAsGateOwner(false, false);
  state_commit_.ReportEcStateToFileSizeUpdater();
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
  // Every write before this mark is in a row that the flush below writes
  // back, so a sync that succeeds vouches for it.
  const int64_t mark = row_writer_.kept()->Mark();
  EcLeaseReference reference;
  bool lost = false;
  try {
    reference = preparation_.EnsureWriteable();
    for (int32_t resends = 0;; ++resends) {
      flush_.WaitForAsyncFlushAndCommits();
      flush_.FlushCommitAndReleaseLease(false);
      // Outside the commit gate: the stripe sync takes mutex_.
      flush_.SyncStripes();
      const std::set<int64_t> rows = ec_state_holder_.TakeLostWriteBackRows();
      if (rows.empty()) break;
      if (resends == RowWriter::kResendsOfLostWriteBacks) {
        lost = true;
        break;
      }
      // The next pass flushes, commits and syncs what went out again.
      if (!row_writer_.SendLostWriteBacksAgain(rows)) lost = true;
    }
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
  if (lost) {
    VN_LOG(kLogError) << "Sync of " << file_id_
                      << " cannot vouch for data written back before the "
                         "data services lost it "
                      << ec_state_holder_.ShortDescription();
    throw PosixErrorException(
        EIO, "Sync of " + file_id_ +
                 " cannot vouch for writes the data services lost");
  }
  row_writer_.kept()->ForgetUpTo(mark);
}

void CodedSegment::Flush() {
  TraceScope trace("CodedSegment::Flush");
  flush_.WaitForAsyncFlushAndCommits();
  flush_.FlushCommitAndReleaseLease(false);
}

void CodedSegment::Freeze() {
  VN_CHECK(!ec_state_holder_.NeedsCommit())
      << " file " << file_id_ << " " << ec_state_holder_.Description();
  const int64_t commit_id = ec_state_holder_.GetCurrentCommitId();
  for (int i = 0; i < static_cast<int>(stripes_.size()); ++i) {
    if (ec_state_holder_.IsStripeHealthyOrUnused(i)) {
      GetObjectCacheIO(i)->FreezeFile(commit_id);
    }
  }
}

bool CodedSegment::SetWriteable() {
  if (reader_->emergency_reading()) {
    const std::string message = "File " + file_id_ +
                                " is read-only and cannot be opened with "
                                "write permissions";
    VN_LOG(kLogError) << "Throwing as "
                      << "!file_is_readonly_"
                      << " has failed: " << message;
    throw VarneloException(message);
  }
  return BaseSegment::SetWriteable();
}

void CodedSegment::Close() {
  flush_.WaitForAsyncFlushAndCommits();
  coding_row_manager_.Close();
  prefetch_tasks_.Join();
  for (auto& stripe : stripes_) stripe->GetObjectCacheIO()->Close();
  ec_lease_holder_.ReleaseLease();
}

void CodedSegment::DiscardUnwrittenData() {
  commit_gate_.WaitWhileClosedByOthers();
  coding_row_manager_.DropAllRowsDueToUnrecoverableError();
  // What the rows dropped held must not come back with a lost write-back.
  row_writer_.kept()->DropAll();
}

// ===== Per-stripe operations ================================================

}  // namespace varnelo
