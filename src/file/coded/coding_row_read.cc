// Copyright the libvarnelo authors.
//
// Reads out of a coding row: block rows made present on every stripe,
// reconstructing the stripes that cannot deliver them, and the delivery of
// one stripe's block to a reader or, raw, to a caller's buffer.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "base/join_numbers.h"
#include "base/log.h"
#include "cache/cached_object.h"
#include "cache/common/cache_configuration.h"
#include "cache/common/read_result.h"
#include "cache/object_cache_io.h"
#include "ec/ec_state_holder.h"
#include "file/coded/coded_metrics.h"
#include "file/coded/coding_row.h"
#include "file/coded/coding_row_segment.h"
#include "file/coded/ec_memory_holder.h"
#include "file/coded/stripe_read_error.h"
#include "net/buffer_pool.h"
#include "threads/rpc_retry_mode.h"
#include "threads/trace_log.h"

namespace varnelo {

bool CodingRow::LoadAndRecoverBlockRows(int64_t segment_size, int32_t first,
                                        int32_t last, bool data_first,
                                        const std::vector<int>& left_out) {
  ForgetBlocksChangedElsewhere();
  EnsureEncoded();
  const int64_t begin = int64_t{first} * block_size_;
  const int64_t length = int64_t{last - first + 1} * block_size_;
  std::vector<int> failed;
  bool current = true;
  if (data_first && left_out.empty()) {
    current = LoadRangeIntoCache(begin, length, 0, data_blocks_, &failed);
    if (failed.empty()) return true;
    current =
        LoadRangeIntoCache(begin, length, data_blocks_, stripes_, &failed) &&
        current;
  } else {
    current = LoadRangeIntoCache(begin, length, 0, stripes_, &failed);
  }
  for (const int stripe : left_out) {
    if (std::find(failed.begin(), failed.end(), stripe) == failed.end()) {
      failed.push_back(stripe);
    }
  }
  if (failed.empty()) return true;
  if (!current) return false;
  if (static_cast<int32_t>(failed.size()) > code_blocks_) return false;
  // A state read on another thread since the loads began.
  if (ForgetBlocksChangedElsewhere()) return false;
  RecoverToVolatile(segment_size, failed, first, last,
                    /*keep_held_blocks=*/false);
  return true;
}

int64_t CodingRow::ReadRecoveredBlock(int stripe, int64_t offset, int64_t size,
                                      int64_t segment_size, ReadResultView* out,
                                      const std::vector<int>& left_out) {
  VN_CHECK(stripe >= 0 && stripe < stripes_) << "stripe " << stripe;
  VN_CHECK(size >= 0 && size <= block_size_)
      << "range.size() <= block_size_ " << size;
  VN_CHECK(offset >= 0 && offset % block_size_ + size <= block_size_)
      << "one block only: offset " << offset << " size " << size;
  const int32_t block = static_cast<int32_t>(offset / block_size_);
  try {
    if (!LoadAndRecoverBlockRows(segment_size, block, block, false, left_out)) {
      return -1;
    }
  } catch (const EcErrorException& e) {
    // A source block went missing from the cache since the load: the
    // read's retry loads it again. Any other failure is the decode's
    // verdict on what the stripes hold (a system the codec cannot solve,
    // stripes that disagree), which no retry of the same sources changes:
    // it fails the read.
    VN_LOG(kLogWarning) << "Recovery of block " << block << " of row " << row_
                        << " of file " << segment_->GetFileId()
                        << " failed: " << e.what();
    if (e.posix_errno() != EAGAIN) throw;
    return -1;
  }
  // A read that only wants the bytes counted (a prefetch) is done here.
  if (out == nullptr) return size;
  CachedObject* object = referenced_object(stripe);
  VN_CHECK(object != nullptr) << "referenced_objects_[stripe_no] != nullptr "
                              << segment_->GetFileId() << " " << stripe;
  if (!object->IsBlockPresent(block)) {
    out->AddZeroRange(0, size);
    return size;
  }
  try {
    ReadResultView view(out, 0, size);
    const int64_t n = std::clamp<int64_t>(
        object->Read(Range(offset, size), &view, false, nullptr), 0, size);
    if (n < size) out->AddZeroRange(n, size - n);
  } catch (const VarneloException& e) {
    // The block is present and pinned, so the cache has no reason to fail;
    // should it still, the read is lost for this attempt, not the process.
    VN_LOG(kLogError) << "Error while read from cache " << segment_->GetFileId()
                      << " Error during read from preloaded or dirty coding "
                         "row. "
                      << ec_state_holder_->ShortDescription() << ", "
                      << e.what();
    return -1;
  }
  return size;
}

int64_t CodingRow::RecoverToBuffer(int stripe, int64_t offset, int64_t length,
                                   char* buffer) {
  VN_CHECK(buffer != nullptr) << "buffer != nullptr " << segment_->GetFileId();
  TraceScope trace("CodingRow::RecoverToBuffer::begin",
                   "CodingRow::RecoverToBuffer::end");
  GetCodedMetrics().recover_to_buffer_count.Increment();
  ScopedRpcRetryMode mode(kRpcRetryModeOnlyRedirect, true);

  const int64_t size = segment_->GetSegmentDataSize();
  if (size <= 0) return 0;
  const int32_t used = ec_state_holder_->GetNumStripesForSize(size);
  if (stripe >= used) return 0;
  const int64_t on_row = GetNumBytesOnRowForStripe(size, stripe);
  if (offset >= on_row) return 0;
  length = std::min(length, on_row - offset);

  const int32_t start_block = static_cast<int32_t>(offset / block_size_);
  int64_t in_block = offset % block_size_;
  int64_t end_block = (offset + length) / block_size_;
  if ((offset + length) % block_size_ == 0) --end_block;
  VN_CHECK(length <= block_size_)
      << "effective_bytes_to_recover <= block_size_ " << length;
  VN_CHECK(end_block == start_block)
      << "end_block == start_block " << end_block << " " << start_block;

  const bool encrypted = IsEncrypted();
  if (encrypted) {
    // Ciphertext only decrypts block by block.
    in_block = 0;
    length = block_size_;
  }

  const std::vector<int> readable =
      ec_state_holder_->GetReadableStripesForRecovery(used, {stripe});
  std::vector<CachedObject*> objects = referenced_objects();
  const Range block_range(int64_t{start_block} * block_size_, block_size_);

  int32_t needed = data_blocks_;
  std::vector<int> erasures;
  std::vector<int> stripes_with_data;
  std::vector<int> padding_parity;
  // Source stripe -> its block; kept alive until the codec is done.
  std::vector<std::pair<int, BufferView>> sources;
  for (int i = 0; i < stripes_; ++i) {
    if (needed == 0) {
      erasures.push_back(i);
      continue;
    }
    if (i >= used && i < data_blocks_) {
      // Beyond the data: the codec saw zeros there.
      sources.emplace_back(i, AllocateBlockBuffer(i, start_block, false));
      --needed;
      continue;
    }
    if (std::find(readable.begin(), readable.end(), i) == readable.end()) {
      erasures.push_back(i);
      continue;
    }
    VN_CHECK(objects[i] != nullptr)
        << "referenced_objects_[stripe_no] != nullptr " << segment_->GetFileId()
        << " " << i;
    try {
      int64_t read_bytes = 0;
      bool is_padding = false;
      BufferView raw =
          objects[i]->ReadRaw(block_range, &read_bytes, &is_padding);
      BufferView block = GetBufferPool()->AllocateView(block_size_);
      std::memset(block.memory(), 0, block_size_);
      std::memcpy(block.memory(), raw.memory(),
                  std::min<int64_t>(raw.size(), block_size_));
      sources.emplace_back(i, std::move(block));
      --needed;
      if (!is_padding) {
        stripes_with_data.push_back(i);
      } else if (i >= data_blocks_) {
        padding_parity.push_back(i);
      }
    } catch (const VarneloException& e) {
      ThrowIfFileDeleted(e, segment_->GetFileId());
      HandleStripeReadError(ec_state_holder_, segment_->GetFileId(), i,
                            AsStripeReadError(e));
      erasures.push_back(i);
    }
  }

  if (encrypted && !padding_parity.empty()) {
    // A parity block never written: the whole block row is a hole, whose
    // stored form is the encrypted zero block.
    ThrowIfDataBesidePaddingParity(start_block, stripes_with_data,
                                   padding_parity);
    BufferView zero = AllocateBlockBuffer(stripe, start_block, false);
    std::memcpy(buffer, zero.memory() + in_block, length);
    return length;
  }
  if (static_cast<int32_t>(erasures.size()) > code_blocks_) {
    VN_LOG(kLogError) << "RecoverToBuffer failed on row " << row_ << " of file "
                      << segment_->GetFileId() << " Asked to restore "
                      << erasures.size()
                      << " stripes, but code can only tolerate up to "
                      << code_blocks_ << " "
                      << ec_state_holder_->ShortDescription();
    return -1;
  }
  std::sort(erasures.begin(), erasures.end());
  erasures.erase(std::unique(erasures.begin(), erasures.end()), erasures.end());
  EcRepairMemoryHolder memory(segment_->GetFileId(), erasures, data_blocks_,
                              code_blocks_, block_size_);
  for (auto& [source, block] : sources) memory.SetData(source, block.memory());
  if (!encoder_.Repair(erasures, memory.data(), memory.parity())) {
    VN_LOG(kLogError) << "RecoverToBuffer cannot decode row " << row_
                      << " of file " << segment_->GetFileId() << ": erasures "
                      << JoinNumbers(erasures);
    return -1;
  }
  std::memcpy(buffer, memory.GetData(stripe) + in_block, length);
  return length;
}

}  // namespace varnelo
