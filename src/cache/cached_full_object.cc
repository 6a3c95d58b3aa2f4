// Copyright the libvarnelo authors.

#include "cache/cached_full_object.h"

#include <algorithm>
#include <utility>

#include "base/exceptions.h"
#include "base/log.h"
#include "cache/cached_object_internal.h"
#include "cache/common/cache_configuration.h"
#include "cache/common/cache_metrics.h"
#include "cache/common/cache_tunables.h"
#include "cache/common/encrypted_buffer_operations.h"
#include "cache/common/file_size_holder.h"
#include "cache/common/read_result.h"
#include "data/STORAGESERVICE.pb.h"
#include "net/buffer_pool.h"
#include "tasks/submit_task.h"
#include "tasks/thread_pool_executor.h"
#include "threads/call_on_destruct.h"

namespace varnelo {

using cached_object_internal::NowNs;
using cached_object_internal::RoundUp;

namespace {

// A prefetched full object keeps this tail out of the page cache: the
// application is about to read it through the cache.
constexpr int64_t kPagecacheInjectionTail = 131072;

// Where a load that runs without the object's mutex puts the blocks of a
// full object: a staged buffer of `memory` bytes, the object's layout.
class StagedObjectTarget : public ReadToCacheTarget {
 public:
  StagedObjectTarget(const CachedObject* object, int64_t memory,
                     BufferView* staged)
      : object_(object), memory_(memory), staged_(staged) {}

  BufferView GetBlockDataForRead(int32_t block_no,
                                 int64_t* offset_in_block) override {
    *offset_in_block = 0;
    const int64_t block_size = object_->block_size();
    VN_THROW_UNLESS(
        block_no >= 0 && block_no < object_->object_size() / block_size,
        "Data service returned block "
            << block_no << " of " << object_->file_id() << " object "
            << object_->object_no() << ", which has "
            << object_->object_size() / block_size << " blocks");
    const int64_t begin = int64_t{block_no} * block_size;
    if (begin >= memory_) return BufferView();
    const int64_t end = std::min<int64_t>(begin + block_size, staged_->size());
    if (end <= begin) return BufferView();
    return staged_->CreateView(Range(begin, end - begin));
  }

 private:
  const CachedObject* const object_;
  const int64_t memory_;
  BufferView* const staged_;
};

Executor* PagecachePool() {
  static ThreadPoolExecutor* pool =
      GetStaticThreadPool("pagecache", std::max(1, threads_pagecache.Get()));
  return pool;
}

}  // namespace

// ---------------------------------------------------------------------------
// CachedFullObject

CachedFullObject::CachedFullObject(CachedObjectParams params,
                                   PagecacheStoreCallback pagecache_store_cb)
    : CachedObject(std::move(params)),
      present_blocks_(object_size_, block_size_),
      pagecache_store_cb_(std::move(pagecache_store_cb)) {
  GetCacheMetrics().current_full_objects_cached.IncrementBy(1);
  VN_CHECK(!config_->is_pagecache_injection_enabled() || pagecache_store_cb_)
      << "!config_->is_pagecache_injection_enabled() || pagecache_store_cb_";
}

CachedFullObject::~CachedFullObject() {
  MutexLock lock(&mutex_);
  if (read_blocks_.IsAnyBlockMarked() && !read_blocks_.AreAllBlocksMarked()) {
    GetCacheMetrics().partially_read_full_objects.Increment();
  }
  GetCacheMetrics().current_full_objects_cached.DecrementBy(1);
  data_.Clear();
}

BufferView CachedFullObject::NewDataBuffer(int64_t size) {
  BufferView buffer;
  if (is_file_encrypted()) {
    VN_CHECK(size % block_size_ == 0) << "size % block_size_ == 0: " << size;
    buffer = GetBufferPool()->AllocateViewWithOperations(
        size, MakeBufferOperations(0, 0));
  } else {
    buffer = GetBufferPool()->AllocateView(size);
  }
  VN_CHECK(buffer.memory() != nullptr) << "data_.get() != nullptr";
  return buffer;
}

void CachedFullObject::AllocateDataBuffer(int64_t size) {
  data_ = NewDataBuffer(size);
}

void CachedFullObject::MaybeInitializeDataToZero(Range range) {
  if (initialized_offset_ >= object_size_ ||
      range.End() <= initialized_offset_) {
    return;
  }
  const Range zero_range(initialized_offset_,
                         range.End() - initialized_offset_);
  VN_CHECK(zero_range.End() <= allocated_memory_.load())
      << "zero_range.End() <= allocated_memory_: " << file_id() << " "
      << zero_range << " > " << allocated_memory_.load()
      << " initialized up to " << initialized_offset_ << " original range "
      << range;
  data_.FillRange(zero_range);
  initialized_offset_ = range.End();
}

int64_t CachedFullObject::initialized_offset_for_testing() {
  MutexLock lock(&mutex_);
  return initialized_offset_;
}

BufferView CachedFullObject::GetBlockData(int32_t block_no) {
  const int64_t begin = int64_t{block_no} * block_size_;
  const int64_t end = std::min<int64_t>(begin + block_size_, data_.size());
  if (end <= begin) return BufferView();
  return data_.CreateView(Range(begin, end - begin));
}

BufferView CachedFullObject::GetDataOfBlock(int32_t block_no) {
  VN_CHECK(data_.HasBuffer()) << "no buffer for block " << block_no;
  const int64_t end = std::min<int64_t>((int64_t{block_no} + 1) * block_size_,
                                        allocated_memory_.load());
  MaybeInitializeDataToZero(Range(0, end));
  fresh_prefetch_.store(false);
  return GetBlockData(block_no);
}

BufferView CachedFullObject::GetBlockBufferUnmutexed(int32_t block_no) {
  return GetDataOfBlock(block_no);
}

BufferView CachedFullObject::GetBlockBuffer(int32_t block_no) {
  MutexLock lock(&mutex_);
  return GetDataOfBlock(block_no);
}

bool CachedFullObject::IsBlockPresentUnmutexed(int32_t block_no) {
  return present_blocks_.IsBlockMarked(block_no);
}

bool CachedFullObject::IsBlockPresent(int32_t block_no) {
  MutexLock lock(&mutex_);
  return IsBlockPresentUnmutexed(block_no);
}

BufferView CachedFullObject::GetBlockDataForRead(int32_t block_no,
                                                 int64_t* offset_in_block) {
  // The copy step of a load runs under the object's mutex.
  mutex_.AssertHeld();
  *offset_in_block = 0;
  VN_THROW_UNLESS(block_no >= 0 && block_no < object_size_ / block_size_,
                  "Data service returned block "
                      << block_no << " of " << file_id() << " object "
                      << object_no_ << ", which has "
                      << object_size_ / block_size_ << " blocks");
  const int64_t begin = int64_t{block_no} * block_size_;
  if (begin >= allocated_memory_.load()) return BufferView();
  if (dirty_blocks_.IsBlockMarked(block_no)) {
    MaybeInitializeDataToZero(Range(
        0, std::min<int64_t>(begin + block_size_, allocated_memory_.load())));
    return BufferView();
  }
  return GetBlockData(block_no);
}

int64_t CachedFullObject::ReserveMemory(Range) {
  const Range range(0, object_size_);
  if (allocated_memory_.load() >= range.End()) return 0;
  MutexLock lock(&mutex_);
  if (allocated_memory_.load() >= range.End()) return 0;
  NoteContentChangeUnmutexed();
  int64_t new_blocks = 0;
  for (int32_t b = 0; b < object_size_ / block_size_; ++b) {
    if (!allocated_blocks_.IsBlockMarked(b)) ++new_blocks;
  }
  ChargeToBudget(new_blocks * block_size_);
  charged_blocks_.fetch_add(new_blocks);
  allocated_blocks_.SetMarkerForRange(range);
  allocated_memory_.store(range.End());
  return new_blocks * block_size_;
}

bool CachedFullObject::AreDirtyBlocksComplete() {
  return dirty_blocks_.AreAllBlocksMarked() &&
         dirty_blocks_.GetMarkedEnd() == object_size_ &&
         !write_to_osd_in_progress_.load();
}

int64_t CachedFullObject::ReadUnmutexed(Range range, ReadResultView* result,
                                        bool is_prefetch, bool* read_from_cache,
                                        BlockMarkerView* already_read,
                                        const DetachedLoad* loaded) {
  int64_t valid = LocalSizeOfObject();
  if (loaded != nullptr) {
    if (!is_prefetch) GetStorageMetrics().read_cache_misses.Increment();
    *read_from_cache = false;
    valid = std::max(valid, loaded->bytes);
  } else if (range.empty() || present_blocks_.IsRangeMarked(range)) {
    *read_from_cache = true;
  } else {
    if (!is_prefetch) GetStorageMetrics().read_cache_misses.Increment();
    *read_from_cache = false;
    VN_CHECK(allocated_memory_.load() > 0)
        << "memory is reserved before a load: " << file_id() << " object "
        << object_no_;
    const int64_t loaded = ReadBlocksFromOSD({});
    valid = std::max(valid, loaded);
  }
  valid = std::min(valid, allocated_memory_.load());
  const int64_t served =
      std::max<int64_t>(0, std::min(range.size(), valid - range.Begin()));
  if (valid > 0 && served > 0) {
    MaybeInitializeDataToZero(Range(range.Begin(), served));
    if (already_read != nullptr) {
      CopyToReadResult(range.Begin(), served, result, already_read);
    } else if (!is_prefetch && result != nullptr) {
      result->Add(0, data_.CreateView(Range(range.Begin(), served)));
      // Read first: the readers of a cached object share its line.
      if (fresh_prefetch_.load()) fresh_prefetch_.store(false);
      if (prefetch_time_ns_ != 0) {
        GetCacheMetrics().accessed_after_prefetch.Add(
            NowNs() - prefetch_time_ns_, 1);
        prefetch_time_ns_ = 0;
      }
      return served;
    } else if (!is_ec_file_ && valid > kPagecacheInjectionTail) {
      TriggerPagecacheInjection(Range(0, valid - kPagecacheInjectionTail));
    }
  }
  fresh_prefetch_.store(is_prefetch);
  if (is_prefetch) {
    prefetch_time_ns_ = NowNs();
    return served;
  }
  if (prefetch_time_ns_ != 0) {
    GetCacheMetrics().accessed_after_prefetch.Add(NowNs() - prefetch_time_ns_,
                                                  1);
    prefetch_time_ns_ = 0;
  }
  return served;
}

std::optional<CachedObject::DetachedLoad>
CachedFullObject::PlanDetachedLoadUnmutexed(Range range) {
  if (is_ec_file_ || range.empty() || present_blocks_.IsRangeMarked(range)) {
    return std::nullopt;
  }
  // An object with dirty blocks fills only the gaps around them, and one
  // without memory is refused: both under the mutex, as they always were.
  const int64_t memory = allocated_memory_.load();
  if (memory <= 0 || dirty_blocks_.IsAnyBlockMarked()) return std::nullopt;
  DetachedLoad load;
  load.to_read = Range(0, object_size_);
  load.memory = memory;
  return load;
}

void CachedFullObject::RunDetachedLoad(DetachedLoad* load) {
  load->bytes = transfer_.ReadWithRetry(
      load->to_read, [this, load](const ObjectReadAnswer& answer) -> int64_t {
        CheckWholeEncryptedBlocks(answer.data);
        const BufferView& data = answer.data;
        const int64_t length = data.size();
        // The answer's data serves as the buffer when it is the whole
        // object in order; else the blocks are copied into a new one.
        const bool in_place = length == load->memory && length > 0 &&
                              data.HasBuffer() &&
                              IsWholeObjectInOrder(answer.metadata, length);
        BufferView staged;
        if (in_place) {
          staged = data;
          if (is_file_encrypted()) {
            staged.buffer()->SetBufferOperations(MakeBufferOperations(
                0, staged.memory() - staged.buffer()->memory()));
          }
        } else {
          staged = NewDataBuffer(load->memory);
        }
        StagedObjectTarget target(this, load->memory, &staged);
        std::string error;
        const int64_t result = storage_io_->Process(
            data, answer.metadata, nullptr, &target, in_place, nullptr, &error);
        if (result == -1) {
          VN_LOG(kLogError) << "File " << file_id() << " object " << object_no_
                            << " " << error;
          return -1;
        }
        load->initialized = in_place ? length : std::min(result, length);
        load->buffers.assign(1, staged);
        load->metadata.CopyFrom(answer.metadata);
        load->data_size = length;
        return length;
      });
}

void CachedFullObject::InstallDetachedLoadUnmutexed(DetachedLoad* load) {
  // No write came between plan and install: the epoch would have moved.
  VN_CHECK(!dirty_blocks_.IsAnyBlockMarked()) << "dirty during a load";
  VN_CHECK(load->memory == allocated_memory_.load())
      << "memory changed during a load";
  data_ = load->buffers.front();
  initialized_offset_ = load->initialized;
  if (is_padding_block_bookkeeping_enabled()) {
    HandlePaddingBlocks(load->metadata);
  }
  StorageMetrics& metrics = GetStorageMetrics();
  metrics.read_from_osd_full_object.Increment();
  metrics.read_size.Add(load->data_size, 1);
  metrics.bytes_read.IncrementBy(load->data_size);
  present_blocks_.SetMarkerForRange(Range(0, object_size_));
}

bool CachedFullObject::IsWholeObjectInOrder(
    const google::protobuf::RepeatedPtrField<osd::BlockMetadata>& metadata,
    int64_t length) const {
  // The answer's data can serve as the buffer only when slot i holds
  // block i; an answer that leaves blocks out is copied block by block.
  if (int64_t{metadata.size()} * block_size_ != RoundUp(length, block_size_)) {
    return false;
  }
  for (int i = 0; i < metadata.size(); ++i) {
    if (metadata[i].block_number() != i) return false;
  }
  return true;
}

int64_t CachedFullObject::AbsorbReadResponse(const std::vector<int32_t>& blocks,
                                             const ObjectReadAnswer& answer) {
  VN_CHECK(blocks.empty()) << "a full object loads whole";
  const BufferView& data = answer.data;
  const google::protobuf::RepeatedPtrField<osd::BlockMetadata>& metadata =
      answer.metadata;
  const int64_t length = data.size();
  std::string error;
  int64_t result;
  if (!dirty_blocks_.IsAnyBlockMarked()) {
    // The old buffer goes: nothing in it is present until the copy step
    // has checked the new data.
    present_blocks_.ClearMarkerForRange(Range(0, object_size_));
    initialized_offset_ = 0;
    if (length == allocated_memory_.load() && length > 0 && data.HasBuffer() &&
        IsWholeObjectInOrder(metadata, length)) {
      data_ = data;
      if (is_file_encrypted()) {
        data_.buffer()->SetBufferOperations(
            MakeBufferOperations(0, data_.memory() - data_.buffer()->memory()));
      }
      result = storage_io_->Process(data, metadata, nullptr, this, true,
                                    nullptr, &error);
      if (result >= 0) initialized_offset_ = length;
    } else {
      AllocateDataBuffer(allocated_memory_.load());
      result = storage_io_->Process(data, metadata, nullptr, this, false,
                                    nullptr, &error);
      if (result >= 0) initialized_offset_ = std::min(result, length);
    }
  } else {
    VN_CHECK(data_.HasBuffer()) << "data_.get() != nullptr";
    VN_CHECK(present_blocks_.IsAnyBlockMarked())
        << "present_blocks_.IsAnyBlockMarked()";
    VN_CHECK(!present_blocks_.AreAllBlocksMarked())
        << "!present_blocks_.AreAllBlocksMarked()";
    GetStorageMetrics().full_object_read_gaps.Increment();
    // Bytes past the initialised offset that the copy step does not write
    // read as zeros.
    MaybeInitializeDataToZero(
        Range(0, std::min<int64_t>(RoundUp(length, block_size_),
                                   allocated_memory_.load())));
    result = storage_io_->Process(data, metadata, nullptr, this, false, nullptr,
                                  &error);
  }
  if (result == -1) {
    VN_LOG(kLogError) << "File " << file_id() << " object " << object_no_ << " "
                      << error;
    return -1;
  }
  if (is_padding_block_bookkeeping_enabled()) HandlePaddingBlocks(metadata);
  StorageMetrics& metrics = GetStorageMetrics();
  metrics.read_from_osd_full_object.Increment();
  metrics.read_size.Add(length, 1);
  metrics.bytes_read.IncrementBy(length);
  present_blocks_.SetMarkerForRange(Range(0, object_size_));
  return length;
}

void CachedFullObject::HandlePaddingBlocks(
    const google::protobuf::RepeatedPtrField<osd::BlockMetadata>& metadata) {
  const int32_t blocks = static_cast<int32_t>(object_size_ / block_size_);
  if (metadata.size() != blocks) {
    const int32_t first =
        metadata.empty() ? blocks : metadata[0].block_number();
    const int32_t last =
        metadata.empty() ? -1 : metadata[metadata.size() - 1].block_number();
    for (int32_t b = 0; b < blocks; ++b) {
      if ((b < first || b > last) && !dirty_blocks_.IsBlockMarked(b)) {
        padding_blocks_.MarkSingleBlock(b);
      }
    }
  }
  for (const osd::BlockMetadata& md : metadata) {
    const int32_t b = md.block_number();
    if (b < 0 || b >= blocks || dirty_blocks_.IsBlockMarked(b)) continue;
    if (md.padding_block()) {
      padding_blocks_.MarkSingleBlock(b);
    } else {
      padding_blocks_.UnmarkSingleBlock(b);
    }
    if (!is_file_encrypted()) continue;
    const int64_t begin = int64_t{b} * block_size_;
    if (begin + block_size_ > data_.size()) continue;
    if (md.padding_block() || md.deallocated()) {
      data_.FillRange(Range(begin, block_size_));
    } else if (md.has_block_length() && md.block_length() >= 0 &&
               md.block_length() < block_size_) {
      data_.FillRange(
          Range(begin + md.block_length(), block_size_ - md.block_length()));
    }
  }
}

void CachedFullObject::PrepareForWrite(int64_t offset, int64_t size,
                                       int64_t eof) {
  VN_CHECK(!present_blocks_.IsAnyBlockMarked())
      << "!present_blocks_.IsAnyBlockMarked()";
  VN_CHECK(!dirty_blocks_.IsAnyBlockMarked())
      << "!dirty_blocks_.IsAnyBlockMarked()";
  const int64_t memory = allocated_memory_.load();
  if (offset == 0 && size == object_size_) {
    AllocateDataBuffer(memory);
    initialized_offset_ = object_size_;
    VN_CHECK(memory == object_size_) << "allocated_memory_ == object_size_";
    return;
  }
  if (eof == 0) {
    AllocateDataBuffer(memory);
    initialized_offset_ = 0;
    return;
  }
  const int64_t end = offset + size;
  if ((offset != 0 && offset % block_size_ != 0) ||
      (size % block_size_ != 0 && end < eof)) {
    GetStorageMetrics().read_modify_write.Increment();
    if (is_ec_file_) {
      AllocateDataBuffer(memory);
      data_.FillRange(Range(0, offset));
      if (end < memory) data_.FillRange(Range(end, memory - end));
      initialized_offset_ = object_size_;
    } else {
      ReadBlocksFromOSD({});
    }
    return;
  }
  AllocateDataBuffer(memory);
  data_.FillRange(Range(0, offset));
  initialized_offset_ = end;
}

void CachedFullObject::WriteUnmutexed(MutexLock* lock, Range range,
                                      const char* data, bool deallocate_blocks,
                                      bool is_volatile) {
  // Set after the wait: a write-back that ends meanwhile may clean the
  // object, and this write must leave it dirty.
  bool was_dirty = true;
  try {
    WaitForAsyncWrite(lock);
    was_dirty = is_volatile ? false : is_dirty_.exchange(true);
    VN_CHECK(range.End() <= allocated_memory_.load())
        << "range.End()<= allocated_memory_: " << range << " "
        << allocated_memory_.load();
    const int64_t eof = PrepareWriteAndMaybeLockEofObject();
    CallOnDestruct commit([&] { CommitWrite(range.Begin(), range.size()); });
    if (range.empty()) return;
    const int32_t first_block =
        static_cast<int32_t>(range.Begin() / block_size_);
    const int32_t last_block =
        static_cast<int32_t>((range.End() - 1) / block_size_);
    auto clear_padding = [&] {
      mutex_.AssertHeld();
      for (int32_t b = first_block; b <= last_block; ++b) {
        padding_blocks_.UnmarkSingleBlock(b);
      }
    };
    if (!data_.HasBuffer()) {
      if (deallocate_blocks) {
        const bool needs_buffer =
            range.Begin() == 0 ? (range.End() < object_size_ && eof != 0 &&
                                  range.size() % block_size_ != 0)
                               : (eof != 0 && !range.IsAligned(block_size_));
        if (!needs_buffer) {
          clear_padding();
          return;
        }
      }
      PrepareForWrite(range.Begin(), range.size(), eof);
    } else if (!is_ec_file_) {
      VN_CHECK(last_block < object_size_ / block_size_)
          << "Block out of range end_block=" << last_block << " " << range
          << " block_size=" << block_size_ << " object_size=" << object_size_;
      const bool read_first =
          (!present_blocks_.IsBlockMarked(first_block) &&
           range.Begin() % block_size_ != 0) ||
          (range.End() % block_size_ != 0 &&
           !present_blocks_.IsBlockMarked(last_block) && range.End() < eof);
      if (read_first && !present_blocks_.AreAllBlocksMarked()) {
        GetStorageMetrics().read_modify_write.Increment();
        ReadBlocksFromOSD({});
      }
    }
    VN_CHECK(data_.HasBuffer()) << "data_.get() != nullptr";
    VN_CHECK(range.End() <= object_size_) << "range.End() <= object_size_";
    if (deallocate_blocks) {
      if (range.End() < initialized_offset_) {
        data_.FillRange(range);
      } else {
        initialized_offset_ = std::min(initialized_offset_, range.Begin());
      }
    } else {
      MaybeInitializeDataToZero(Range(0, range.Begin()));
      data_.CopyIn(range, data);
      initialized_offset_ = std::max(initialized_offset_, range.End());
    }
    clear_padding();
    if (!is_volatile) {
      NoteFirstDirtyBlockUnmutexed();
      dirty_blocks_.SetMarkerForRange(range);
    }
    present_blocks_.SetMarkerForRange(range);
  } catch (...) {
    if (!is_volatile && !was_dirty) RefreshIsDirtyUnmutexed();
    throw;
  }
}

BufferView CachedFullObject::RawBlockForWriteUnmutexed(int32_t block_no,
                                                       int64_t eof) {
  if (!data_.HasBuffer()) {
    PrepareForWrite(int64_t{block_no} * block_size_, block_size_, eof);
  }
  return GetDataOfBlock(block_no);
}

char* CachedFullObject::ParityBlockMemoryUnmutexed(int32_t block_no) {
  const Range block(int64_t{block_no} * block_size_, block_size_);
  VN_CHECK(block.End() <= allocated_memory_.load())
      << "parity block " << block_no << " beyond " << allocated_memory_.load();
  if (data_.HasBuffer()) {
    MaybeInitializeDataToZero(Range(0, block.End()));
  } else {
    VN_CHECK(!present_blocks_.IsAnyBlockMarked())
        << "!present_blocks_.IsAnyBlockMarked()";
    VN_CHECK(!dirty_blocks_.IsAnyBlockMarked())
        << "!dirty_blocks_.IsAnyBlockMarked()";
    data_ = GetBufferPool()->AllocateView(allocated_memory_.load());
    data_.FillRange(Range(0, data_.size()));
    initialized_offset_ = object_size_;
  }
  present_blocks_.SetMarkerForRange(block);
  return data_.memory() + block.Begin();
}

void CachedFullObject::PrepareVolatileBlock(int32_t block_no) {
  MutexLock lock(&mutex_);
  NoteContentChangeUnmutexed();
  fresh_prefetch_.store(false);
  const Range block(int64_t{block_no} * block_size_, block_size_);
  VN_CHECK(block.End() <= allocated_memory_.load())
      << "volatile block " << block_no << " beyond "
      << allocated_memory_.load();
  if (data_.HasBuffer()) {
    MaybeInitializeDataToZero(Range(0, block.End()));
  } else {
    VN_CHECK(!present_blocks_.IsAnyBlockMarked())
        << "!present_blocks_.IsAnyBlockMarked()";
    VN_CHECK(!dirty_blocks_.IsAnyBlockMarked())
        << "!dirty_blocks_.IsAnyBlockMarked()";
    AllocateDataBuffer(allocated_memory_.load());
    data_.FillRange(Range(0, data_.size()));
    initialized_offset_ = object_size_;
  }
  data_.FillRange(block);
  present_blocks_.SetMarkerForRange(block);
}

void CachedFullObject::Truncate(int64_t old_size, int64_t new_size,
                                bool last_block_not_padding) {
  MutexLock lock(&mutex_);
  NoteContentChangeUnmutexed();
  VN_CHECK(!write_to_osd_in_progress_.load()) << "!write_to_osd_in_progress_";
  MarkPaddingAfterTruncateUnmutexed(new_size, last_block_not_padding);
  if (data_.HasBuffer()) {
    if (old_size != new_size) {
      const bool was_dirty = dirty_blocks_.IsAnyBlockMarked();
      dirty_blocks_.ClearMarkerBetween(old_size, new_size);
      if (new_size < old_size) {
        present_blocks_.ClearMarkerForRange(
            Range(new_size, RoundUp(old_size, block_size_) - new_size));
      }
      initialized_offset_ = std::min({initialized_offset_, old_size, new_size});
      if (was_dirty && !RefreshIsDirtyUnmutexed()) {
        GetCacheMetrics().current_dirty_objects.DecrementBy(1);
      }
    }
  } else {
    VN_CHECK(initialized_offset_ == 0) << "initialized_offset_ == 0";
  }
}

void CachedFullObject::ClearDirtyBlocksUnmutexed(bool keep_data) {
  if (dirty_blocks_.IsAnyBlockMarked()) {
    GetCacheMetrics().current_dirty_objects.DecrementBy(1);
  }
  dirty_blocks_.ClearMarkerForRange(Range(0, object_size_));
  is_dirty_.store(false);
  unaligned_writes_.clear();
  if (!keep_data) {
    present_blocks_.ClearMarkerForRange(Range(0, object_size_));
    data_.Clear();
    initialized_offset_ = 0;
  }
}

void CachedFullObject::ClearDirtyBlocks(bool keep_data) {
  MutexLock lock(&mutex_);
  NoteContentChangeUnmutexed();
  ClearDirtyBlocksUnmutexed(keep_data);
}

void CachedFullObject::ResetUnmutexed(const std::vector<int32_t>& blocks) {
  VN_CHECK(blocks.empty()) << "blocks_to_reset.empty()";
  if (data_.HasBuffer()) {
    const bool was_dirty = dirty_blocks_.IsAnyBlockMarked();
    for (int32_t b = 0; int64_t{b} * block_size_ < data_.size(); ++b) {
      if (present_blocks_.IsBlockMarked(b)) continue;
      dirty_blocks_.UnmarkSingleBlock(b);
      const int64_t begin = int64_t{b} * block_size_;
      data_.FillRange(
          Range(begin, std::min<int64_t>(block_size_, data_.size() - begin)));
    }
    if (was_dirty && !RefreshIsDirtyUnmutexed()) {
      GetCacheMetrics().current_dirty_objects.DecrementBy(1);
    }
  } else {
    VN_CHECK(!dirty_blocks_.IsAnyBlockMarked())
        << "!dirty_blocks_.IsAnyBlockMarked()";
    VN_CHECK(!present_blocks_.IsAnyBlockMarked())
        << "!present_blocks_.IsAnyBlockMarked()";
  }
}

void CachedFullObject::ForgetCleanBlocksUnmutexed(
    const std::vector<int32_t>& blocks) {
  // A load of an object that holds dirty blocks stores what it reads into
  // every other block, so a forgotten block next to dirty ones comes back
  // with the stored bytes as well; one past the stored end gets none and
  // must read as zeros then, not as the bytes forgotten. Cleared as
  // ranges, not bit by bit: a single unmarked bit leaves the marker's
  // hints, which would still count every block present, and a load that
  // fills the gaps around dirty bytes would find none to fill.
  const bool beside_dirty = dirty_blocks_.IsAnyBlockMarked();
  for (const int32_t b : blocks) {
    if (dirty_blocks_.IsBlockMarked(b)) continue;
    const Range block(int64_t{b} * block_size_, block_size_);
    present_blocks_.ClearMarkerForRange(block);
    if (beside_dirty && data_.HasBuffer() && block.Begin() < data_.size()) {
      data_.FillRange(
          Range(block.Begin(),
                std::min<int64_t>(block.size(), data_.size() - block.Begin())));
    }
  }
}

void CachedFullObject::TriggerPagecacheInjection(Range range) {
  if (!enable_experimental_pagecache_injection.Get()) return;
  VN_CHECK(!is_ec_file_) << "!is_ec_file_";
  if (range.empty() || !pagecache_store_cb_) return;
  refcount_.Increase();
  data_users_.fetch_add(1);
  SubmitTask("pagecache_injection", PagecachePool(),
             [this, range] { InjectIntoPagecache(range); });
}

void CachedFullObject::InjectIntoPagecache(Range range) {
  LatencyHistogramMetric::ScopeTimer timer(
      &GetCacheMetrics().pagecache_injection_time);
  const bool last_user = data_users_.fetch_sub(1) == 1;
  if (last_user) {
    BufferView data;
    {
      MutexLock lock(&mutex_);
      if (!read_blocks_.IsAnyBlockMarked() && data_.HasBuffer() &&
          range.End() <= allocated_memory_.load()) {
        MaybeInitializeDataToZero(range);
        if (is_file_encrypted()) {
          data = GetBufferPool()->AllocateView(range.size());
          data_.CopyOut(range, data.memory());
        } else {
          data = data_.CreateView(range);
        }
      }
    }
    if (data.HasBuffer()) {
      pagecache_store_cb_(object_no_, data.memory(), range);
      MutexLock lock(&mutex_);
      MarkReadUnmutexed(range);
    }
  }
  bool all_read;
  {
    MutexLock lock(&mutex_);
    all_read = read_blocks_.AreAllBlocksMarked();
  }
  const int64_t object_no = object_no_;
  std::shared_ptr<CachedObjectOwner> cache = cache_.lock();
  // The object may be gone once the reference is.
  refcount_.Decrease();
  if (all_read && cache != nullptr) cache->TryDropIfClean(object_no, false);
}

void CachedFullObject::InstallCleanDataUnmutexed(const BufferView& data) {
  const int64_t memory = allocated_memory_.load();
  AllocateDataBuffer(memory);
  std::string plain(static_cast<size_t>(memory), '\0');
  data.CopyOut(Range(0, memory), plain.data());
  data_.CopyIn(Range(0, memory), plain.data());
  initialized_offset_ = object_size_;
  present_blocks_.SetMarkerForRange(Range(0, object_size_));
}

BufferView CachedFullObject::GetRangeUnmutexed(Range range) {
  MaybeInitializeDataToZero(range);
  return data_.CreateView(range);
}

}  // namespace varnelo
