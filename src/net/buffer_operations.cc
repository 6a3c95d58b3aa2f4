// Copyright the libvarnelo authors.

#include "net/buffer_operations.h"

#include <cstring>

#include "net/memory_bandwidth_monitor.h"

namespace varnelo {

void MemoryCopyBufferOperations::FillRange(char* memory, int64_t offset,
                                           int64_t length, int byte) {
  std::memset(memory + offset, byte, length);
  MemoryBandwidthMonitor::Get()->AddWrittenBytes(length);
}

void MemoryCopyBufferOperations::CopyIn(char* memory, const void* source,
                                        int64_t offset, int64_t length) {
  if (length > 0) std::memcpy(memory + offset, source, length);
  MemoryBandwidthMonitor::Get()->AddWrittenBytes(length);
}

void MemoryCopyBufferOperations::CopyRpcIn(char* memory, const void* source,
                                           int64_t offset, int64_t length) {
  CopyIn(memory, source, offset, length);
}

void MemoryCopyBufferOperations::CopyOut(void* destination, const char* memory,
                                         int64_t offset, int64_t length) {
  if (length > 0) std::memcpy(destination, memory + offset, length);
  MemoryBandwidthMonitor::Get()->AddWrittenBytes(length);
}

}  // namespace varnelo
