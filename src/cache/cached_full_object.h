// Copyright the libvarnelo authors.
//
// The full layout of a cached object: one buffer for the whole object,
// allocated at the first access that needs data; a miss loads the whole
// object in one request, a hit hands out views into the buffer without
// copying. present_blocks_ says which bytes of the buffer are valid.
//
// Thread-safety: as CachedObject (cached_object.h).

#ifndef VARNELO_CACHE_CACHED_FULL_OBJECT_H_
#define VARNELO_CACHE_CACHED_FULL_OBJECT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache/cached_object.h"

namespace varnelo {

class CachedFullObject : public CachedObject, public ReadToCacheTarget {
 public:
  CachedFullObject(CachedObjectParams params,
                   PagecacheStoreCallback pagecache_store_cb);
  ~CachedFullObject() override;

  void Truncate(int64_t old_size, int64_t new_size,
                bool last_block_not_padding) override EXCLUDES(mutex_);
  int64_t ReserveMemory(Range range) override EXCLUDES(mutex_);
  bool IsBlockGranular() const override { return false; }
  bool IsBlocked() const override { return false; }
  void TriggerPagecacheInjection(Range range) override;
  BufferView GetBlockBuffer(int32_t block_no) override EXCLUDES(mutex_);
  bool IsBlockPresent(int32_t block_no) override EXCLUDES(mutex_);
  void PrepareVolatileBlock(int32_t block_no) override EXCLUDES(mutex_);
  bool AreDirtyBlocksComplete() override REQUIRES(mutex_);
  void ClearDirtyBlocks(bool keep_data) override EXCLUDES(mutex_);

  // ReadToCacheTarget: where a read response's block goes; an empty view
  // for a dirty block, so that a load never overwrites written data. Called
  // by the copy step while the object's mutex is held.
  BufferView GetBlockDataForRead(int32_t block_no,
                                 int64_t* offset_in_block) override;

  // Zero-fills the buffer from the initialised offset up to the end of
  // `range`.
  void MaybeInitializeDataToZero(Range range) REQUIRES(mutex_);
  int64_t initialized_offset_for_testing() EXCLUDES(mutex_);
  // The bytes of `range` of the buffer (zero-filled where never written),
  // for the page-cache injection; read through the view's operations for
  // an encrypted file.
  BufferView GetRangeUnmutexed(Range range) REQUIRES(mutex_);

 protected:
  int64_t ReadUnmutexed(Range range, ReadResultView* result, bool is_prefetch,
                        bool* read_from_cache, BlockMarkerView* already_read,
                        const DetachedLoad* loaded) override REQUIRES(mutex_);
  // A clean replicated object with memory loads whole without the mutex.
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
  void AllocateDataBuffer(int64_t size) REQUIRES(mutex_);
  // A new buffer of `size` bytes for the object's data, with the
  // encrypting operations of an encrypted file.
  BufferView NewDataBuffer(int64_t size);
  bool IsWholeObjectInOrder(
      const google::protobuf::RepeatedPtrField<osd::BlockMetadata>& metadata,
      int64_t length) const;
  void PrepareForWrite(int64_t offset, int64_t size, int64_t eof)
      REQUIRES(mutex_);
  void HandlePaddingBlocks(
      const google::protobuf::RepeatedPtrField<osd::BlockMetadata>& metadata)
      REQUIRES(mutex_);
  // The body of the page-cache injection task: hands the range to the
  // page cache unless the application read the object meanwhile, drops
  // the task's reference and the object when it has been read whole.
  void InjectIntoPagecache(Range range) EXCLUDES(mutex_);

  BufferView data_ GUARDED_BY(mutex_);
  BlockMarker present_blocks_ GUARDED_BY(mutex_);
  int64_t initialized_offset_ GUARDED_BY(mutex_) = 0;
  const PagecacheStoreCallback pagecache_store_cb_;
};

}  // namespace varnelo

#endif  // VARNELO_CACHE_CACHED_FULL_OBJECT_H_
