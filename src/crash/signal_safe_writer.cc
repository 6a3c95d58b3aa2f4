// Copyright the libvarnelo authors.

#include "crash/signal_safe_writer.h"

#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/backtrace.h"
#include "crash/minidump_writer.h"

namespace varnelo {

void SignalSafeWriter::Append(const char* data, size_t size) {
  while (size > 0) {
    if (used_ == sizeof(buffer_)) Flush();
    const size_t room = sizeof(buffer_) - used_;
    const size_t take = size < room ? size : room;
    std::memcpy(buffer_ + used_, data, take);
    used_ += take;
    data += take;
    size -= take;
  }
}

void SignalSafeWriter::Append(const char* text) {
  Append(text, std::strlen(text));
}

void SignalSafeWriter::AppendDecimal(uint64_t value) {
  AppendDecimalPadded(value, 0);
}

void SignalSafeWriter::AppendDecimalPadded(uint64_t value, int width) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (int i = count; i < width; ++i) Append(" ", 1);
  while (count > 0) Append(&digits[--count], 1);
}

void SignalSafeWriter::AppendHex(uint64_t value) {
  static const char kHex[] = "0123456789abcdef";
  char digits[16];
  int count = 0;
  do {
    digits[count++] = kHex[value & 0xf];
    value >>= 4;
  } while (value > 0);
  Append("0x", 2);
  while (count > 0) Append(&digits[--count], 1);
}

void SignalSafeWriter::Flush() {
  const char* p = buffer_;
  size_t left = used_;
  used_ = 0;
  while (ok_ && left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok_ = false;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void WriteStackSignalSafe(SignalSafeWriter* out) {
  void* frames[RawBacktrace::kMaxFrames];
  const int count = ::backtrace(frames, RawBacktrace::kMaxFrames);
  for (int i = 0; i < count; ++i) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(frames[i]);
    out->AppendDecimalPadded(static_cast<uint64_t>(i), 3);
    out->Append(" ", 1);
    uintptr_t base = 0;
    const char* module = nullptr;
    const bool has_module =
        minidump::FindModuleOfLastDump(address, &base, &module);
    out->Append(has_module ? module : "??");
    out->Append("(", 1);
    const char* name = nullptr;
    uintptr_t offset = 0;
    // The byte before a return address belongs to the calling function;
    // the interrupted instruction is where it is.
    const uintptr_t adjust =
        address == minidump::InstructionPointerOfLastDump() || address == 0 ? 0
                                                                            : 1;
    if (LookupOwnSymbol(reinterpret_cast<const void*>(address - adjust), &name,
                        &offset)) {
      out->Append(name);
      out->Append("+", 1);
      out->AppendHex(offset + adjust);
    } else if (has_module) {
      out->Append("+", 1);
      out->AppendHex(address - base);
    }
    out->Append(") [", 3);
    out->AppendHex(address);
    out->Append("]\n", 2);
  }
}

}  // namespace varnelo
