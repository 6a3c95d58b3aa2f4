// Copyright the libvarnelo authors.
//
// Stack traces made inside the shared library name the library's own
// functions, although it exports only the C interface: the names come
// from its full symbol table. The library's functions are reached at the
// addresses that binutils' nm reads from the file, in a fresh process
// each (death tests), as nothing but the C interface is exported.

#include <dlfcn.h>
#include <link.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::HasSubstr;

constexpr char kDumpStackString[] = "_ZN7varnelo15DumpStackStringB5cxx11Ev";
constexpr char kBreakPadConstructor[] =
    "_ZN7varnelo8BreakPadC1ERKNSt7__cxx1112basic_stringIcSt11char_"
    "traitsIcESaIcEEEbbSt8functionIFvvEE";

// name -> address in the file, from nm.
std::map<std::string, uintptr_t> ReadSymbols() {
  std::map<std::string, uintptr_t> symbols;
  const std::string command =
      std::string("nm --defined-only ") + VARNELO_SHARED_LIBRARY;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return symbols;
  char line[4096];
  while (std::fgets(line, sizeof(line), pipe) != nullptr) {
    std::istringstream fields(line);
    std::string address, kind, name;
    if (fields >> address >> kind >> name) {
      symbols[name] = std::stoull(address, nullptr, 16);
    }
  }
  ::pclose(pipe);
  return symbols;
}

// Loads the library and returns where a function of it lies.
void* FunctionOfLibrary(uintptr_t file_address) {
  void* library = ::dlopen(VARNELO_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) std::_Exit(11);
  struct link_map* map = nullptr;
  if (::dlinfo(library, RTLD_DI_LINKMAP, &map) != 0) std::_Exit(12);
  return reinterpret_cast<void*>(map->l_addr + file_address);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The lines of `text` that show a frame of the library by module and
// offset alone.
std::string UnnamedLibraryFrames(const std::string& text) {
  std::istringstream lines(text);
  std::string line, unnamed;
  while (std::getline(lines, line)) {
    if (line.find("libvarnelo.so") != std::string::npos &&
        line.find("(+0x") != std::string::npos) {
      unnamed += line + "\n";
    }
  }
  return unnamed;
}

class SharedLibraryBacktraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Forked, not run again from the start: the child writes into the
    // parent's directory. The parent has no threads and has not loaded
    // the library.
    GTEST_FLAG_SET(death_test_style, "fast");
    symbols_ = ReadSymbols();
    char pattern[] = "/tmp/shared_library_backtrace.XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern));
    directory_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::map<std::string, uintptr_t> symbols_;
  std::string directory_;
};

TEST_F(SharedLibraryBacktraceTest, ListingNamesTheLibrarysOwnFrames) {
  ASSERT_TRUE(symbols_.count(kDumpStackString)) << "nm found no symbol table";
  const std::string out = directory_ + "/stack.txt";
  EXPECT_EXIT(
      {
        using DumpStack = std::string (*)();
        auto dump_stack = reinterpret_cast<DumpStack>(
            FunctionOfLibrary(symbols_[kDumpStackString]));
        std::ofstream(out) << dump_stack();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string listing = ReadFile(out);
  EXPECT_THAT(listing, HasSubstr("varnelo::DumpStackString[abi:cxx11]() [0x"));
  EXPECT_THAT(listing,
              HasSubstr("varnelo::RawBacktrace::CreateBacktrace() [0x"));
  // No frame of the library is left as a bare module and offset.
  EXPECT_EQ("", UnnamedLibraryFrames(listing)) << listing;
}

TEST_F(SharedLibraryBacktraceTest, CrashSectionNamesTheLibrarysOwnFrames) {
  ASSERT_TRUE(symbols_.count(kBreakPadConstructor))
      << "nm found no symbol table";
  const std::string dumps = directory_ + "/dumps";
  EXPECT_DEATH(
      {
        // The crash handler as the library context makes it, in storage
        // that is surely large enough for it.
        using Constructor = void (*)(void*, const std::string&, bool, bool,
                                     std::function<void()>);
        auto construct = reinterpret_cast<Constructor>(
            FunctionOfLibrary(symbols_[kBreakPadConstructor]));
        alignas(64) static char storage[64 * 1024];
        construct(storage, dumps, false, true, nullptr);
        // Through a volatile pointer: the optimiser would reject a write
        // to a constant address it can see.
        volatile int* volatile unmapped = reinterpret_cast<volatile int*>(0x10);
        *unmapped = 1;
      },
      "");
  std::string dump;
  for (const auto& entry : std::filesystem::directory_iterator(dumps)) {
    if (entry.path().extension() == ".dmp") dump = ReadFile(entry.path());
  }
  ASSERT_EQ(0u, dump.find("MDMP"));
  const size_t stack = dump.find("VARNELO_SECTION: internal_stackdump.txt");
  ASSERT_NE(std::string::npos, stack);
  const std::string section = dump.substr(stack);
  // The handler's own frames in the library, by their (mangled) names.
  EXPECT_THAT(section, HasSubstr("(_ZN7varnelo8BreakPad12DumpCallbackERKNS_"
                                 "18MinidumpDescriptorEPvb+0x"));
  EXPECT_EQ("", UnnamedLibraryFrames(section)) << section;
}

}  // namespace
