// Copyright the libvarnelo authors.

#include "base/backtrace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <vector>

#include <boost/regex.hpp>
#include <nlohmann/json.hpp>

#include "base/backtrace_internal.h"
#include "base/no_destructor.h"

namespace varnelo {
namespace {

// Deep enough for our own frames and any a sanitizer adds above them.
constexpr int kCallerSearchFrames = 8;

// Frames of the capturing machinery itself and of the task group that
// rethrows failures of its tasks tell nothing about where a problem lies.
const boost::regex& ElidedFramePattern() {
  static const NoDestructor<boost::regex> pattern(
      "DumpStackFancyString|RawBacktrace::FancyCallChainString|"
      "RawBacktrace::CreateBacktrace|TaskGroupWithException");
  return *pattern;
}

const boost::regex& LibraryFunctionPattern() {
  static const NoDestructor<boost::regex> pattern(
      R"(varnelo::([\w:]+)\()");
  return *pattern;
}

struct FreeDeleter {
  void operator()(char** p) const { std::free(p); }
};

// The symbolized frames in the given order, looked up in one call for the
// whole trace rather than once per frame.
std::vector<std::string> SymbolizeFrames(void* const* frames, int count) {
  std::vector<std::string> symbols;
  if (count <= 0) return symbols;
  std::unique_ptr<char*, FreeDeleter> lines(::backtrace_symbols(frames, count));
  symbols.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    if (lines == nullptr || lines.get()[i] == nullptr) {
      std::ostringstream out;
      out << frames[i];
      symbols.push_back(out.str());
    } else {
      symbols.push_back(backtrace_internal::SymbolizeLine(lines.get()[i]));
    }
  }
  return symbols;
}

}  // namespace

void RawBacktrace::CreateBacktrace() {
  count = ::backtrace(frames, kMaxFrames);
}

std::string RawBacktrace::ToString() const {
  std::string out;
  int i = 0;
  for (const std::string& symbol : SymbolizeFrames(frames, count)) {
    char index[16];
    std::snprintf(index, sizeof(index), "%3d ", i++);
    out += index;
    out += symbol;
    out += '\n';
  }
  return out;
}

std::string RawBacktrace::ToJson() const {
  nlohmann::json array = nlohmann::json::array();
  for (std::string& symbol : SymbolizeFrames(frames, count)) {
    array.push_back(std::move(symbol));
  }
  // Module paths and symbols are not guaranteed to be UTF-8.
  return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string RawBacktrace::FancyCallChainString() const {
  std::vector<std::string> symbols = SymbolizeFrames(frames, count);
  std::reverse(symbols.begin(), symbols.end());
  return backtrace_internal::CallChainOfSymbols(symbols);
}

namespace backtrace_internal {

std::string CallChainOfSymbols(const std::vector<std::string>& outermost_first) {
  std::string out;
  for (size_t i = 0; i < outermost_first.size(); ++i) {
    if (i > 0) out += " \u2799 ";
    const std::string& symbol = outermost_first[i];
    boost::smatch match;
    if (boost::regex_search(symbol, ElidedFramePattern())) {
      out += "\u2026";
    } else if (boost::regex_search(symbol, match, LibraryFunctionPattern())) {
      out += match[1].str();
    } else {
      out += "\u2699";
    }
  }
  return out;
}

std::string SymbolizeLine(const std::string& line) {
  // The platform writes "module(symbol+offset) [address]". The offset marker
  // is searched after the parenthesis: module paths such as libstdc++ carry
  // a "+" of their own.
  const size_t open = line.find('(');
  if (open == std::string::npos) return line;
  const size_t plus = line.find('+', open + 1);
  if (plus == std::string::npos) return line;
  const size_t close = line.find(')', plus + 1);
  if (close == std::string::npos || plus == open + 1) return line;
  const std::string mangled = line.substr(open + 1, plus - open - 1);
  const std::string demangled = Demangle(mangled);
  if (demangled == mangled) return line;
  return demangled + line.substr(close + 1);
}

}  // namespace backtrace_internal

std::string SymbolizeAddress(void* address) {
  return SymbolizeFrames(&address, 1).front();
}

std::string Demangle(const std::string& name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
  if (status != 0 || demangled == nullptr) return name;
  return demangled.get();
}

// Not inlined so that the frames the listing starts with are predictable.
__attribute__((noinline)) std::string DumpStackString() {
  RawBacktrace trace;
  trace.CreateBacktrace();
  return trace.ToString();
}

__attribute__((noinline)) std::string DumpStackFancyString() {
  RawBacktrace trace;
  trace.CreateBacktrace();
  return trace.FancyCallChainString();
}

void PrintStackTrace(FILE* stream) {
  const std::string text = DumpStackString();
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

__attribute__((noinline)) std::string GetCallerSymbol() {
  // The frame is found by the return address into our caller rather than
  // counted from the top: a sanitizer's interceptor of backtrace() puts
  // frames of its own above ours.
  void* const into_caller = __builtin_return_address(0);
  void* frames[kCallerSearchFrames];
  const int count = ::backtrace(frames, kCallerSearchFrames);
  for (int i = 0; i + 1 < count; ++i) {
    if (frames[i] == into_caller) return SymbolizeAddress(frames[i + 1]);
  }
  return std::string();
}

}  // namespace varnelo
