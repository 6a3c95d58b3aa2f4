// Copyright the libvarnelo authors.
//
// Stack traces of the calling thread. Capturing only stores return
// addresses in a fixed array, so it allocates nothing and can run inside
// an exception constructor or a log statement; turning the addresses into
// text is deferred until somebody prints them.
//
// Symbols of the file that holds the library's own code (the shared
// library, or a program linked with the static one) come from that file's
// full symbol table (.symtab), read once from disk: the shared library
// exports only the C interface, so its dynamic symbols would leave every
// frame of ours a bare module+offset. Frames of other modules are named
// through the dynamic symbol table (dladdr); those without a symbol print
// as module+offset, which the listing keeps as it is.
//
// Thread-safety: every function may be called from any thread; a
// RawBacktrace is a plain value with no synchronisation of its own.

#ifndef VARNELO_BASE_BACKTRACE_H_
#define VARNELO_BASE_BACKTRACE_H_

#include <cstdint>
#include <cstdio>
#include <string>

namespace varnelo {

struct RawBacktrace {
  static constexpr int kMaxFrames = 50;

  // count is -1: nothing captured. The frames are left uninitialised on
  // purpose, the capture is on the hot path of every exception.
  RawBacktrace() : count(-1) {}

  // Replaces the contents with the return addresses of the calling thread,
  // innermost first.
  void CreateBacktrace();

  // One line per frame: the index right-aligned in three columns, a blank,
  // the symbolized frame and a newline. Empty when nothing was captured.
  std::string ToString() const;
  // A JSON array of the symbolized frames, innermost first.
  std::string ToJson() const;
  // One line from the outermost caller down to the capturing function,
  // naming only the library's own functions: "A::B ➙ ⚙ ➙ C::D".
  std::string FancyCallChainString() const;

  void* frames[kMaxFrames];
  int count;
};

// The listing (ToString) of the caller's stack.
std::string DumpStackString();
// The call chain (FancyCallChainString) of the caller's stack.
std::string DumpStackFancyString();
// Writes DumpStackString to `stream` and flushes it.
void PrintStackTrace(FILE* stream);

// The readable text of one return address: the demangled function followed
// by the bracketed address when the symbol is known, else the platform's
// raw line, else the address as "0x...".
std::string SymbolizeAddress(void* address);

// The symbolized caller of the function that calls GetCallerSymbol: the
// return address into it, the same frame with or without sanitizers; empty
// when the stack is too shallow.
std::string GetCallerSymbol();

// The demangled form of an Itanium-ABI mangled name, or `name` unchanged.
std::string Demangle(const std::string& name);

// Reads the full symbol table of the file that holds the library's own
// code, once per process (later calls return at once). Symbolization does
// it on first use; the crash handler calls it up front, since a signal
// handler must not read files into memory. False when the table could
// not be read (a stripped file): frames of ours then print as
// module+offset.
bool LoadOwnSymbolTable();

// The mangled name of the library's own function that holds `address`
// and the offset into it; false when the address is outside the library's
// own code, or LoadOwnSymbolTable has not succeeded. Async-signal-safe:
// it reads the loaded table only.
bool LookupOwnSymbol(const void* address, const char** mangled_name,
                     uintptr_t* offset);

}  // namespace varnelo

#endif  // VARNELO_BASE_BACKTRACE_H_
