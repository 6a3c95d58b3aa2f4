// Copyright the libvarnelo authors.

#include "cache/cached_blocked_object.h"

#include <algorithm>
#include <utility>

#include "base/exceptions.h"
#include "base/log.h"
#include "cache/cached_object_internal.h"
#include "cache/common/cache_configuration.h"
#include "cache/common/cache_metrics.h"
#include "cache/common/encrypted_buffer_operations.h"
#include "cache/common/file_size_holder.h"
#include "data/STORAGESERVICE.pb.h"
#include "net/buffer_pool.h"
#include "threads/call_on_destruct.h"

namespace varnelo {

using cached_object_internal::RoundUp;

namespace {

// Where a load that runs without the object's mutex puts the listed blocks
// of a blocked object: one staged buffer per block, in list order.
class StagedBlocksTarget : public ReadToCacheTarget {
 public:
  StagedBlocksTarget(const std::vector<int32_t>* blocks,
                     std::vector<BufferView>* buffers)
      : blocks_(blocks), buffers_(buffers) {}

  BufferView GetBlockDataForRead(int32_t block_no,
                                 int64_t* offset_in_block) override {
    *offset_in_block = 0;
    auto it = std::lower_bound(blocks_->begin(), blocks_->end(), block_no);
    if (it == blocks_->end() || *it != block_no) return BufferView();
    return (*buffers_)[it - blocks_->begin()];
  }

 private:
  const std::vector<int32_t>* const blocks_;
  std::vector<BufferView>* const buffers_;
};

}  // namespace

// ---------------------------------------------------------------------------
// CachedBlockedObject

CachedBlockedObject::CachedBlockedObject(CachedObjectParams params)
    : CachedObject(std::move(params)),
      data_(std::max<size_t>(1, object_size_ / block_size_ / 10)) {
  MutexLock lock(&mutex_);
  data_.max_load_factor(1.0);
  GetCacheMetrics().current_blocked_objects_cached.IncrementBy(1);
}

CachedBlockedObject::~CachedBlockedObject() {
  GetCacheMetrics().current_blocked_objects_cached.DecrementBy(1);
  MutexLock lock(&mutex_);
  data_.clear();
}

BufferView* CachedBlockedObject::FindBlock(int32_t block_no) {
  auto it = data_.find(block_no);
  return it == data_.end() ? nullptr : &it->second;
}

bool CachedBlockedObject::RemoveBlock(int32_t block_no) {
  return data_.erase(block_no) > 0;
}

BufferView CachedBlockedObject::NewBlockBuffer(int64_t size, int32_t block_no) {
  VN_CHECK(block_no >= 0 && block_no < object_size_ / block_size_)
      << "block_no >= 0 && block_no < object_size_ / block_size_: " << block_no
      << " < " << object_size_ << " / " << block_size_;
  BufferView buffer;
  if (is_file_encrypted()) {
    VN_CHECK(size % block_size_ == 0) << "size % block_size_ == 0: " << size;
    buffer = GetBufferPool()->AllocateViewWithOperations(
        size, MakeBufferOperations(block_no, 0));
  } else {
    buffer = GetBufferPool()->AllocateView(size);
  }
  VN_CHECK(buffer.memory() != nullptr) << "data_[block_no].get() != nullptr";
  return buffer;
}

void CachedBlockedObject::AllocateDataBuffer(int64_t size, int32_t block_no) {
  BufferView buffer = NewBlockBuffer(size, block_no);
  data_[block_no] = std::move(buffer);
}

BufferView CachedBlockedObject::GetBlockData(int32_t block_no) {
  BufferView* block = FindBlock(block_no);
  VN_CHECK(block != nullptr)
      << "it != data_.end(): Block not allocated: " << block_no;
  return *block;
}

BufferView CachedBlockedObject::GetDataOfBlock(int32_t block_no) {
  fresh_prefetch_.store(false);
  BufferView* block = FindBlock(block_no);
  VN_CHECK(block != nullptr)
      << "result != nullptr: Block not allocated: " << block_no;
  return *block;
}

BufferView CachedBlockedObject::GetBlockBufferUnmutexed(int32_t block_no) {
  fresh_prefetch_.store(false);
  if (FindBlock(block_no) == nullptr) AllocateDataBuffer(block_size_, block_no);
  return *FindBlock(block_no);
}

BufferView CachedBlockedObject::GetBlockBuffer(int32_t block_no) {
  MutexLock lock(&mutex_);
  return GetBlockBufferUnmutexed(block_no);
}

bool CachedBlockedObject::IsBlockPresentUnmutexed(int32_t block_no) {
  return FindBlock(block_no) != nullptr;
}

bool CachedBlockedObject::IsBlockPresent(int32_t block_no) {
  MutexLock lock(&mutex_);
  return IsBlockPresentUnmutexed(block_no);
}

BufferView CachedBlockedObject::GetBlockDataForRead(int32_t block_no,
                                                    int64_t* offset_in_block) {
  // The copy step of a load runs under the object's mutex, with a filter of
  // the listed blocks, all of which have a clean buffer.
  mutex_.AssertHeld();
  *offset_in_block = 0;
  BufferView* block = FindBlock(block_no);
  VN_CHECK(block != nullptr)
      << "it != data_.end(): Block not allocated: " << block_no;
  VN_CHECK(!dirty_blocks_.IsBlockMarked(block_no))
      << "!dirty_blocks_.IsBlockMarked(block_no): Was about to over-read "
         "dirty data: "
      << block_no;
  return *block;
}

int64_t CachedBlockedObject::ReserveMemory(Range range) {
  if (allocated_memory_.load() >= range.End()) return 0;
  MutexLock lock(&mutex_);
  if (allocated_memory_.load() >= range.End() || range.empty()) return 0;
  const int32_t first = static_cast<int32_t>(range.Begin() / block_size_);
  const int32_t last = static_cast<int32_t>((range.End() - 1) / block_size_);
  int64_t new_blocks = 0;
  for (int32_t b = first; b <= last; ++b) {
    if (!allocated_blocks_.IsBlockMarked(b)) ++new_blocks;
  }
  ChargeToBudget(new_blocks * block_size_);
  charged_blocks_.fetch_add(new_blocks);
  allocated_blocks_.SetMarkerForRange(range);
  if (allocated_blocks_.IsRangeMarked(Range(0, range.End()))) {
    allocated_memory_.store(
        std::max(allocated_memory_.load(), RoundUp(range.End(), block_size_)));
  }
  return new_blocks * block_size_;
}

bool CachedBlockedObject::AreDirtyBlocksComplete() {
  if (config_->opened_for_direct_io()) return true;
  return dirty_blocks_.GetMarkedEnd() == object_size_;
}

std::vector<int32_t> CachedBlockedObject::PrepareForRead(int64_t offset,
                                                         int64_t size) {
  std::vector<int32_t> to_load;
  if (size <= 0) return to_load;
  const int32_t first = static_cast<int32_t>(offset / block_size_);
  const int32_t last = static_cast<int32_t>((offset + size - 1) / block_size_);
  for (int32_t b = first; b <= last; ++b) {
    if (FindBlock(b) != nullptr) continue;
    VN_CHECK(allocated_blocks_.IsBlockMarked(b))
        << "allocated_blocks_.IsBlockMarked(block_number): " << b;
    AllocateDataBuffer(block_size_, b);
    to_load.push_back(b);
  }
  return to_load;
}

int64_t CachedBlockedObject::ReadUnmutexed(Range range, ReadResultView* result,
                                           bool is_prefetch,
                                           bool* read_from_cache,
                                           BlockMarkerView* already_read,
                                           const DetachedLoad* detached) {
  const std::vector<int32_t> to_load =
      PrepareForRead(range.Begin(), range.size());
  int64_t loaded = 0;
  int64_t first = 0;
  if (!to_load.empty()) {
    loaded = ReadBlocksFromOSD(to_load);
    first = int64_t{to_load.front()} * block_size_;
    *read_from_cache = false;
  } else if (detached != nullptr) {
    loaded = detached->bytes;
    first = int64_t{detached->blocks.front()} * block_size_;
    *read_from_cache = false;
  } else {
    *read_from_cache = true;
  }
  const int64_t local = LocalSizeOfObject();
  const int64_t valid =
      (loaded > 0 && local < first + loaded) ? first + loaded : local;
  const int64_t served =
      std::max<int64_t>(0, std::min(range.size(), valid - range.Begin()));
  CopyToReadResult(range.Begin(), served, result, already_read);
  fresh_prefetch_.store(is_prefetch);
  return served;
}

std::optional<CachedObject::DetachedLoad>
CachedBlockedObject::PlanDetachedLoadUnmutexed(Range range) {
  if (is_ec_file_ || range.empty()) return std::nullopt;
  DetachedLoad load;
  const int32_t first = static_cast<int32_t>(range.Begin() / block_size_);
  const int32_t last = static_cast<int32_t>((range.End() - 1) / block_size_);
  for (int32_t b = first; b <= last; ++b) {
    if (FindBlock(b) != nullptr) continue;
    // A block without memory is refused under the mutex, as it always was.
    if (!allocated_blocks_.IsBlockMarked(b)) return std::nullopt;
    load.blocks.push_back(b);
  }
  if (load.blocks.empty()) return std::nullopt;
  load.to_read = Range(
      int64_t{load.blocks.front()} * block_size_,
      (int64_t{load.blocks.back()} - load.blocks.front() + 1) * block_size_);
  return load;
}

void CachedBlockedObject::RunDetachedLoad(DetachedLoad* load) {
  load->buffers.clear();
  for (const int32_t b : load->blocks) {
    load->buffers.push_back(NewBlockBuffer(block_size_, b));
  }
  StagedBlocksTarget target(&load->blocks, &load->buffers);
  load->bytes = transfer_.ReadWithRetry(
      load->to_read,
      [this, load, &target](const ObjectReadAnswer& answer) -> int64_t {
        CheckWholeEncryptedBlocks(answer.data);
        std::string error;
        const int64_t result =
            storage_io_->Process(answer.data, answer.metadata, &load->blocks,
                                 &target, false, nullptr, &error);
        if (result == -1) {
          VN_LOG(kLogError) << "File " << file_id() << " object " << object_no_
                            << " " << error;
          return -1;
        }
        load->metadata.CopyFrom(answer.metadata);
        load->data_size = answer.data.size();
        return result;
      });
}

void CachedBlockedObject::InstallDetachedLoadUnmutexed(DetachedLoad* load) {
  std::vector<int32_t> installed;
  for (size_t i = 0; i < load->blocks.size(); ++i) {
    const int32_t b = load->blocks[i];
    // No block appears between plan and install but by a change that moves
    // the epoch; a block that has memory keeps it.
    if (FindBlock(b) != nullptr) continue;
    data_[b] = std::move(load->buffers[i]);
    installed.push_back(b);
  }
  try {
    HandlePaddingBlocks(installed, load->metadata);
  } catch (const VarneloException&) {
    ResetUnmutexed(installed);
    throw;
  }
  StorageMetrics& metrics = GetStorageMetrics();
  metrics.read_from_osd_blocks.Increment();
  metrics.read_size.Add(load->data_size, 1);
  metrics.bytes_read.IncrementBy(load->data_size);
}

int64_t CachedBlockedObject::AbsorbReadResponse(
    const std::vector<int32_t>& blocks, const ObjectReadAnswer& answer) {
  const BufferView& data = answer.data;
  const google::protobuf::RepeatedPtrField<osd::BlockMetadata>& metadata =
      answer.metadata;
  std::string error;
  const int64_t result = storage_io_->Process(data, metadata, &blocks, this,
                                              false, nullptr, &error);
  if (result == -1) {
    VN_LOG(kLogError) << "File " << file_id() << " object " << object_no_ << " "
                      << error;
    return -1;
  }
  HandlePaddingBlocks(blocks, metadata);
  StorageMetrics& metrics = GetStorageMetrics();
  metrics.read_from_osd_blocks.Increment();
  metrics.read_size.Add(data.size(), 1);
  metrics.bytes_read.IncrementBy(data.size());
  return result;
}

void CachedBlockedObject::HandlePaddingBlocks(
    const std::vector<int32_t>& blocks,
    const google::protobuf::RepeatedPtrField<osd::BlockMetadata>& metadata) {
  const bool bookkeeping = is_padding_block_bookkeeping_enabled();
  // A listed block without an answer holds nothing at the data service.
  auto nothing_stored = [&](int32_t block_no) {
    mutex_.AssertHeld();
    BufferView* block = FindBlock(block_no);
    if (block != nullptr) block->FillRange(Range(0, block->size()));
    if (bookkeeping) padding_blocks_.MarkSingleBlock(block_no);
  };
  size_t next = 0;
  for (const osd::BlockMetadata& md : metadata) {
    while (next < blocks.size() && blocks[next] < md.block_number()) {
      nothing_stored(blocks[next++]);
    }
    if (next == blocks.size()) return;
    if (md.block_number() != blocks[next]) continue;
    const int32_t block_no = blocks[next++];
    if (!bookkeeping) continue;
    if (md.padding_block()) {
      padding_blocks_.MarkSingleBlock(block_no);
    } else {
      padding_blocks_.UnmarkSingleBlock(block_no);
    }
    if (!is_file_encrypted()) continue;
    BufferView* block = FindBlock(block_no);
    if (block == nullptr) continue;
    if (md.deallocated()) {
      VN_THROW_UNLESS(md.block_length() == block_size_,
                      "Deallocated block " << block_no << " of " << file_id()
                                           << " has length "
                                           << md.block_length());
      block->FillRange(Range(0, block->size()));
    } else if (!md.has_block_length() || md.block_length() < block_size_) {
      VN_THROW_UNLESS(md.has_block_length(), "md.has_block_length(): block "
                                                 << block_no << " of "
                                                 << file_id());
      VN_THROW_UNLESS(md.block_length() >= 0, "Negative block length "
                                                  << md.block_length() << " of "
                                                  << file_id());
      block->FillRange(
          Range(md.block_length(), block->size() - md.block_length()));
    }
  }
  while (next < blocks.size()) nothing_stored(blocks[next++]);
}

std::vector<int32_t> CachedBlockedObject::PrepareForWrite(
    Range range, int64_t eof, bool deallocate_blocks) {
  std::vector<int32_t> to_read;
  if (range.empty()) return to_read;
  const int32_t first = static_cast<int32_t>(range.Begin() / block_size_);
  const int32_t last = static_cast<int32_t>((range.End() - 1) / block_size_);
  const int32_t last_stored =
      eof < range.End() ? static_cast<int32_t>((eof - 1) / block_size_) : last;
  if (eof > 0) {
    for (int32_t b = first; b <= last_stored; ++b) {
      if (FindBlock(b) != nullptr) continue;
      const int64_t block_begin = int64_t{b} * block_size_;
      const int64_t stored = std::min<int64_t>(block_size_, eof - block_begin);
      VN_CHECK(stored > 0) << "actual_size_of_block > 0";
      const bool partial =
          range.Begin() > block_begin || range.End() < block_begin + stored;
      // Only whole blocks go as deallocations; a block the range covers up
      // to the end of the object's data is shorter than a block and must be
      // written as zeros instead.
      if (!partial && deallocate_blocks && stored == block_size_) continue;
      VN_CHECK(allocated_blocks_.IsBlockMarked(b))
          << "allocated_blocks_.IsBlockMarked(block_number): " << b;
      AllocateDataBuffer(block_size_, b);
      BufferView* block = FindBlock(b);
      VN_CHECK(block != nullptr) << "block_data != nullptr";
      if (!partial) {
        if (stored < block_size_) block->FillRange(Range(0, block_size_));
      } else if (is_ec_file_) {
        block->FillRange(Range(0, block_size_));
      } else {
        to_read.push_back(b);
      }
    }
  }
  for (int32_t b = std::max(first, last_stored); b <= last; ++b) {
    if (FindBlock(b) != nullptr) continue;
    if (eof > 0 && b <= last_stored && deallocate_blocks) continue;
    VN_CHECK(allocated_blocks_.IsBlockMarked(b))
        << "allocated_blocks_.IsBlockMarked(block_number): " << b;
    AllocateDataBuffer(block_size_, b);
    FindBlock(b)->FillRange(Range(0, block_size_));
  }
  return to_read;
}

void CachedBlockedObject::WriteBlock(int32_t block_no, int64_t offset_in_block,
                                     int64_t length, const char* data,
                                     bool deallocate_blocks, bool is_volatile) {
  BufferView* block = FindBlock(block_no);
  VN_CHECK(block != nullptr || deallocate_blocks)
      << "buffer_view != nullptr || deallocate_blocks: " << block_no;
  padding_blocks_.UnmarkSingleBlock(block_no);
  if (!deallocate_blocks) {
    block->CopyIn(Range(offset_in_block, length), data);
  } else if (block != nullptr) {
    block->FillRange(Range(offset_in_block, length));
  }
  if (!is_volatile && block != nullptr) {
    NoteFirstDirtyBlockUnmutexed();
    dirty_blocks_.SetMarkerForRange(
        Range(int64_t{block_no} * block_size_ + offset_in_block, length));
  }
}

void CachedBlockedObject::WriteUnmutexed(MutexLock* lock, Range range,
                                         const char* data,
                                         bool deallocate_blocks,
                                         bool is_volatile) {
  // Set after the wait: a write-back that ends meanwhile may clean the
  // object, and this write must leave it dirty.
  bool was_dirty = true;
  try {
    WaitForAsyncWrite(lock);
    was_dirty = is_volatile ? false : is_dirty_.exchange(true);
    VN_CHECK(range.empty() || allocated_blocks_.IsRangeMarked(range))
        << "range.empty() || allocated_blocks_.IsRangeMarked(range): " << range;
    const int64_t eof = PrepareWriteAndMaybeLockEofObject();
    CallOnDestruct commit([&] { CommitWrite(range.Begin(), range.size()); });
    const std::vector<int32_t> to_read =
        PrepareForWrite(range, eof, deallocate_blocks);
    if (!to_read.empty()) {
      GetStorageMetrics().read_modify_write.Increment();
      VN_CHECK(!is_ec_file_) << "!is_ec_file_: Read before write for EC files";
      ReadBlocksFromOSD(to_read);
    }
    int64_t done = 0;
    while (done < range.size()) {
      const int64_t position = range.Begin() + done;
      const int32_t block = static_cast<int32_t>(position / block_size_);
      const int64_t offset_in_block = position % block_size_;
      const int64_t length =
          std::min<int64_t>(block_size_ - offset_in_block, range.size() - done);
      WriteBlock(block, offset_in_block, length,
                 deallocate_blocks ? nullptr : data + done, deallocate_blocks,
                 is_volatile);
      done += length;
    }
    if (!is_volatile && !dirty_blocks_.IsAnyBlockMarked()) {
      // A deallocating write over blocks without buffers dirties nothing.
      is_dirty_.store(false);
    }
  } catch (...) {
    if (!is_volatile && !was_dirty) RefreshIsDirtyUnmutexed();
    throw;
  }
}

BufferView CachedBlockedObject::RawBlockForWriteUnmutexed(int32_t block_no,
                                                          int64_t /*eof*/) {
  fresh_prefetch_.store(false);
  if (FindBlock(block_no) == nullptr) AllocateDataBuffer(block_size_, block_no);
  return *FindBlock(block_no);
}

char* CachedBlockedObject::ParityBlockMemoryUnmutexed(int32_t block_no) {
  VN_CHECK(allocated_blocks_.IsBlockMarked(block_no))
      << "allocated_blocks_.IsBlockMarked(block_no): " << block_no;
  VN_CHECK(block_no >= 0 && block_no < object_size_ / block_size_)
      << "parity block " << block_no;
  BufferView& slot = data_[block_no];
  slot = GetBufferPool()->AllocateView(block_size_);
  return slot.memory();
}

void CachedBlockedObject::PrepareVolatileBlock(int32_t block_no) {
  MutexLock lock(&mutex_);
  NoteContentChangeUnmutexed();
  fresh_prefetch_.store(false);
  VN_CHECK(allocated_blocks_.IsBlockMarked(block_no))
      << "allocated_blocks_.IsBlockMarked(block_no): " << block_no;
  AllocateDataBuffer(block_size_, block_no);
  FindBlock(block_no)->FillRange(Range(0, block_size_));
}

void CachedBlockedObject::Truncate(int64_t old_size, int64_t new_size,
                                   bool last_block_not_padding) {
  MutexLock lock(&mutex_);
  NoteContentChangeUnmutexed();
  VN_CHECK(!write_to_osd_in_progress_.load()) << "!write_to_osd_in_progress_";
  MarkPaddingAfterTruncateUnmutexed(new_size, last_block_not_padding);
  if (old_size == new_size) return;
  const bool was_dirty = dirty_blocks_.IsAnyBlockMarked();
  const int64_t smaller = std::min(old_size, new_size);
  const int64_t larger = std::max(old_size, new_size);
  dirty_blocks_.ClearMarkerForRange(
      Range(smaller, RoundUp(larger, block_size_) - smaller));
  if (old_size < new_size) {
    const int32_t first = static_cast<int32_t>(old_size / block_size_);
    const int32_t end = static_cast<int32_t>(new_size / block_size_);
    for (int32_t b = first; b < end; ++b) {
      BufferView* block = FindBlock(b);
      if (block == nullptr) continue;
      const int64_t from = b == first ? old_size % block_size_ : 0;
      block->FillRange(Range(from, block_size_ - from));
    }
  } else {
    const int32_t first =
        static_cast<int32_t>(RoundUp(new_size, block_size_) / block_size_);
    const int32_t last = static_cast<int32_t>((old_size - 1) / block_size_);
    for (int32_t b = first; b <= last; ++b) RemoveBlock(b);
    const int64_t tail = new_size % block_size_;
    BufferView* block = FindBlock(static_cast<int32_t>(new_size / block_size_));
    if (tail > 0 && block != nullptr) {
      block->FillRange(Range(tail, block_size_ - tail));
    }
  }
  if (was_dirty && !RefreshIsDirtyUnmutexed()) {
    GetCacheMetrics().current_dirty_objects.DecrementBy(1);
  }
}

void CachedBlockedObject::InstallCleanDataUnmutexed(const BufferView& data) {
  std::string plain(static_cast<size_t>(block_size_), '\0');
  for (int32_t b = 0; b < object_size_ / block_size_; ++b) {
    AllocateDataBuffer(block_size_, b);
    data.CopyOut(Range(int64_t{b} * block_size_, block_size_), plain.data());
    FindBlock(b)->CopyIn(Range(0, block_size_), plain.data());
  }
}

void CachedBlockedObject::ClearDirtyBlocksUnmutexed(bool keep_data) {
  if (dirty_blocks_.IsAnyBlockMarked()) {
    GetCacheMetrics().current_dirty_objects.DecrementBy(1);
  }
  dirty_blocks_.ClearMarkerForRange(Range(0, object_size_));
  is_dirty_.store(false);
  unaligned_writes_.clear();
  if (!keep_data) data_.clear();
}

void CachedBlockedObject::ClearDirtyBlocks(bool keep_data) {
  MutexLock lock(&mutex_);
  NoteContentChangeUnmutexed();
  ClearDirtyBlocksUnmutexed(keep_data);
}

void CachedBlockedObject::ResetUnmutexed(const std::vector<int32_t>& blocks) {
  const bool was_dirty = dirty_blocks_.IsAnyBlockMarked();
  for (int32_t b : blocks) {
    dirty_blocks_.ClearMarkerForRange(
        Range(int64_t{b} * block_size_, block_size_));
    RemoveBlock(b);
  }
  if (was_dirty && !RefreshIsDirtyUnmutexed()) {
    GetCacheMetrics().current_dirty_objects.DecrementBy(1);
  }
}

void CachedBlockedObject::ForgetCleanBlocksUnmutexed(
    const std::vector<int32_t>& blocks) {
  for (const int32_t b : blocks) {
    if (dirty_blocks_.IsAnyBlockMarkedInRange(
            Range(int64_t{b} * block_size_, block_size_))) {
      continue;
    }
    RemoveBlock(b);
  }
}

}  // namespace varnelo
