// Copyright the libvarnelo authors.

#include "cache/common/encrypted_buffer_operations.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "net/buffer_pool.h"
#include "net/memory_bandwidth_monitor.h"

namespace varnelo {
namespace {

auto* AsBytes(char* p) { return reinterpret_cast<unsigned char*>(p); }
auto* AsBytes(const char* p) {
  return reinterpret_cast<const unsigned char*>(p);
}

void CheckParameters(int32_t start_block_no, int32_t block_size,
                     BlockCrypto* crypto) {
  VN_CHECK(crypto != nullptr);
  VN_CHECK(start_block_no >= 0) << start_block_no;
  VN_CHECK(block_size >= crypto->GetBlockSizeBytes())
      << block_size << "<" << crypto->GetBlockSizeBytes();
}

}  // namespace

// ------------------------------------------------------ ciphertext buffer ---

EncryptDecryptBufferOperations::EncryptDecryptBufferOperations(
    int64_t start_offset, int32_t start_block_no, int32_t block_size,
    BlockCrypto* crypto)
    : start_offset_(start_offset),
      start_block_no_(start_block_no),
      block_size_(block_size),
      crypto_(crypto) {
  CheckParameters(start_block_no, block_size, crypto);
}

void EncryptDecryptBufferOperations::CheckNotInDeadZone(Range range) const {
  VN_CHECK(range.Begin() - start_offset_ >= 0)
      << "offset in dead zone: " << range << " " << start_offset_;
}

void EncryptDecryptBufferOperations::FillRange(char* memory, int64_t offset,
                                               int64_t length, int byte) {
  if (length == 0) return;
  BufferView fill = GetBufferPool()->AllocateView(length);
  std::memset(fill.memory(), byte, length);
  MemoryBandwidthMonitor::Get()->AddWrittenBytes(length);
  CopyIn(memory, fill.memory(), offset, length);
}

void EncryptDecryptBufferOperations::CopyIn(char* memory, const void* source,
                                            int64_t offset, int64_t length) {
  CheckNotInDeadZone(Range(offset, length));
  CryptoCopy(Direction::kEncrypt, memory + start_offset_,
             Range(offset - start_offset_, length),
             const_cast<char*>(static_cast<const char*>(source)));
}

void EncryptDecryptBufferOperations::CopyRpcIn(char* memory, const void* source,
                                               int64_t offset, int64_t length) {
  MemoryCopyBufferOperations::CopyIn(memory, source, offset, length);
}

void EncryptDecryptBufferOperations::CopyOut(void* destination,
                                             const char* memory, int64_t offset,
                                             int64_t length) {
  CheckNotInDeadZone(Range(offset, length));
  CryptoCopy(Direction::kDecrypt, const_cast<char*>(memory) + start_offset_,
             Range(offset - start_offset_, length),
             static_cast<char*>(destination));
}

void EncryptDecryptBufferOperations::CryptoCopy(Direction direction, char* base,
                                                Range range, char* data) {
  VN_CHECK(data != nullptr) << "buf != nullptr";
  VN_CHECK(range.Begin() >= 0 && range.size() >= 0) << range;
  if (range.size() == 0) return;
  const int64_t bs = block_size_;
  const int64_t end = range.End();
  const int64_t first = range.Begin() / bs;
  int64_t last = (end - 1) / bs;
  const int64_t head = range.Begin() % bs;
  const bool tail_partial = end % bs != 0;

  int64_t data_position = 0;
  int64_t i = first;
  int64_t whole_and_tail = last - first + 1;
  if (head != 0) {
    const int64_t part = std::min(range.size(), bs - head);
    Partial(direction, base, first, Range(head, part), data);
    data_position = part;
    i = first + 1;
    whole_and_tail = last - first;
  }
  if (whole_and_tail > 0 && tail_partial) {
    Partial(direction, base, last, Range(0, end % bs),
            data + data_position + bs * (whole_and_tail - 1));
    --last;
  }
  for (; i <= last; ++i) {
    const auto tweak = static_cast<int32_t>(start_block_no_ + i);
    if (direction == Direction::kEncrypt) {
      crypto_->Encrypt(tweak, AsBytes(base + i * bs),
                       AsBytes(data + data_position), bs);
    } else {
      crypto_->Decrypt(tweak, AsBytes(data + data_position),
                       AsBytes(base + i * bs), bs);
    }
    data_position += bs;
  }
}

void EncryptDecryptBufferOperations::Partial(Direction direction, char* base,
                                             int64_t k, Range range,
                                             char* data) {
  VN_CHECK(range.End() <= block_size_ && range.End() > 0) << range;
  const auto tweak = static_cast<int32_t>(start_block_no_ + k);
  char* block = base + k * block_size_;
  BufferView plain = GetBufferPool()->AllocateView(block_size_);
  crypto_->Decrypt(tweak, AsBytes(plain.memory()), AsBytes(block), block_size_);
  if (direction == Direction::kEncrypt) {
    std::memcpy(plain.memory() + range.Begin(), data, range.size());
    crypto_->Encrypt(tweak, AsBytes(block), AsBytes(plain.memory()),
                     block_size_);
  } else {
    std::memcpy(data, plain.memory() + range.Begin(), range.size());
  }
  MemoryBandwidthMonitor::Get()->AddWrittenBytes(range.size());
}

// ------------------------------------------------------- plaintext buffer ---

DecryptRpcBufferOperations::DecryptRpcBufferOperations(int64_t start_offset,
                                                       int32_t start_block_no,
                                                       int32_t block_size,
                                                       BlockCrypto* crypto)
    : start_offset_(start_offset),
      start_block_no_(start_block_no),
      block_size_(block_size),
      crypto_(crypto) {
  CheckParameters(start_block_no, block_size, crypto);
}

void DecryptRpcBufferOperations::CopyRpcIn(char* memory, const void* source,
                                           int64_t offset, int64_t length) {
  VN_CHECK(length <= block_size_) << Range(offset, length);
  VN_CHECK(source != nullptr);
  if (length == 0) return;
  const int64_t position = offset + start_offset_;
  const auto block =
      static_cast<int32_t>(start_block_no_ + position / block_size_);
  const int64_t block_offset = position % block_size_;
  if (length == block_size_) {
    VN_CHECK(block_offset == 0) << block_offset;
    crypto_->Decrypt(block, AsBytes(memory + offset),
                     AsBytes(static_cast<const char*>(source)), block_size_);
    return;
  }
  VN_CHECK(block_offset + length <= block_size_)
      << Range(offset, length) << " crosses the end of block " << block;
  BufferView plain = GetBufferPool()->AllocateView(block_size_);
  crypto_->Decrypt(block, AsBytes(plain.memory()),
                   AsBytes(static_cast<const char*>(source)), block_size_);
  std::memcpy(memory + offset, plain.memory() + block_offset, length);
  MemoryBandwidthMonitor::Get()->AddWrittenBytes(length);
}

}  // namespace varnelo
