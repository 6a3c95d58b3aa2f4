// Copyright the libvarnelo authors.
//
// The text-only steps of stack symbolization, apart from the capture so
// that they can be checked against fixed symbol lines.

#ifndef VARNELO_BASE_BACKTRACE_INTERNAL_H_
#define VARNELO_BASE_BACKTRACE_INTERNAL_H_

#include <string>
#include <vector>

namespace varnelo::backtrace_internal {

// The call chain of already symbolized frames, outermost caller first.
std::string CallChainOfSymbols(const std::vector<std::string>& outermost_first);

// One line of the platform's symbol lookup with its symbol demangled; the
// line unchanged when it has no demangleable symbol.
std::string SymbolizeLine(const std::string& line);

}  // namespace varnelo::backtrace_internal

#endif  // VARNELO_BASE_BACKTRACE_INTERNAL_H_
