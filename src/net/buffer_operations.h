// Copyright the libvarnelo authors.
//
// How bytes move into and out of a Buffer. Every copy through a view goes
// through the buffer's operations object, so a buffer can encrypt on the
// way in and decrypt on the way out while its users see plain bytes; the
// plain form copies memory and counts the bytes in the process-wide
// MemoryBandwidthMonitor.
//
// `memory` is always the buffer's whole memory and `offset` a position
// from its start; the view has checked the range before the call.
//
// Thread-safety: the plain operations keep no state; implementations must
// allow distinct ranges of one buffer to be handled on different threads.

#ifndef VARNELO_NET_BUFFER_OPERATIONS_H_
#define VARNELO_NET_BUFFER_OPERATIONS_H_

#include <cstdint>

namespace varnelo {

class BufferOperations {
 public:
  virtual ~BufferOperations() = default;

  // Sets `length` bytes at `offset` to `byte`.
  virtual void FillRange(char* memory, int64_t offset, int64_t length,
                         int byte) = 0;
  // Copies `length` caller bytes into the buffer at `offset`.
  virtual void CopyIn(char* memory, const void* source, int64_t offset,
                      int64_t length) = 0;
  // As CopyIn, for bytes that arrived from the network.
  virtual void CopyRpcIn(char* memory, const void* source, int64_t offset,
                         int64_t length) = 0;
  // Copies `length` buffer bytes from `offset` to the caller.
  virtual void CopyOut(void* destination, const char* memory, int64_t offset,
                       int64_t length) = 0;
  // True when the buffer holds the bytes exactly as callers see them.
  virtual bool IsPlainCopy() const = 0;
};

// Plain memory copies; each operation adds its length to the monitor's
// written-bytes count. The operations of every new buffer.
class MemoryCopyBufferOperations : public BufferOperations {
 public:
  void FillRange(char* memory, int64_t offset, int64_t length,
                 int byte) override;
  void CopyIn(char* memory, const void* source, int64_t offset,
              int64_t length) override;
  void CopyRpcIn(char* memory, const void* source, int64_t offset,
                 int64_t length) override;
  void CopyOut(void* destination, const char* memory, int64_t offset,
               int64_t length) override;
  bool IsPlainCopy() const override { return true; }
};

}  // namespace varnelo

#endif  // VARNELO_NET_BUFFER_OPERATIONS_H_
