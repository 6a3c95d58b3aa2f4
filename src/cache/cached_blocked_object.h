// Copyright the libvarnelo authors.
//
// The blocked layout of a cached object: one buffer per block; only the
// touched blocks are loaded and held, and a block is present when it has a
// buffer.
//
// Thread-safety: as CachedObject (cached_object.h).

#ifndef VARNELO_CACHE_CACHED_BLOCKED_OBJECT_H_
#define VARNELO_CACHE_CACHED_BLOCKED_OBJECT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cache/cached_object.h"

namespace varnelo {

class CachedBlockedObject : public CachedObject, public ReadToCacheTarget {
 public:
  explicit CachedBlockedObject(CachedObjectParams params);
  ~CachedBlockedObject() override;

  void Truncate(int64_t old_size, int64_t new_size,
                bool last_block_not_padding) override EXCLUDES(mutex_);
  int64_t ReserveMemory(Range range) override EXCLUDES(mutex_);
  bool IsBlockGranular() const override { return true; }
  bool IsBlocked() const override { return true; }
  void TriggerPagecacheInjection(Range) override {}
  BufferView GetBlockBuffer(int32_t block_no) override EXCLUDES(mutex_);
  bool IsBlockPresent(int32_t block_no) override EXCLUDES(mutex_);
  void PrepareVolatileBlock(int32_t block_no) override EXCLUDES(mutex_);
  bool AreDirtyBlocksComplete() override REQUIRES(mutex_);
  void ClearDirtyBlocks(bool keep_data) override EXCLUDES(mutex_);

  // ReadToCacheTarget: the block's buffer, which must exist and be clean.
  // Called by the copy step while the object's mutex is held.
  BufferView GetBlockDataForRead(int32_t block_no,
                                 int64_t* offset_in_block) override;

 protected:
  int64_t ReadUnmutexed(Range range, ReadResultView* result, bool is_prefetch,
                        bool* read_from_cache, BlockMarkerView* already_read,
                        const DetachedLoad* loaded) override REQUIRES(mutex_);
  // The missing blocks of a replicated object load without the mutex.
  std::optional<DetachedLoad> PlanDetachedLoadUnmutexed(Range range) override
      REQUIRES(mutex_);
  void RunDetachedLoad(DetachedLoad* load) override EXCLUDES(mutex_);
  void InstallDetachedLoadUnmutexed(DetachedLoad* load) override
      REQUIRES(mutex_);
  void WriteUnmutexed(MutexLock* lock, Range range, const char* data,
                      bool deallocate_blocks, bool is_volatile) override
      REQUIRES(mutex_);
  void ResetUnmutexed(const std::vector<int32_t>& blocks) override
      REQUIRES(mutex_);
  void ForgetCleanBlocksUnmutexed(const std::vector<int32_t>& blocks) override
      REQUIRES(mutex_);
  void ClearDirtyBlocksUnmutexed(bool keep_data) override REQUIRES(mutex_);
  void InstallCleanDataUnmutexed(const BufferView& data) override
      REQUIRES(mutex_);
  int64_t AbsorbReadResponse(const std::vector<int32_t>& blocks,
                             const ObjectReadAnswer& answer) override
      REQUIRES(mutex_);
  BufferView GetDataOfBlock(int32_t block_no) override REQUIRES(mutex_);
  BufferView GetBlockData(int32_t block_no) override REQUIRES(mutex_);
  BufferView GetBlockBufferUnmutexed(int32_t block_no) override
      REQUIRES(mutex_);
  bool IsBlockPresentUnmutexed(int32_t block_no) override REQUIRES(mutex_);
  BufferView RawBlockForWriteUnmutexed(int32_t block_no, int64_t eof) override
      REQUIRES(mutex_);
  char* ParityBlockMemoryUnmutexed(int32_t block_no) override REQUIRES(mutex_);

 private:
  void AllocateDataBuffer(int64_t size, int32_t block_no) REQUIRES(mutex_);
  // A new buffer of `size` bytes for block `block_no`, with the encrypting
  // operations of an encrypted file.
  BufferView NewBlockBuffer(int64_t size, int32_t block_no);
  // Gives the blocks of [offset, offset + size) without a buffer one;
  // returns those to load.
  std::vector<int32_t> PrepareForRead(int64_t offset, int64_t size)
      REQUIRES(mutex_);
  // Gives the blocks of `range` buffers; returns the partial blocks with
  // stored data that must be read first. With `deallocate_blocks` the
  // whole blocks of stored data the range covers get none (they go as
  // deallocations); every other block of the range gets one.
  std::vector<int32_t> PrepareForWrite(Range range, int64_t eof,
                                       bool deallocate_blocks) REQUIRES(mutex_);
  void WriteBlock(int32_t block_no, int64_t offset_in_block, int64_t length,
                  const char* data, bool deallocate_blocks, bool is_volatile)
      REQUIRES(mutex_);
  void HandlePaddingBlocks(
      const std::vector<int32_t>& blocks,
      const google::protobuf::RepeatedPtrField<osd::BlockMetadata>& metadata)
      REQUIRES(mutex_);
  // Erases the block's buffer; returns whether it had one.
  bool RemoveBlock(int32_t block_no) REQUIRES(mutex_);
  BufferView* FindBlock(int32_t block_no) REQUIRES(mutex_);

  std::unordered_map<int32_t, BufferView> data_ GUARDED_BY(mutex_);
};

}  // namespace varnelo

#endif  // VARNELO_CACHE_CACHED_BLOCKED_OBJECT_H_
