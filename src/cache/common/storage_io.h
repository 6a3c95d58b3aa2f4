// Copyright the libvarnelo authors.
//
// The step between the RPC layer and whatever holds a stripe's data in
// memory. Data travels in blocks of the file's block size; a read or write
// carries one osd::BlockMetadata per block slot of its RPC data, in order,
// every slot block_size bytes except that the last may be shorter. Block
// numbers count blocks within the object.
//
// Read side: StorageIo::Process copies each block of a response into the
// buffer that a ReadToCacheTarget hands out for it (zeros for padding and
// deallocated blocks), checks its CRC and returns the data bytes
// delivered. Write side: StorageWriteRequest::Process asks a
// WriteFromCacheSource for each block, builds its metadata (number, CRC,
// stored length, offset in the block) and collects the data into as few
// contiguous views as possible.
//
// A response comes from a peer: every field is checked before it is used.
// Block numbers must be >= 0, strictly increasing and keep the block's end
// within 2^31 bytes; data slots must be whole but for the last; an
// encrypted block is only decrypted from a whole slot; stored lengths must
// lie within a block and count only what the target received. A response
// that breaks any of this is rejected like a CRC mismatch (-1 with an
// error text), so it fails that call and the caller's retry or fallback
// takes over; it never ends the process.
//
// Thread-safety: StorageIo and StorageWriteIo are immutable and shared by
// all threads; a StorageWriteRequest, DirectReadTarget or
// DirectWriteSource belongs to the one thread that builds or completes one
// call. Exclusion on a target's or source's memory is the caller's.

#ifndef VARNELO_CACHE_COMMON_STORAGE_IO_H_
#define VARNELO_CACHE_COMMON_STORAGE_IO_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/arena.h>
#include <google/protobuf/repeated_ptr_field.h>

#include "cache/common/block_marker.h"
#include "cache/common/cache_configuration.h"
#include "data/STORAGESERVICE.pb.h"
#include "net/buffer_view.h"

namespace varnelo {

// What receives the blocks of a data-service read.
class ReadToCacheTarget {
 public:
  virtual ~ReadToCacheTarget() = default;
  // The memory for the part of block `block_no` that the target wants,
  // with *offset_in_block (set to 0 by the caller) where that part begins
  // within the block; a view without buffer when it wants nothing of it.
  virtual BufferView GetBlockDataForRead(int32_t block_no,
                                         int64_t* offset_in_block) = 0;
};

// What supplies the blocks of a data-service write.
class WriteFromCacheSource {
 public:
  virtual ~WriteFromCacheSource() = default;
  // The bytes to send for the block; a view without memory when there are
  // none.
  virtual BufferView GetBlockDataForWrite(int32_t block_no) = 0;
  // Where the write's first byte lies in its first block.
  virtual int64_t offset_in_first_block() = 0;
  // Whether the data may fill blocks only partly (the data service then
  // does the read-modify-write).
  virtual bool allows_unaligned_write() = 0;
};

// The read target of a direct (uncached) read: the blocks land in
// `destination`, one byte per byte of the read, which starts at
// `read_offset` within the object.
class DirectReadTarget : public ReadToCacheTarget {
 public:
  // destination (not owned) outlives the target.
  DirectReadTarget(int32_t block_size, int64_t read_offset,
                   BufferView* destination);
  BufferView GetBlockDataForRead(int32_t block_no,
                                 int64_t* offset_in_block) override;

 private:
  const int32_t block_size_;
  const int64_t read_offset_;
  BufferView* const destination_;
};

// The write source of a direct (uncached) write of `length` bytes at
// `data`, whose first byte lies `offset_in_first_block` bytes into block
// `first_block_no`. With `no_data` (a deallocation) there are no bytes.
class DirectWriteSource : public WriteFromCacheSource {
 public:
  // data (not copied) outlives the source.
  DirectWriteSource(int32_t block_size, int32_t first_block_no,
                    int64_t offset_in_first_block, int64_t length,
                    const char* data, bool no_data);
  BufferView GetBlockDataForWrite(int32_t block_no) override;
  int64_t offset_in_first_block() override { return offset_in_first_block_; }
  // The tunable "enable-unaligned-direct-io".
  bool allows_unaligned_write() override;

 private:
  const int32_t block_size_;
  const int32_t first_block_no_;
  const int64_t offset_in_first_block_;
  const int64_t length_;
  BufferView data_;
};

// The CRC of `length` bytes at `data` followed by `zero_padding` zero
// bytes. `crc_method` is the on-disk format's: CRC_32C (1) is the IEEE
// CRC-32 despite its name, CRC_32_ISCSI (3) is CRC-32C. Any other method
// throws VarneloException ("Unsupported CRC method " and its name).
uint32_t ComputeBlockCrc(int32_t crc_method, const char* data, int32_t length,
                         int32_t zero_padding);
// The CRC of a block of zeros.
uint32_t ComputeZeroBlockCrc(int32_t crc_method, int32_t block_size);

class StorageIo {
 public:
  // configuration (not owned) outlives the object.
  StorageIo(int32_t block_size, const CacheConfiguration* configuration);

  StorageIo(const StorageIo&) = delete;
  StorageIo& operator=(const StorageIo&) = delete;

  // Delivers the blocks of one response (`rpc_data` with its
  // `block_metadata`) to `target` and returns the number of data bytes
  // delivered, or -1 with *error_text (when given) on a CRC mismatch or a
  // malformed response.
  // - expected_block_numbers (optional): only these blocks, in this order,
  //   are taken; processing ends when the list is used up.
  // - data_in_place: the target's views already are the RPC data; nothing
  //   is copied, the CRCs are still checked.
  // - skip_marker (optional): blocks whose range in the read is completely
  //   marked hold newer data; they are left alone and not checked, but
  //   count in the result.
  // - slot_crcs (optional): the checksum of each block slot of rpc_data,
  //   taken when the data arrived (ReadChecksumSink); compared instead of
  //   reading the bytes again.
  int64_t Process(const BufferView& rpc_data,
                  const google::protobuf::RepeatedPtrField<osd::BlockMetadata>&
                      block_metadata,
                  const std::vector<int32_t>* expected_block_numbers,
                  ReadToCacheTarget* target, bool data_in_place,
                  const BlockMarkerView* skip_marker, std::string* error_text,
                  const std::vector<uint32_t>* slot_crcs = nullptr) const;

  int32_t block_size() const { return block_size_; }

 private:
  const int32_t block_size_;
  const CacheConfiguration* const configuration_;
};

class StorageWriteRequest;

class StorageWriteIo {
 public:
  // configuration (not owned) outlives the object.
  StorageWriteIo(int32_t block_size, const CacheConfiguration* configuration);

  StorageWriteIo(const StorageWriteIo&) = delete;
  StorageWriteIo& operator=(const StorageWriteIo&) = delete;

  // A builder for one write of `length` bytes from `source` (not owned).
  // `arena` (may be null: a new one is made) is owned by the request from
  // now on; memory given to it as its first block must outlive the
  // request.
  std::unique_ptr<StorageWriteRequest> CreateWriteRequest(
      int64_t length, WriteFromCacheSource* source,
      std::unique_ptr<google::protobuf::Arena> arena) const;

  int32_t block_size() const { return block_size_; }
  uint32_t zero_block_crc() const { return zero_block_crc_; }

 private:
  const int32_t block_size_;
  const CacheConfiguration* const configuration_;
  const uint32_t zero_block_crc_;
};

// The metadata and data of one write, built block by block.
class StorageWriteRequest {
 public:
  StorageWriteRequest(int32_t block_size,
                      const CacheConfiguration* configuration, int64_t length,
                      WriteFromCacheSource* source, uint32_t zero_block_crc,
                      std::unique_ptr<google::protobuf::Arena> arena);
  ~StorageWriteRequest();

  StorageWriteRequest(const StorageWriteRequest&) = delete;
  StorageWriteRequest& operator=(const StorageWriteRequest&) = delete;

  // Adds the blocks first_block_no, first_block_no + 1, ... that the
  // source has data for; a block that ends before its block's end ends
  // the write.
  void Process(int32_t first_block_no);
  // Instead of Process for a deallocation: an entry marked deallocated,
  // with the CRC of a zero block, for every block that lies wholly below
  // `end_offset`.
  void AddDeallocatedBlocks(int32_t first_block_no, int64_t end_offset);

  // The entries built (on arena()); move them into the osd::WriteRequest.
  google::protobuf::RepeatedPtrField<osd::BlockMetadata>* block_metadata() {
    return block_metadata_;
  }
  // The data to send, in block order.
  std::vector<BufferView>& data_views() { return data_views_; }
  // 0: nothing to send.
  int64_t entries_added() const { return entries_added_; }
  int64_t block_count() const { return block_count_; }
  // Where the caller may create its request and response messages.
  google::protobuf::Arena* arena() { return arena_.get(); }

 private:
  const int32_t block_size_;
  const CacheConfiguration* const configuration_;
  const int64_t length_;
  const int64_t block_count_;
  const uint32_t zero_block_crc_;
  std::unique_ptr<google::protobuf::Arena> arena_;
  google::protobuf::RepeatedPtrField<osd::BlockMetadata>* block_metadata_;
  int64_t entries_added_ = 0;
  WriteFromCacheSource* const source_;
  std::vector<BufferView> data_views_;
};

}  // namespace varnelo

#endif  // VARNELO_CACHE_COMMON_STORAGE_IO_H_
