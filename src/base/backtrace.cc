// Copyright the libvarnelo authors.

#include "base/backtrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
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
  static const NoDestructor<boost::regex> pattern(R"(varnelo::([\w:]+)\()");
  return *pattern;
}

// The functions of the file that holds our own code, from its .symtab.
// The file stays mapped for the life of the process: the names are read
// from the mapping, also inside the crash signal handler.
struct OwnSymbolTable {
  struct Function {
    uintptr_t address;  // relative to the file's load bias
    uintptr_t size;
    const char* name;
  };
  uintptr_t load_bias = 0;
  uintptr_t low = 0;  // the loaded range of the file
  uintptr_t high = 0;
  std::vector<Function> functions;  // by address
};

std::atomic<const OwnSymbolTable*> g_own_symbols{nullptr};

template <typename T>
bool InFile(size_t file_size, uint64_t offset, uint64_t count) {
  return offset <= file_size && count <= (file_size - offset) / sizeof(T);
}

// Reads the symbol table of the mapped ELF file; null for anything that
// is not a well-formed 64-bit ELF file with a .symtab.
std::unique_ptr<OwnSymbolTable> ParseSymbolTable(const char* file,
                                                 size_t file_size,
                                                 uintptr_t load_bias) {
  if (!InFile<Elf64_Ehdr>(file_size, 0, 1)) return nullptr;
  Elf64_Ehdr header;
  std::memcpy(&header, file, sizeof(header));
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_shentsize != sizeof(Elf64_Shdr) ||
      header.e_phentsize != sizeof(Elf64_Phdr) ||
      !InFile<Elf64_Shdr>(file_size, header.e_shoff, header.e_shnum) ||
      !InFile<Elf64_Phdr>(file_size, header.e_phoff, header.e_phnum)) {
    return nullptr;
  }
  auto table = std::make_unique<OwnSymbolTable>();
  table->load_bias = load_bias;
  table->low = UINTPTR_MAX;
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    std::memcpy(&segment, file + header.e_phoff + i * sizeof(segment),
                sizeof(segment));
    if (segment.p_type != PT_LOAD) continue;
    table->low = std::min<uintptr_t>(table->low, load_bias + segment.p_vaddr);
    table->high = std::max<uintptr_t>(
        table->high, load_bias + segment.p_vaddr + segment.p_memsz);
  }
  if (table->low >= table->high) return nullptr;
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  std::memcpy(sections.data(), file + header.e_shoff,
              sections.size() * sizeof(Elf64_Shdr));
  for (const Elf64_Shdr& section : sections) {
    if (section.sh_type != SHT_SYMTAB ||
        section.sh_entsize != sizeof(Elf64_Sym) ||
        section.sh_link >= sections.size()) {
      continue;
    }
    const Elf64_Shdr& strings = sections[section.sh_link];
    if (!InFile<Elf64_Sym>(file_size, section.sh_offset,
                           section.sh_size / sizeof(Elf64_Sym)) ||
        !InFile<char>(file_size, strings.sh_offset, strings.sh_size) ||
        strings.sh_size == 0 ||
        file[strings.sh_offset + strings.sh_size - 1] != 0) {
      return nullptr;
    }
    const size_t count = section.sh_size / sizeof(Elf64_Sym);
    for (size_t i = 0; i < count; ++i) {
      Elf64_Sym symbol;
      std::memcpy(&symbol, file + section.sh_offset + i * sizeof(symbol),
                  sizeof(symbol));
      if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC ||
          symbol.st_shndx == SHN_UNDEF || symbol.st_value == 0 ||
          symbol.st_name >= strings.sh_size) {
        continue;
      }
      table->functions.push_back({symbol.st_value, symbol.st_size,
                                  file + strings.sh_offset + symbol.st_name});
    }
  }
  if (table->functions.empty()) return nullptr;
  std::sort(
      table->functions.begin(), table->functions.end(),
      [](const OwnSymbolTable::Function& a, const OwnSymbolTable::Function& b) {
        return a.address < b.address ||
               (a.address == b.address && a.size > b.size);
      });
  return table;
}

const OwnSymbolTable* ReadOwnSymbolTable() {
  // Any function of ours tells which file and where it is loaded.
  Dl_info info;
  struct link_map* map = nullptr;
  if (::dladdr1(reinterpret_cast<void*>(&LoadOwnSymbolTable), &info,
                reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
      map == nullptr) {
    return nullptr;
  }
  // The main program has no name of its own in the link map.
  const std::string path = map->l_name != nullptr && map->l_name[0] != '\0'
                               ? map->l_name
                               : "/proc/self/exe";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat status;
  void* mapped = MAP_FAILED;
  if (::fstat(fd, &status) == 0 && status.st_size > 0) {
    mapped = ::mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ,
                    MAP_PRIVATE, fd, 0);
  }
  ::close(fd);
  if (mapped == MAP_FAILED) return nullptr;
  std::unique_ptr<OwnSymbolTable> table =
      ParseSymbolTable(static_cast<const char*>(mapped),
                       static_cast<size_t>(status.st_size), map->l_addr);
  if (table == nullptr) {
    ::munmap(mapped, static_cast<size_t>(status.st_size));
    return nullptr;
  }
  return table.release();  // kept for the process, like the mapping
}

struct FreeDeleter {
  void operator()(char** p) const { std::free(p); }
};

// The symbolized frames in the given order, looked up in one call for the
// whole trace rather than once per frame.
std::vector<std::string> SymbolizeFrames(void* const* frames, int count) {
  std::vector<std::string> symbols;
  if (count <= 0) return symbols;
  LoadOwnSymbolTable();
  std::unique_ptr<char*, FreeDeleter> lines(::backtrace_symbols(frames, count));
  symbols.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const char* own_name = nullptr;
    uintptr_t offset = 0;
    // A return address may lie just past the end of a call that never
    // returns: the byte before it is inside the calling function.
    if (LookupOwnSymbol(static_cast<const char*>(frames[i]) - 1, &own_name,
                        &offset)) {
      std::ostringstream out;
      out << Demangle(own_name) << " [" << frames[i] << "]";
      symbols.push_back(out.str());
    } else if (lines == nullptr || lines.get()[i] == nullptr) {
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

// Not inlined: a listing names it as its first frame of the library.
__attribute__((noinline)) void RawBacktrace::CreateBacktrace() {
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

std::string CallChainOfSymbols(
    const std::vector<std::string>& outermost_first) {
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

bool LoadOwnSymbolTable() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_own_symbols.store(ReadOwnSymbolTable(), std::memory_order_release);
  });
  return g_own_symbols.load(std::memory_order_acquire) != nullptr;
}

bool LookupOwnSymbol(const void* address, const char** mangled_name,
                     uintptr_t* offset) {
  const OwnSymbolTable* table = g_own_symbols.load(std::memory_order_acquire);
  const uintptr_t at = reinterpret_cast<uintptr_t>(address);
  if (table == nullptr || at < table->low || at >= table->high) return false;
  const uintptr_t relative = at - table->load_bias;
  // The last function starting at or before the address (a hand-written
  // search: no allocation, no exceptions, for the signal handler).
  size_t low = 0;
  size_t high = table->functions.size();
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    if (table->functions[middle].address <= relative) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (low == 0) return false;
  const OwnSymbolTable::Function& function = table->functions[low - 1];
  if (relative - function.address >= std::max<uintptr_t>(function.size, 1)) {
    return false;
  }
  *mangled_name = function.name;
  *offset = relative - function.address;
  return true;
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
