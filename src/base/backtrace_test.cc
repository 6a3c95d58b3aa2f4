// Copyright the libvarnelo authors.

#include "base/backtrace.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/backtrace_internal.h"

namespace varnelo {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// An address inside an exported C function of the C library.
void* CLibraryAddress() { return reinterpret_cast<void*>(&::getpid); }

RawBacktrace BacktraceOf(int count) {
  RawBacktrace trace;
  for (int i = 0; i < count; ++i) trace.frames[i] = CLibraryAddress();
  trace.count = count;
  return trace;
}

__attribute__((noinline)) int CaptureAtDepth(int depth, RawBacktrace* trace) {
  if (depth == 0) {
    trace->CreateBacktrace();
    return trace->count;
  }
  // The addition after the call keeps the compiler from turning the
  // recursion into a loop.
  return CaptureAtDepth(depth - 1, trace) + 0 * depth;
}

TEST(RawBacktraceTest, NothingCapturedPrintsNothing) {
  const RawBacktrace trace;
  EXPECT_EQ(-1, trace.count);
  EXPECT_EQ("", trace.ToString());
  EXPECT_EQ("[]", trace.ToJson());
  EXPECT_EQ("", trace.FancyCallChainString());
  EXPECT_EQ("", BacktraceOf(0).ToString());
}

TEST(RawBacktraceTest, ListingNumbersFramesRightAligned) {
  const RawBacktrace trace = BacktraceOf(11);
  const std::string listing = trace.ToString();
  const std::string symbol = SymbolizeAddress(CLibraryAddress());
  EXPECT_THAT(listing, StartsWith("  0 " + symbol + "\n  1 "));
  EXPECT_THAT(listing, HasSubstr("\n  9 " + symbol + "\n 10 " + symbol + "\n"));
  EXPECT_EQ('\n', listing.back());
}

TEST(RawBacktraceTest, JsonIsAnArrayOfSymbolizedFrames) {
  const auto json = nlohmann::json::parse(BacktraceOf(3).ToJson());
  ASSERT_TRUE(json.is_array());
  ASSERT_EQ(3u, json.size());
  EXPECT_EQ(SymbolizeAddress(CLibraryAddress()), json[2].get<std::string>());
}

TEST(RawBacktraceTest, CaptureStopsAtFiftyFrames) {
  RawBacktrace shallow;
  CaptureAtDepth(0, &shallow);
  EXPECT_GE(shallow.count, 1);
  EXPECT_LT(shallow.count, RawBacktrace::kMaxFrames);

  RawBacktrace deep;
  EXPECT_EQ(RawBacktrace::kMaxFrames, CaptureAtDepth(80, &deep));
  EXPECT_EQ(deep.frames[5],
            deep.frames[6]);  // Same return address in the recursion.
}

TEST(RawBacktraceTest, OneFrameChainHasNoSeparator) {
  EXPECT_EQ("\u2699", BacktraceOf(1).FancyCallChainString());
  EXPECT_EQ("\u2699 \u2799 \u2699", BacktraceOf(2).FancyCallChainString());
}

TEST(RawBacktraceTest, CallChainNamesLibraryFramesAndElidesCapture) {
  const std::vector<std::string> outermost_first = {
      "/lib/x86_64-linux-gnu/libc.so.6(__libc_start_main+0x85) "
      "[0x7f0000001000]",
      "libvarnelo.so.3(varnelo::FileInfo::Flush(bool)+0x1c) [0x7f0000002000]",
      "libvarnelo.so.3(varnelo::rpc::Client::Send(int) const+0x4) "
      "[0x7f0000003000]",
      "libvarnelo.so.3(varnelo::TaskGroupWithException::Join()+0x10) "
      "[0x7f0000004000]",
      "libvarnelo.so.3(+0x4242) [0x7f0000005000]",
      "libvarnelo.so.3(varnelo::DumpStackFancyString[abi:cxx11]()+0x9) "
      "[0x7f0000006000]",
      "libvarnelo.so.3(varnelo::RawBacktrace::CreateBacktrace()+0x9) "
      "[0x7f0000007000]",
  };
  EXPECT_EQ(
      "\u2699 \u2799 FileInfo::Flush \u2799 rpc::Client::Send \u2799 \u2026 "
      "\u2799 "
      "\u2699 \u2799 \u2026 \u2799 \u2026",
      backtrace_internal::CallChainOfSymbols(outermost_first));
}

TEST(SymbolizeTest, LinesOfThePlatformLookup) {
  struct Case {
    const char* line;
    const char* result;
  };
  const std::vector<Case> cases = {
      {"./tool(_ZN7varnelo8FileInfo5FlushEb+0x1c) [0x55d0]",
       "varnelo::FileInfo::Flush(bool) [0x55d0]"},
      // The "+" inside the module name is not the offset marker.
      {"/usr/lib/libstdc++.so.6(_ZNSt6thread4joinEv+0x8) [0x7f01]",
       "std::thread::join() [0x7f01]"},
      // C functions, symbols the dynamic table does not know, and lines
      // without markers stay as the platform wrote them.
      {"/lib/libc.so.6(__libc_start_main+0x85) [0x7f02]",
       "/lib/libc.so.6(__libc_start_main+0x85) [0x7f02]"},
      {"./tool(+0x4242) [0x5603]", "./tool(+0x4242) [0x5603]"},
      {"[0x7f04]", "[0x7f04]"},
      {"./tool(_ZN7varnelo3FooEv) [0x5605]",
       "./tool(_ZN7varnelo3FooEv) [0x5605]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, backtrace_internal::SymbolizeLine(c.line)) << c.line;
  }
}

TEST(SymbolizeTest, CFunctionGivesTheRawLine) {
  const std::string text = SymbolizeAddress(CLibraryAddress());
  EXPECT_THAT(text, HasSubstr("getpid+0"));
  EXPECT_THAT(text, HasSubstr("libc.so.6("));
}

TEST(DemangleTest, MangledAndPlainNames) {
  EXPECT_EQ("main", Demangle("main"));
  EXPECT_EQ("", Demangle(""));
  EXPECT_EQ("varnelo::Foo()", Demangle("_ZN7varnelo3FooEv"));
  EXPECT_EQ("_Zgarbage", Demangle("_Zgarbage"));
}

TEST(DumpStackTest, ListingOfTheCaller) {
  const std::string listing = DumpStackString();
  EXPECT_THAT(listing, StartsWith("  0 "));
  EXPECT_EQ('\n', listing.back());

  std::FILE* file = std::tmpfile();
  ASSERT_NE(nullptr, file);
  PrintStackTrace(file);
  const long size = std::ftell(file);
  std::fclose(file);
  EXPECT_GT(size, 4);
}

TEST(DumpStackTest, CallChainIsOneLine) {
  const std::string chain = DumpStackFancyString();
  EXPECT_FALSE(chain.empty());
  EXPECT_EQ(std::string::npos, chain.find('\n'));
}

struct CallerSeen {
  std::string symbol;           // What GetCallerSymbol reported.
  void* into_caller = nullptr;  // The return address into our own caller.
};

__attribute__((noinline)) void AskForCaller(CallerSeen* seen) {
  seen->symbol = GetCallerSymbol();
  seen->into_caller = __builtin_return_address(0);
}

__attribute__((noinline)) void CallerOfAsker(CallerSeen* seen) {
  AskForCaller(seen);
  // Keeps the call above from becoming a jump, which would drop this frame.
  asm volatile("" ::: "memory");
}

// The same frame in every build: the sanitizers' hook of backtrace() adds a
// frame that a fixed depth would count.
TEST(DumpStackTest, CallerSymbolIsTheCallersCaller) {
  CallerSeen seen;
  CallerOfAsker(&seen);
  ASSERT_NE(nullptr, seen.into_caller);
  EXPECT_EQ(SymbolizeAddress(seen.into_caller), seen.symbol);
}

}  // namespace
}  // namespace varnelo
