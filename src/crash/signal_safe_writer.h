// Copyright the libvarnelo authors.
//
// Text output for the crash signal handler: a fixed buffer flushed to a
// file descriptor with write(2), numbers formatted by hand, and the stack
// of the calling thread named without allocating. Nothing here allocates
// or takes a lock.
//
// Thread-safety: a writer belongs to one thread.

#ifndef VARNELO_CRASH_SIGNAL_SAFE_WRITER_H_
#define VARNELO_CRASH_SIGNAL_SAFE_WRITER_H_

#include <cstddef>
#include <cstdint>

namespace varnelo {

class SignalSafeWriter {
 public:
  explicit SignalSafeWriter(int fd) : fd_(fd) {}
  ~SignalSafeWriter() { Flush(); }

  SignalSafeWriter(const SignalSafeWriter&) = delete;
  SignalSafeWriter& operator=(const SignalSafeWriter&) = delete;

  void Append(const char* data, size_t size);
  void Append(const char* text);
  void AppendDecimal(uint64_t value);
  // "0x" and lower-case digits.
  void AppendHex(uint64_t value);
  // The number right-aligned in `width` columns.
  void AppendDecimalPadded(uint64_t value, int width);
  void Flush();

  // False once a write failed; later output is dropped.
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = true;
  size_t used_ = 0;
  char buffer_[1024];
};

// Writes the calling thread's stack, one line per frame in the form of the
// listing of base/backtrace.h: the index right-aligned in three columns, a
// blank and "module(symbol+0xoffset) [0xaddress]". Symbols of our own code
// come from the table of LoadOwnSymbolTable (mangled: demangling
// allocates); other frames name the module of the last minidump's module
// list and the offset into it.
void WriteStackSignalSafe(SignalSafeWriter* out);

}  // namespace varnelo

#endif  // VARNELO_CRASH_SIGNAL_SAFE_WRITER_H_
