// Copyright the libvarnelo authors.

#include "io/base_segment.h"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "base/exceptions.h"
#include "base/global_constant.h"
#include "base/log.h"
#include "base/no_destructor.h"
#include "cache/common/file_size_holder.h"
#include "cache/common/file_size_sink.h"
#include "cache/common/prefetch_thread_pool.h"
#include "cache/object_cache_io.h"
#include "io/delete_storage_file.h"
#include "io/file_stripe.h"
#include "io/segment_striping.h"
#include "metrics/scalar_metrics.h"
#include "rpc/common/secret_replace_printer.h"
#include "tasks/thread_pool_executor.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"
#include "threads/trace_log.h"

namespace varnelo {

namespace {

GlobalConstant<int> threads_stripes(
    "threads.stripes", 100, "Number of threads for the stripes executor");

struct SegmentMetrics {
  CounterMetric objects_prefetched{
      "/client/file/objects_prefetched", "Number of objects prefetched", {}};
  GaugeMetric prefetches_in_flight{
      "/client/file/prefetches_in_flight",
      "Number of currently started and unfinished Prefetch Tasks.",
      {}};
  CounterMetric stripe_size_fixes{"/client/file/stripe_size_fixes",
                                  "Number of fixed stripe file sizes",
                                  {}};
  CounterMetric truncate_epoch_fixes{
      "/client/file/truncate_epoch_fixes",
      "Number of fixed stripe file truncate epochs",
      {}};
  CounterMetric stripe_size_unfixed{"/client/file/stripe_size_unfixed",
                                    "Number of unfixed stripe file sizes",
                                    {}};
};

SegmentMetrics& GetSegmentMetrics() {
  static NoDestructor<SegmentMetrics> metrics;
  return *metrics;
}

[[maybe_unused]] const bool kBaseSegmentRegisteredAtLoad =
    (GetSegmentMetrics(), true);

using Record = pbrpc::UpdateFileSizeRequest_FileSizeRecord;

}  // namespace

ThreadPoolExecutor* BaseSegment::GetStripesThreadPool() {
  return GetStaticThreadPool("stripes", std::max(1, threads_stripes.Get()));
}

std::string BaseSegment::StorageFileId(const std::string& file_id,
                                       int64_t segment_start_offset,
                                       int stripe_no) {
  return file_id + "#" + std::to_string(segment_start_offset) + "," +
         std::to_string(stripe_no);
}

BaseSegment::BaseSegment(const BaseFileFactory& base_file_factory,
                         const std::string& file_id,
                         int64_t segment_start_offset, int64_t segment_length,
                         int64_t object_size, int32_t block_size,
                         int32_t replication_factor,
                         const pbrpc::DistributionSchema& schema,
                         bool writeable, StripeValueCallback stripe_value_cb,
                         PagecacheStoreCallback pagecache_store_cb,
                         StorageRequestHook request_hook)
    : file_id_(file_id),
      segment_start_offset_(segment_start_offset),
      segment_length_(segment_length),
      object_size_(object_size),
      block_size_(block_size),
      distribution_schema_(schema),
      data_blocks_(schema.data_stripe_count()),
      coding_blocks_(schema.code_stripe_count()),
      chunk_size_(ChunkSizeForSchema(schema, object_size, block_size)),
      replication_factor_(replication_factor),
      writeable_(writeable),
      stripe_value_cb_(std::move(stripe_value_cb)),
      pagecache_store_cb_(std::move(pagecache_store_cb)),
      prefetch_tasks_(GetPrefetchThreadPool()) {
  // The geometry comes from the metadata service: a layout no segment can
  // have is refused, not asserted.
  VN_THROW_UNLESS(
      object_size_ > 0 && block_size_ > 0 && object_size_ % block_size_ == 0,
      "File " << file_id_ << " has an unusable on-disk format: object size "
              << object_size_ << ", block size " << block_size_);
  VN_THROW_UNLESS(data_blocks_ >= 1 && coding_blocks_ >= 0,
                  "File " << file_id_ << " has an unusable distribution: "
                          << rpc::ToShortTextRedacted(schema));
  VN_THROW_UNLESS(
      replication_factor_ >= 1,
      "File " << file_id_ << " has replication factor " << replication_factor_);
  const int stripe_count = data_blocks_ + coding_blocks_;
  stripes_.reserve(stripe_count);
  {
    MutexLock lock(&file_size_mutex_);
    stripe_allocations_.resize(stripe_count);
  }
  const bool coded =
      schema.coding_method() == pbrpc::DistributionSchema::REED_SOLOMON;
  for (int i = 0; i < stripe_count; ++i) {
    // Owned here until the stripe takes it, so that a failure to build the
    // stripe's cache releases the storage file too.
    std::unique_ptr<BaseFile> base_file(base_file_factory.CreateBaseFile(
        StorageFileId(file_id_, segment_start_offset_, i),
        segment_start_offset_, i, coded, request_hook));
    auto record_callback = [this, i](const Record& record) {
      HandleNewStripeFileSizeRecord(i, record);
    };
    auto pagecache_callback = [this, i](int64_t object_no, const char* data,
                                        Range range) {
      VN_CHECK(pagecache_store_cb_) << file_id_ << " stripe " << i;
      pagecache_store_cb_(object_no, i, data, range);
    };
    stripes_.push_back(std::make_unique<FileStripe>(
        i, schema.data_stripe_count(), chunk_size_, std::move(base_file), this,
        std::move(record_callback), stripe_value_cb_,
        std::move(pagecache_callback)));
  }
  MutexLock lock(&file_size_mutex_);
  file_size_record_.set_logical_size_in_bytes(0);
  file_size_record_.set_truncate_epoch(0);
}

BaseSegment::~BaseSegment() {
  // Prefetch tasks hold this segment; Close joined them, this makes sure.
  prefetch_tasks_.Join();
}

void BaseSegment::CalculateOperationParameters(int64_t object_no,
                                               int64_t offset_in_object,
                                               int64_t length, int64_t done,
                                               int* stripe_no, Range* op_range,
                                               int64_t stripe_count) const {
  CalculateStripePiece(object_size_, chunk_size_, object_no, offset_in_object,
                       length, done, stripe_count, stripe_no, op_range);
}

std::pair<int64_t, int64_t> BaseSegment::GetStripeSizeAndChunkForSegmentSize(
    int stripe_no, int64_t segment_size) const {
  return StripeSizeAndChunkForSegmentSize(segment_size, chunk_size_,
                                          data_blocks_, stripe_no);
}

bool BaseSegment::PrefetchesByRows() const {
  return distribution_schema_.striping_method() ==
         pbrpc::DistributionSchema::BLOCK_LEVEL;
}

// --- Small operations ---

void BaseSegment::InitializeNewSegment() {
  for (auto& stripe : stripes_)
    stripe->GetObjectCacheIO()->InitializeEmptyFileSize();
}

void BaseSegment::SetFileHasJustBeenCreated() {
  for (auto& stripe : stripes_)
    stripe->GetBaseFile()->SetJustCreatedAndResetSize();
}

void BaseSegment::ForgetJustCreated() {
  for (auto& stripe : stripes_) stripe->GetBaseFile()->TakeJustCreated();
}

bool BaseSegment::SetWriteable() { return writeable_.exchange(true); }

bool BaseSegment::is_writeable() const { return writeable_.load(); }

void BaseSegment::DropAllObjects() {
  for (auto& stripe : stripes_) stripe->GetObjectCacheIO()->DropAllObjects();
}

FileStripe* BaseSegment::GetStripe(size_t index) const {
  VN_CHECK(index < stripes_.size()) << file_id_ << " stripe " << index;
  return stripes_[index].get();
}

BaseFile* BaseSegment::GetBaseFile(size_t index) const {
  return GetStripe(index)->GetBaseFile();
}

ObjectCacheIO* BaseSegment::GetObjectCacheIO(size_t index) const {
  return GetStripe(index)->GetObjectCacheIO();
}

std::shared_ptr<ObjectCacheIO> BaseSegment::GetObjectCacheIOShared(
    size_t index) const {
  return GetStripe(index)->GetObjectCacheIOShared();
}

int BaseSegment::GetNumStripes() const {
  return static_cast<int>(stripes_.size());
}

std::string BaseSegment::GetFileId() const { return file_id_; }

osd::StorageService* BaseSegment::GetLockingOsdClientForStripe(size_t index) {
  VN_CHECK(stripes_.size() > index);
  return stripes_[index]->GetBaseFile()->GetOsdClient();
}

void BaseSegment::file_size_sink(FileSizeSink* sink) {
  VN_CHECK(file_size_sink_ == nullptr);
  file_size_sink_ = sink;
}

bool BaseSegment::MarkDirty() {
  // Without a registered file segment nobody above waits for the news.
  if (file_size_sink_ == nullptr) return false;
  return file_size_sink_->MarkDirty();
}

void BaseSegment::DeleteStorageFiles(OsdClientFactory* osd_client_factory,
                                     DeleteFileLimiter* limiter) {
  for (auto& stripe : stripes_) {
    DeleteStorageFile(stripe->GetBaseFile(), osd_client_factory, limiter);
  }
}

// --- File-size record ---

Record BaseSegment::GetFileSizeRecord() {
  MutexLock lock(&file_size_mutex_);
  return file_size_record_;
}

void BaseSegment::SetFileSizeRecord(const Record& record) {
  MutexLock lock(&file_size_mutex_);
  file_size_record_ = record;
  file_size_record_.clear_allocated_size_record();
  if (file_size_record_callback_) file_size_record_callback_(record);
}

bool BaseSegment::MaybeUpdateFileSizeRecord(const Record& record) {
  MutexLock lock(&file_size_mutex_);
  if (CompareFileSizeRecords(&record, &file_size_record_) != 1) return false;
  file_size_record_ = record;
  return true;
}

void BaseSegment::NotifyFileSizeRecord() {
  MutexLock lock(&file_size_mutex_);
  NotifyFileSizeRecordUnmutexed();
}

void BaseSegment::NotifyFileSizeRecordUnmutexed() {
  if (file_size_record_callback_) file_size_record_callback_(file_size_record_);
}

void BaseSegment::SetFileSizeRecordCallback(FileSizeRecordCallback callback) {
  MutexLock lock(&file_size_mutex_);
  file_size_record_callback_ = std::move(callback);
}

bool BaseSegment::HasFileSizeRecordCallback() {
  MutexLock lock(&file_size_mutex_);
  return static_cast<bool>(file_size_record_callback_);
}

bool BaseSegment::FitsSegment(int64_t stripe_no,
                              const Record& segment_record) const {
  const int64_t size = segment_record.logical_size_in_bytes();
  if (size >= 0 && size <= segment_length_) return true;
  // Sizes come from the data services; no write of this segment can have
  // made one beyond it, so the answer is broken and is not taken.
  VN_LOG(kLogError) << "File " << file_id_ << " stripe " << stripe_no
                    << " reports a size outside its segment of "
                    << segment_length_
                    << " bytes: " << rpc::ToShortTextRedacted(segment_record);
  return false;
}

void BaseSegment::HandleNewStripeFileSizeRecord(int stripe_no,
                                                const Record& record) {
  if (stripe_no >= data_blocks_) return;
  Record candidate;
  candidate.set_truncate_epoch(record.truncate_epoch());
  candidate.set_logical_size_in_bytes(
      stripes_[stripe_no]->GetSegmentSize(record.logical_size_in_bytes()));
  if (!FitsSegment(stripe_no, candidate)) return;
  MutexLock lock(&file_size_mutex_);
  const bool allocation_changed =
      AbsorbStripeAllocatedBytesUnmutexed(stripe_no, record, &candidate);
  if (CompareFileSizeRecords(&candidate, &file_size_record_) == 1) {
    file_size_record_ = candidate;
  } else if (allocation_changed) {
    *file_size_record_.mutable_allocated_size_record() =
        candidate.allocated_size_record();
  }
  NotifyFileSizeRecordUnmutexed();
}

void BaseSegment::HandleNewFileSizeRecord(int64_t stripe_no,
                                          const Record& record) {
  if (!FitsSegment(stripe_no, record)) return;
  Record candidate = record;
  candidate.clear_allocated_size_record();
  {
    MutexLock lock(&file_size_mutex_);
    AbsorbStripeAllocatedBytesUnmutexed(static_cast<int>(stripe_no), record,
                                        &candidate);
    if (CompareFileSizeRecords(&record, &file_size_record_) == 1) {
      file_size_record_ = candidate;
    }
  }
  if (file_size_sink_ != nullptr)
    file_size_sink_->HandleNewFileSizeRecord(candidate);
}

void BaseSegment::HandleNewCodingStripeFileSizeRecord(int64_t stripe_no,
                                                      const Record& record) {
  VN_CHECK(stripe_no >= data_blocks_);
  Record candidate;
  {
    MutexLock lock(&file_size_mutex_);
    candidate = file_size_record_;
    AbsorbStripeAllocatedBytesUnmutexed(static_cast<int>(stripe_no), record,
                                        &candidate);
  }
  if (file_size_sink_ != nullptr)
    file_size_sink_->HandleNewFileSizeRecord(candidate);
}

bool BaseSegment::AbsorbStripeAllocatedBytesUnmutexed(int stripe_no,
                                                      const Record& update,
                                                      Record* segment_record) {
  if (update.allocated_size_record_size() > 0) {
    VN_CHECK(update.allocated_size_record_size() == 1)
        << file_id_ << " " << rpc::ToShortTextRedacted(update);
    VN_CHECK(stripe_no >= 0 &&
             static_cast<size_t>(stripe_no) < stripe_allocations_.size())
        << file_id_ << " stripe " << stripe_no;
    StripeAllocation& entry = stripe_allocations_[stripe_no];
    entry.device_class = update.allocated_size_record(0).device_class();
    // A negative allocation is no allocation a device can have: the
    // stripe's is then not known.
    entry.allocated_bytes = std::max<int64_t>(
        0, update.allocated_size_record(0).allocated_size_in_bytes());
  }
  struct Total {
    int64_t allocated = 0;
    int64_t physical = 0;
    bool has_allocated = false;
  };
  std::map<int32_t, Total> totals;
  int64_t known_bytes = 0;
  int64_t known = 0;
  // Sizes come from data services: sums saturate rather than wrap.
  const auto add = [](int64_t* sum, int64_t value) {
    if (__builtin_add_overflow(*sum, value, sum)) {
      *sum = std::numeric_limits<int64_t>::max();
    }
  };
  const auto replicated = [this](int64_t bytes) {
    int64_t product = 0;
    if (__builtin_mul_overflow(bytes, int64_t{replication_factor_}, &product)) {
      return std::numeric_limits<int64_t>::max();
    }
    return product;
  };
  for (size_t i = 0; i < stripe_allocations_.size(); ++i) {
    const StripeAllocation& entry = stripe_allocations_[i];
    if (entry.allocated_bytes == 0) continue;
    Total& total = totals[entry.device_class];
    if (static_cast<int64_t>(i) < data_blocks_) {
      add(&total.allocated, entry.allocated_bytes);
      total.has_allocated = true;
    }
    add(&total.physical, replicated(entry.allocated_bytes));
    add(&known_bytes, entry.allocated_bytes);
    ++known;
  }
  if (known == 0) return false;
  const int64_t average = known_bytes / known;
  Total& smallest_class = totals.begin()->second;
  for (size_t i = 0; i < stripe_allocations_.size(); ++i) {
    if (stripe_allocations_[i].allocated_bytes != 0) continue;
    if (static_cast<int64_t>(i) < data_blocks_) {
      add(&smallest_class.allocated, average);
      smallest_class.has_allocated = true;
    }
    add(&smallest_class.physical, replicated(average));
  }
  VN_CHECK(segment_record != nullptr);
  segment_record->clear_allocated_size_record();
  for (const auto& [device_class, total] : totals) {
    pbrpc::AllocatedSizeRecord* entry =
        segment_record->add_allocated_size_record();
    entry->set_device_class(static_cast<pbrpc::DeviceClass>(device_class));
    entry->set_physical_size_in_bytes(total.physical);
    if (total.has_allocated)
      entry->set_allocated_size_in_bytes(total.allocated);
  }
  return true;
}

bool BaseSegment::AbsorbStripeAllocatedBytes(int stripe_no,
                                             const Record& update) {
  MutexLock lock(&file_size_mutex_);
  return AbsorbStripeAllocatedBytesUnmutexed(stripe_no, update,
                                             &file_size_record_);
}

int64_t BaseSegment::GetReadableBytes(int64_t object_no,
                                      int64_t offset_in_object, int64_t size) {
  const int64_t position = object_no * object_size_ + offset_in_object;
  const int64_t known_size = GetFileSizeRecord().logical_size_in_bytes();
  return std::max<int64_t>(0, std::min(known_size, position + size) - position);
}

// --- Sizes from storage ---

void BaseSegment::SetStripeFileSizes(int64_t segment_size,
                                     int64_t truncate_epoch) {
  for (auto& stripe : stripes_) {
    pbrpc::OSDWriteResponse response;
    response.set_size_in_bytes(
        stripe->GetStripeSizeForSegmentSize(segment_size));
    response.set_truncate_epoch(truncate_epoch);
    stripe->GetObjectCacheIO()->UpdateFileSizeFromTruncate(response);
  }
}

int64_t BaseSegment::GetMinimumStripeTruncateEpoch() {
  int64_t minimum = std::numeric_limits<int64_t>::max();
  for (auto& stripe : stripes_) {
    minimum = std::min(
        minimum,
        stripe->GetObjectCacheIO()->GetCurrentLocalFileSize().truncate_epoch());
  }
  return minimum;
}

void BaseSegment::InitializeFileSizeFromStorage(int stripe_no,
                                                int64_t expected_stripe_size,
                                                Record* record) {
  TraceScope trace("BaseSegment::InitializeFileSizeFromStorage");
  *record = stripes_[stripe_no]->GetBaseFile()->GetCheckedLocalFileSize(
      expected_stripe_size);
  HandleNewStripeFileSizeRecord(stripe_no, *record);
}

void BaseSegment::InitializeFileSize(int64_t segment_size,
                                     int64_t truncate_epoch, bool force_fix,
                                     bool* stripes_wrong, bool* second_flag) {
  TraceScope trace("BaseSegment::InitializeFileSize");
  VN_CHECK(!stripes_.empty());
  std::vector<Record> records(stripes_.size());
  {
    TaskGroupWithException group(GetStripesThreadPool(),
                                 OperationContext::Current());
    for (size_t i = 0; i < stripes_.size(); ++i) {
      const int64_t expected =
          stripes_[i]->GetStripeSizeForSegmentSize(segment_size);
      group.Add("StripedSegment::InitializeFileSizeFromStorage",
                [this, i, expected, &records] {
                  InitializeFileSizeFromStorage(static_cast<int>(i), expected,
                                                &records[i]);
                });
    }
    group.JoinAndRethrow();
  }
  *second_flag = false;
  *stripes_wrong = false;
  bool epoch_fix = false;
  for (size_t i = 0; i < stripes_.size(); ++i) {
    const Record segment_record = GetFileSizeRecord();
    pbrpc::OSDWriteResponse expected;
    expected.set_size_in_bytes(stripes_[i]->GetStripeSizeForSegmentSize(
        segment_record.logical_size_in_bytes()));
    expected.set_truncate_epoch(segment_record.truncate_epoch());
    if (segment_size == expected.size_in_bytes() &&
        truncate_epoch > segment_record.truncate_epoch()) {
      expected.set_truncate_epoch(truncate_epoch);
      epoch_fix = true;
    }
    if (records[i].truncate_epoch() == expected.truncate_epoch()) continue;
    VN_LOG(kLogError) << "File " << file_id_ << " stripe " << i
                      << " has wrong size.";
    for (size_t k = 0; k < stripes_.size(); ++k) {
      pbrpc::OSDWriteResponse expected_k;
      expected_k.set_size_in_bytes(stripes_[k]->GetStripeSizeForSegmentSize(
          segment_record.logical_size_in_bytes()));
      expected_k.set_truncate_epoch(segment_record.truncate_epoch());
      VN_LOG(kLogError) << "Stripe " << k
                        << " expected: " << rpc::ToShortTextRedacted(expected_k)
                        << " got: " << rpc::ToShortTextRedacted(records[k]);
    }
    if (epoch_fix || force_fix) {
      if (is_writeable()) {
        if (records[i].logical_size_in_bytes() == expected.size_in_bytes()) {
          GetSegmentMetrics().truncate_epoch_fixes.Increment();
        }
        GetSegmentMetrics().stripe_size_fixes.Increment();
        stripes_[i]->GetObjectCacheIO()->Truncate(expected.size_in_bytes(),
                                                  expected.truncate_epoch());
        VN_LOG(kLogError) << "Fixed wrong stripe file size for file "
                          << file_id_;
      } else {
        GetSegmentMetrics().stripe_size_unfixed.Increment();
      }
    }
    *stripes_wrong = true;
  }
}

// --- Shared data-path pieces ---

void BaseSegment::AsyncPrefetch(int stripe_no, int64_t stripe_object_no,
                                IoCallback io_callback) {
  const int64_t planned =
      stripes_[stripe_no]->GetObjectCacheIO()->PlanPrefetch();
  prefetch_tasks_.Add(
      "BaseSegment::AsyncPrefetch",
      [this, stripe_no, stripe_object_no, planned, io_callback] {
        AsyncPrefetchRun(stripe_no, stripe_object_no, planned, io_callback);
      });
}

void BaseSegment::AsyncPrefetchRun(int stripe_no, int64_t stripe_object_no,
                                   int64_t planned, IoCallback io_callback) {
  VN_CHECK(io_callback);
  GetSegmentMetrics().prefetches_in_flight.IncrementBy(1);
  try {
    ScopedRpcRetryMode retry_mode(kRpcRetryModeOnlyRedirect, /*force=*/true);
    std::shared_ptr<ObjectCacheIO> cache =
        stripes_[stripe_no]->GetObjectCacheIOShared();
    const int64_t bytes = cache->Prefetch(stripe_object_no, planned);
    cache.reset();
    GetSegmentMetrics().objects_prefetched.Increment();
    io_callback(bytes);
  } catch (const VarneloException& e) {
    VN_LOG(kLogWarning) << "Exception caught during prefetch: " << e.what();
    io_callback(-5);
  }
  GetSegmentMetrics().prefetches_in_flight.IncrementBy(-1);
}

void BaseSegment::GetChangedObjects(int64_t first_object, const int64_t* inputs,
                                    int64_t* results, uint8_t* bitmap,
                                    int64_t bitmap_length) {
  VN_CHECK(data_blocks_ + coding_blocks_ ==
           static_cast<int64_t>(stripes_.size()));
  TaskGroupWithException group(GetStripesThreadPool());
  Mutex bitmap_mutex;
  for (int i = 0; i < data_blocks_; ++i) {
    group.Add("BaseFile::GetChangedObjects", [&, i] {
      stripes_[i]->GetBaseFile()->GetChangedObjects(
          first_object + i, data_blocks_, inputs[i], &results[i], &bitmap_mutex,
          bitmap, bitmap_length);
    });
  }
  group.JoinAndRethrow();
}

}  // namespace varnelo
