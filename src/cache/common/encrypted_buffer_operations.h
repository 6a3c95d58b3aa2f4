// Copyright the libvarnelo authors.
//
// Buffer operations that encrypt and decrypt file data block by block with
// the file's BlockCrypto (AES-XTS), the tweak of each block being its
// number within the file. The object cache installs them on the buffers of
// encrypted files (Buffer::SetBufferOperations, or
// BufferPool::AllocateViewWithOperations).
//
// EncryptDecryptBufferOperations: for buffers that hold ciphertext (a
// cached object's data, an adopted response buffer). Copy-in and fill
// encrypt, copy-out decrypts, RPC copy-in stores the received ciphertext
// as it is. Buffer position p lies in block
//   start_block_no + (p - start_offset) / block_size
// at (p - start_offset) % block_size; the first start_offset bytes belong
// to no block (the bytes in front of the data of an adopted response) and
// copying into or out of them is a programming error.
//
// DecryptRpcBufferOperations: for buffers that hold plaintext (a direct
// read's destination, a quorum read's buffer). RPC copy-in decrypts the
// received block; everything else is a plain copy. Buffer position p lies
// in block start_block_no + (p + start_offset) / block_size: the buffer
// begins start_offset bytes into its first block (a read from the middle
// of a block).
//
// Whole blocks go between the caller's memory and the buffer in one cipher
// call; only a partly covered first or last block passes through a
// temporary block from the buffer pool (decrypted, patched, re-encrypted,
// so the rest of the block keeps its contents).
//
// Arguments are internal invariants (VN_CHECK): the block step hands RPC
// copy-in whole received blocks after checking the answer's lengths.
//
// Thread-safety: immutable; any number of threads may use one object on
// disjoint ranges. Copies into overlapping ranges of one buffer must be
// serialised by its owner (a cached object's mutex).

#ifndef VARNELO_CACHE_COMMON_ENCRYPTED_BUFFER_OPERATIONS_H_
#define VARNELO_CACHE_COMMON_ENCRYPTED_BUFFER_OPERATIONS_H_

#include <cstdint>
#include <memory>

#include "base/block_crypto.h"
#include "base/range.h"
#include "net/buffer_operations.h"

namespace varnelo {

class EncryptDecryptBufferOperations : public MemoryCopyBufferOperations {
 public:
  // crypto (not owned) must outlive the buffer; start_block_no >= 0;
  // block_size >= crypto->GetBlockSizeBytes().
  EncryptDecryptBufferOperations(int64_t start_offset, int32_t start_block_no,
                                 int32_t block_size, BlockCrypto* crypto);

  // Encrypts `byte` repeated over the range (a filled range reads back as
  // that byte; zeros are stored encrypted, not as zero bytes).
  void FillRange(char* memory, int64_t offset, int64_t length,
                 int byte) override;
  void CopyIn(char* memory, const void* source, int64_t offset,
              int64_t length) override;
  // Received ciphertext is stored as it is.
  void CopyRpcIn(char* memory, const void* source, int64_t offset,
                 int64_t length) override;
  void CopyOut(void* destination, const char* memory, int64_t offset,
               int64_t length) override;
  bool IsPlainCopy() const override { return false; }

  int64_t start_offset() const { return start_offset_; }
  int32_t start_block_no() const { return start_block_no_; }
  int32_t block_size() const { return block_size_; }

 private:
  enum class Direction { kEncrypt, kDecrypt };

  // Moves `range` (relative to base = memory + start_offset) between the
  // blocks at base and the caller's plaintext at `data`.
  void CryptoCopy(Direction direction, char* base, Range range, char* data);
  // One block k of which `range` (offsets within the block) is copied.
  void Partial(Direction direction, char* base, int64_t k, Range range,
               char* data);
  void CheckNotInDeadZone(Range range) const;

  const int64_t start_offset_;
  const int32_t start_block_no_;
  const int32_t block_size_;
  BlockCrypto* const crypto_;
};

class DecryptRpcBufferOperations : public MemoryCopyBufferOperations {
 public:
  // As EncryptDecryptBufferOperations; start_offset is where the buffer
  // begins within its first block.
  DecryptRpcBufferOperations(int64_t start_offset, int32_t start_block_no,
                             int32_t block_size, BlockCrypto* crypto);

  // `source` holds one whole encrypted block of block_size bytes, also
  // when fewer are wanted; [offset, offset + length) must lie within the
  // block it decrypts to.
  void CopyRpcIn(char* memory, const void* source, int64_t offset,
                 int64_t length) override;
  bool IsPlainCopy() const override { return false; }

 private:
  const int64_t start_offset_;
  const int32_t start_block_no_;
  const int32_t block_size_;
  BlockCrypto* const crypto_;
};

// Makes the operations of an encrypted file's buffers; the object cache of
// a stripe implements it with the file's BlockCrypto and block size. The
// first block of the buffer is block `block_no` of object `object_no`,
// i.e. block object_no * (object size / block size) + block_no of the file.
class EncryptedBufferOperationFactory {
 public:
  virtual ~EncryptedBufferOperationFactory() = default;
  virtual std::unique_ptr<EncryptDecryptBufferOperations>
  CreateEncryptDecryptOperations(int64_t object_no, int32_t block_no,
                                 int64_t start_offset) = 0;
  virtual std::unique_ptr<DecryptRpcBufferOperations>
  CreateDecryptRpcOperations(int64_t object_no, int32_t block_no,
                             int64_t start_offset) = 0;
};

}  // namespace varnelo

#endif  // VARNELO_CACHE_COMMON_ENCRYPTED_BUFFER_OPERATIONS_H_
