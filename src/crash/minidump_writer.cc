// Copyright the libvarnelo authors.

#include "crash/minidump_writer.h"

#include <cpuid.h>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "crash/minidump_format.h"

namespace varnelo::minidump {
namespace {

static_assert(sizeof(void*) == 8, "the dump writer knows 64-bit x86 only");
#if !defined(__x86_64__)
#error "the dump writer knows the x86-64 thread context only"
#endif

// Below the stack pointer lies the red zone, which a leaf function may use
// without moving the pointer.
constexpr uintptr_t kRedZoneBytes = 128;
constexpr int kStreamCount = 7;

// Filled once by PrepareMinidumpWriter, read in the handler.
struct PreparedSystem {
  bool prepared = false;
  char uname_text[5 * 65 + 8] = {};
  uint32_t kernel_major = 0;
  uint32_t kernel_minor = 0;
  uint32_t kernel_patch = 0;
  uint8_t processors = 0;
};
PreparedSystem g_system;

struct ModuleEntry {
  uintptr_t start;
  uintptr_t end;
  const char* path;  // in g_name_pool
};

// The module list of the last dump. Single user: the exception handler
// writes one dump at a time.
ModuleEntry g_modules[kMaxModules];
int g_module_count = 0;
uintptr_t g_last_instruction_pointer = 0;
char g_name_pool[kModuleNamePoolBytes];
size_t g_name_pool_used = 0;

// A thread of the dump. The one whose context the caller gives comes
// first, with all its registers; the others with the stack and
// instruction pointers the kernel keeps of a thread that waits in the
// kernel, or none while it runs.
struct ThreadEntry {
  pid_t tid;
  bool has_pointers;
  uintptr_t stack_pointer;
  uintptr_t instruction_pointer;
  // The readable mapping that holds the stack pointer; empty if none.
  uintptr_t stack_low;
  uintptr_t stack_high;
};
ThreadEntry g_threads[kMaxThreads];
int g_thread_count = 0;

// ---- signal-safe text helpers ----

// Parses a hexadecimal number at *p, advancing it.
uint64_t ParseHex(const char** p, const char* end) {
  uint64_t value = 0;
  while (*p < end) {
    const char c = **p;
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      break;
    }
    value = value * 16 + static_cast<uint64_t>(digit);
    ++*p;
  }
  return value;
}

uint64_t ParseDecimal(const char** p, const char* end) {
  uint64_t value = 0;
  while (*p < end && **p >= '0' && **p <= '9') {
    value = value * 10 + static_cast<uint64_t>(**p - '0');
    ++*p;
  }
  return value;
}

void SkipSpaces(const char** p, const char* end) {
  while (*p < end && (**p == ' ' || **p == '\t')) ++*p;
}

void SkipField(const char** p, const char* end) {
  while (*p < end && **p != ' ' && **p != '\t') ++*p;
}

// One line of /proc/self/maps.
struct Mapping {
  uintptr_t start = 0;
  uintptr_t end = 0;
  bool readable = false;
  uint64_t offset = 0;
  uint64_t inode = 0;
  const char* path = nullptr;  // not terminated
  size_t path_size = 0;
};

bool ParseMapsLine(const char* line, size_t size, Mapping* out) {
  const char* p = line;
  const char* end = line + size;
  out->start = ParseHex(&p, end);
  if (p >= end || *p != '-') return false;
  ++p;
  out->end = ParseHex(&p, end);
  SkipSpaces(&p, end);
  if (end - p < 4) return false;
  out->readable = p[0] == 'r';
  SkipField(&p, end);
  SkipSpaces(&p, end);
  out->offset = ParseHex(&p, end);
  SkipSpaces(&p, end);
  SkipField(&p, end);  // device
  SkipSpaces(&p, end);
  out->inode = ParseDecimal(&p, end);
  SkipSpaces(&p, end);
  out->path = p;
  out->path_size = static_cast<size_t>(end - p);
  return out->end > out->start;
}

// Reads /proc/self/maps line by line into fixed buffers.
class MapsReader {
 public:
  MapsReader() : fd_(::open("/proc/self/maps", O_RDONLY | O_CLOEXEC)) {}
  ~MapsReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  MapsReader(const MapsReader&) = delete;
  MapsReader& operator=(const MapsReader&) = delete;

  // The next line without its newline; a line longer than the buffer is
  // cut. False at the end.
  bool Next(const char** line, size_t* size) {
    size_t used = 0;
    bool any = false;
    while (true) {
      if (pos_ == filled_) {
        if (fd_ < 0) {
          *line = line_;
          *size = used;
          return any;
        }
        ssize_t n;
        do {
          n = ::read(fd_, chunk_, sizeof(chunk_));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
          ::close(fd_);
          fd_ = -1;
          *line = line_;
          *size = used;
          return any;
        }
        pos_ = 0;
        filled_ = static_cast<size_t>(n);
      }
      any = true;
      const char c = chunk_[pos_++];
      if (c == '\n') {
        *line = line_;
        *size = used;
        return true;
      }
      if (used < sizeof(line_)) line_[used++] = c;
    }
  }

 private:
  int fd_;
  char chunk_[4096];
  size_t pos_ = 0;
  size_t filled_ = 0;
  char line_[4096 + 256];
};

// Reads the module list and finds, for each thread of g_threads, the
// readable mapping that holds its stack pointer.
void ReadMaps() {
  g_module_count = 0;
  g_name_pool_used = 0;
  // The reader's buffers are big for an alternate stack: it lives in
  // static storage like the rest of the writer's state.
  alignas(MapsReader) static char reader_memory[sizeof(MapsReader)];
  MapsReader* reader = new (reader_memory) MapsReader();
  const char* line = nullptr;
  size_t size = 0;
  while (reader->Next(&line, &size)) {
    Mapping mapping;
    if (!ParseMapsLine(line, size, &mapping)) continue;
    for (int i = 0; i < g_thread_count && mapping.readable; ++i) {
      ThreadEntry& thread = g_threads[i];
      if (thread.has_pointers && mapping.start <= thread.stack_pointer &&
          thread.stack_pointer < mapping.end) {
        thread.stack_low = mapping.start;
        thread.stack_high = mapping.end;
      }
    }
    if (mapping.inode == 0 || mapping.path_size == 0 || mapping.path[0] != '/')
      continue;
    ModuleEntry* last =
        g_module_count > 0 ? &g_modules[g_module_count - 1] : nullptr;
    if (last != nullptr && std::strlen(last->path) == mapping.path_size &&
        std::memcmp(last->path, mapping.path, mapping.path_size) == 0 &&
        mapping.start >= last->end) {
      last->end = mapping.end;
      continue;
    }
    // A module begins with the mapping of its file's start.
    if (mapping.offset != 0 || g_module_count == kMaxModules) continue;
    if (g_name_pool_used + mapping.path_size + 1 > sizeof(g_name_pool))
      continue;
    char* name = g_name_pool + g_name_pool_used;
    std::memcpy(name, mapping.path, mapping.path_size);
    name[mapping.path_size] = '\0';
    g_name_pool_used += mapping.path_size + 1;
    g_modules[g_module_count++] = {mapping.start, mapping.end, name};
  }
  reader->~MapsReader();
}

// ---- threads ----

// Writes the decimal digits of `value` at `out`; returns their end.
char* AppendDecimal(char* out, uint64_t value) {
  char digits[20];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (count > 0) *out++ = digits[--count];
  return out;
}

// Reads the stack and instruction pointers of a thread that waits in the
// kernel from /proc/self/task/TID/syscall: the call's number and
// arguments, or -1, and then both pointers last ("running" while the
// thread runs, which leaves it without them).
void ReadPointersOfWaitingThread(ThreadEntry* thread) {
  static const char kPrefix[] = "/proc/self/task/";
  static const char kSuffix[] = "/syscall";
  char path[sizeof(kPrefix) + 20 + sizeof(kSuffix)];
  char* end = path;
  std::memcpy(end, kPrefix, sizeof(kPrefix) - 1);
  end = AppendDecimal(end + sizeof(kPrefix) - 1,
                      static_cast<uint64_t>(thread->tid));
  std::memcpy(end, kSuffix, sizeof(kSuffix));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char text[256];
  ssize_t size;
  do {
    size = ::read(fd, text, sizeof(text));
  } while (size < 0 && errno == EINTR);
  ::close(fd);
  if (size <= 0 || text[0] == 'r') return;
  // The last two fields, each "0x" and hexadecimal digits.
  uint64_t fields[2] = {0, 0};
  int seen = 0;
  const char* p = text;
  const char* text_end = text + size;
  while (p < text_end) {
    SkipSpaces(&p, text_end);
    if (p >= text_end || *p == '\n') break;
    const char* field = p;
    SkipField(&p, text_end);
    if (p - field > 2 && field[0] == '0' && field[1] == 'x') {
      const char* digits = field + 2;
      fields[0] = fields[1];
      fields[1] = ParseHex(&digits, p);
    } else {
      fields[0] = fields[1];
      fields[1] = 0;
    }
    ++seen;
  }
  if (seen < 3) return;
  thread->stack_pointer = fields[0];
  thread->instruction_pointer = fields[1];
  thread->has_pointers = fields[0] != 0;
}

// Lists the threads of the process into g_threads, the crashing one
// first. A process with more than kMaxThreads threads loses the rest.
void ListThreads(const CrashContext& crash) {
  g_thread_count = 0;
  ThreadEntry& first = g_threads[g_thread_count++];
  first = {};
  first.tid = crash.tid;
  first.has_pointers = true;
  first.stack_pointer =
      static_cast<uintptr_t>(crash.context.uc_mcontext.gregs[REG_RSP]);
  first.instruction_pointer =
      static_cast<uintptr_t>(crash.context.uc_mcontext.gregs[REG_RIP]);
  const int fd = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  alignas(8) static char entries[4096];
  while (g_thread_count < kMaxThreads) {
    const long size = ::syscall(SYS_getdents64, fd, entries, sizeof(entries));
    if (size < 0 && errno == EINTR) continue;
    if (size <= 0) break;
    for (long at = 0; at < size;) {
      const auto* entry =
          reinterpret_cast<const struct dirent64*>(entries + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      const char* name_end = name + std::strlen(name);
      const char* p = name;
      const uint64_t tid = ParseDecimal(&p, name_end);
      if (p == name || p != name_end || static_cast<pid_t>(tid) == crash.tid)
        continue;
      if (g_thread_count == kMaxThreads) break;
      ThreadEntry& thread = g_threads[g_thread_count++];
      thread = {};
      thread.tid = static_cast<pid_t>(tid);
      ReadPointersOfWaitingThread(&thread);
    }
  }
  ::close(fd);
}

// ---- build ids ----

// Reads `size` bytes at `offset` of the open file; false if short.
bool ReadAt(int fd, uint64_t offset, void* out, size_t size) {
  char* p = static_cast<char*>(out);
  while (size > 0) {
    const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Finds the build id note of the module's ELF file, read from the file
// rather than from its mapping: a mapped file may fault where it was cut
// short, and the handler must not fault again. Returns the id's size (0
// when there is none) and leaves its bytes at *id.
size_t FindBuildId(const ModuleEntry& module, const uint8_t** id) {
  static uint8_t notes[4096];
  const int fd = ::open(module.path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t found = 0;
  Elf64_Ehdr elf;
  if (ReadAt(fd, 0, &elf, sizeof(elf)) &&
      std::memcmp(elf.e_ident, ELFMAG, SELFMAG) == 0 &&
      elf.e_ident[EI_CLASS] == ELFCLASS64 &&
      elf.e_phentsize == sizeof(Elf64_Phdr)) {
    for (int i = 0; i < elf.e_phnum && found == 0; ++i) {
      Elf64_Phdr header;
      if (!ReadAt(
              fd,
              elf.e_phoff + uint64_t{sizeof(header)} * static_cast<uint64_t>(i),
              &header, sizeof(header))) {
        break;
      }
      if (header.p_type != PT_NOTE || header.p_filesz > sizeof(notes) ||
          !ReadAt(fd, header.p_offset, notes, header.p_filesz)) {
        continue;
      }
      size_t at = 0;
      while (header.p_filesz - at >= sizeof(Elf64_Nhdr)) {
        Elf64_Nhdr note;
        std::memcpy(&note, notes + at, sizeof(note));
        const uint64_t name_size = (uint64_t{note.n_namesz} + 3) & ~uint64_t{3};
        const uint64_t desc_size = (uint64_t{note.n_descsz} + 3) & ~uint64_t{3};
        const size_t name = at + sizeof(note);
        if (name_size + desc_size > header.p_filesz - name) break;
        if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
            std::memcmp(notes + name, "GNU", 4) == 0 && note.n_descsz > 0) {
          *id = notes + name + name_size;
          found = note.n_descsz;
          break;
        }
        at = name + name_size + desc_size;
      }
    }
  }
  ::close(fd);
  return found;
}

// ---- the file ----

// Appends to the dump file through the system call itself: the stack
// slice is read straight from the thread's stack, which memory checkers
// that wrap write(2) would take for an overflow of a local variable.
class DumpFile {
 public:
  explicit DumpFile(int fd) : fd_(fd) {
    if (::lseek(fd_, 0, SEEK_SET) != 0) ok_ = false;
  }

  bool ok() const { return ok_; }
  uint32_t offset() const { return offset_; }

  // Writes the bytes at the current offset and returns that offset.
  uint32_t Append(const void* data, size_t size) {
    const uint32_t at = offset_;
    const char* p = static_cast<const char*>(data);
    size_t left = size;
    while (ok_ && left > 0) {
      const long n = ::syscall(SYS_write, fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok_ = false;
        break;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    offset_ += static_cast<uint32_t>(size);
    return at;
  }

  void AlignTo8() {
    static const char kZeros[8] = {};
    const uint32_t pad = (8 - offset_ % 8) % 8;
    if (pad > 0) Append(kZeros, pad);
  }

  // Rewrites bytes written earlier (the header and the directory).
  void WriteAt(uint32_t at, const void* data, size_t size) {
    if (!ok_ || ::lseek(fd_, at, SEEK_SET) != static_cast<off_t>(at)) {
      ok_ = false;
      return;
    }
    const uint32_t saved = offset_;
    offset_ = at;
    Append(data, size);
    offset_ = saved;
    if (ok_ && ::lseek(fd_, saved, SEEK_SET) != static_cast<off_t>(saved))
      ok_ = false;
  }

 private:
  int fd_;
  uint32_t offset_ = 0;
  bool ok_ = true;
};

// A length-prefixed UTF-16 string from UTF-8 text; a malformed byte
// becomes U+FFFD.
uint32_t AppendString(DumpFile* file, const char* text) {
  const size_t size = std::strlen(text);
  // First pass: the number of UTF-16 units.
  uint32_t units = 0;
  uint16_t buffer[128];
  auto decode = [&](bool emit, DumpFile* out) {
    size_t used = 0;
    uint32_t count = 0;
    auto put = [&](uint16_t unit) {
      ++count;
      if (!emit) return;
      buffer[used++] = unit;
      if (used == sizeof(buffer) / sizeof(buffer[0])) {
        out->Append(buffer, used * 2);
        used = 0;
      }
    };
    for (size_t i = 0; i < size;) {
      const uint8_t c = static_cast<uint8_t>(text[i]);
      uint32_t code = 0xfffd;
      size_t length = 1;
      if (c < 0x80) {
        code = c;
      } else if ((c & 0xe0) == 0xc0 || (c & 0xf0) == 0xe0 ||
                 (c & 0xf8) == 0xf0) {
        length = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : 4;
        code = c & (0x7f >> length);
        bool valid = i + length <= size;
        for (size_t k = 1; valid && k < length; ++k) {
          const uint8_t next = static_cast<uint8_t>(text[i + k]);
          if ((next & 0xc0) != 0x80) valid = false;
          code = (code << 6) | (next & 0x3f);
        }
        if (!valid || code > 0x10ffff) {
          code = 0xfffd;
          length = 1;
        }
      }
      i += length;
      if (code >= 0x10000) {
        code -= 0x10000;
        put(static_cast<uint16_t>(0xd800 + (code >> 10)));
        put(static_cast<uint16_t>(0xdc00 + (code & 0x3ff)));
      } else {
        put(static_cast<uint16_t>(code));
      }
    }
    if (emit) {
      buffer[used++] = 0;  // the terminator, not counted in the length
      out->Append(buffer, used * 2);
    }
    return count;
  };
  units = decode(false, nullptr);
  const uint32_t length_bytes = units * 2;
  const uint32_t at = file->Append(&length_bytes, sizeof(length_bytes));
  decode(true, file);
  return at;
}

void FillContext(const CrashContext& crash, ContextAmd64* out) {
  std::memset(out, 0, sizeof(*out));
  const greg_t* g = crash.context.uc_mcontext.gregs;
  out->context_flags = kContextControl | kContextInteger | kContextSegments;
  out->rax = static_cast<uint64_t>(g[REG_RAX]);
  out->rbx = static_cast<uint64_t>(g[REG_RBX]);
  out->rcx = static_cast<uint64_t>(g[REG_RCX]);
  out->rdx = static_cast<uint64_t>(g[REG_RDX]);
  out->rsi = static_cast<uint64_t>(g[REG_RSI]);
  out->rdi = static_cast<uint64_t>(g[REG_RDI]);
  out->rbp = static_cast<uint64_t>(g[REG_RBP]);
  out->rsp = static_cast<uint64_t>(g[REG_RSP]);
  out->r8 = static_cast<uint64_t>(g[REG_R8]);
  out->r9 = static_cast<uint64_t>(g[REG_R9]);
  out->r10 = static_cast<uint64_t>(g[REG_R10]);
  out->r11 = static_cast<uint64_t>(g[REG_R11]);
  out->r12 = static_cast<uint64_t>(g[REG_R12]);
  out->r13 = static_cast<uint64_t>(g[REG_R13]);
  out->r14 = static_cast<uint64_t>(g[REG_R14]);
  out->r15 = static_cast<uint64_t>(g[REG_R15]);
  out->rip = static_cast<uint64_t>(g[REG_RIP]);
  out->eflags = static_cast<uint32_t>(g[REG_EFL]);
  const uint64_t segments = static_cast<uint64_t>(g[REG_CSGSFS]);
  out->cs = static_cast<uint16_t>(segments & 0xffff);
  out->gs = static_cast<uint16_t>((segments >> 16) & 0xffff);
  out->fs = static_cast<uint16_t>((segments >> 32) & 0xffff);
  if (crash.has_float_state) {
    out->context_flags |= kContextFloatingPoint;
    std::memcpy(out->float_save, crash.float_state, sizeof(out->float_save));
    // MXCSR sits at byte 24 of the fxsave image.
    std::memcpy(&out->mx_csr, crash.float_state + 24, sizeof(out->mx_csr));
  }
}

void FillSystemInfo(SystemInfo* out) {
  std::memset(out, 0, sizeof(*out));
  out->processor_architecture = kCpuArchitectureAmd64;
  out->number_of_processors = g_system.processors;
  out->major_version = g_system.kernel_major;
  out->minor_version = g_system.kernel_minor;
  out->build_number = g_system.kernel_patch;
  out->platform_id = kPlatformLinux;
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
    out->vendor_id[0] = ebx;
    out->vendor_id[1] = edx;
    out->vendor_id[2] = ecx;
  }
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    uint32_t family = (eax >> 8) & 0xf;
    uint32_t model = (eax >> 4) & 0xf;
    if (family == 0xf) family += (eax >> 20) & 0xff;
    if (family == 6 || family >= 0xf) model |= ((eax >> 16) & 0xf) << 4;
    out->processor_level = static_cast<uint16_t>(family);
    out->processor_revision = static_cast<uint16_t>((model << 8) | (eax & 0xf));
    out->version_information = eax;
    out->feature_information = edx;
  }
}

}  // namespace

void FillCrashContextFromSignal(int signal, const siginfo_t* info,
                                const void* ucontext, CrashContext* out) {
  out->tid = static_cast<pid_t>(::syscall(SYS_gettid));
  out->signal = signal;
  if (info != nullptr) std::memcpy(&out->siginfo, info, sizeof(out->siginfo));
  if (ucontext == nullptr) return;
  const auto* uc = static_cast<const ucontext_t*>(ucontext);
  std::memcpy(&out->context, uc, sizeof(out->context));
  if (uc->uc_mcontext.fpregs != nullptr) {
    std::memcpy(out->float_state, uc->uc_mcontext.fpregs,
                sizeof(out->float_state));
    out->has_float_state = true;
  }
  out->context.uc_mcontext.fpregs = nullptr;
}

void PrepareMinidumpWriter() {
  if (g_system.prepared) return;
  struct utsname names;
  if (::uname(&names) == 0) {
    char* out = g_system.uname_text;
    const char* parts[] = {names.sysname, names.nodename, names.release,
                           names.version, names.machine};
    size_t used = 0;
    for (const char* part : parts) {
      if (used > 0) out[used++] = ' ';
      const size_t size = std::strlen(part);
      std::memcpy(out + used, part, size);
      used += size;
    }
    out[used] = '\0';
    const char* p = names.release;
    const char* end = p + std::strlen(p);
    g_system.kernel_major = static_cast<uint32_t>(ParseDecimal(&p, end));
    if (p < end && *p == '.') ++p;
    g_system.kernel_minor = static_cast<uint32_t>(ParseDecimal(&p, end));
    if (p < end && *p == '.') ++p;
    g_system.kernel_patch = static_cast<uint32_t>(ParseDecimal(&p, end));
  }
  const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  g_system.processors = static_cast<uint8_t>(processors > 255 ? 255
                                             : processors < 0 ? 0
                                                              : processors);
  g_system.prepared = true;
}

bool WriteMinidump(int fd, const CrashContext& crash) {
  ListThreads(crash);
  ReadMaps();

  g_last_instruction_pointer =
      static_cast<uintptr_t>(crash.context.uc_mcontext.gregs[REG_RIP]);
  DumpFile file(fd);
  const bool with_exception = crash.signal != 0;
  const uint32_t stream_count = kStreamCount - (with_exception ? 0 : 1);
  Header header{};
  Directory directory[kStreamCount]{};
  file.Append(&header, sizeof(header));
  const uint32_t directory_rva =
      file.Append(directory, sizeof(Directory) * stream_count);
  uint32_t next_stream = 0;
  auto add_stream = [&](uint32_t type, uint32_t rva, uint32_t size) {
    directory[next_stream++] = {type, {size, rva}};
  };

  // System information and its text.
  file.AlignTo8();
  SystemInfo system;
  FillSystemInfo(&system);
  const uint32_t system_rva = file.Append(&system, sizeof(system));
  add_stream(kSystemInfoStream, system_rva, sizeof(system));
  const uint32_t uname_rva = AppendString(&file, g_system.uname_text);
  system.csd_version_rva = uname_rva;
  file.WriteAt(system_rva, &system, sizeof(system));

  MiscInfo misc{};
  misc.size_of_info = sizeof(misc);
  misc.flags1 = kMiscInfoProcessId;
  misc.process_id = static_cast<uint32_t>(::getpid());
  file.AlignTo8();
  add_stream(kMiscInfoStream, file.Append(&misc, sizeof(misc)), sizeof(misc));

  // The threads: each one's context and stack slice, then the list that
  // points at them, and the memory list of the same slices, for readers
  // that look for memory there rather than in the threads.
  static Thread threads[kMaxThreads];
  ContextAmd64 context;
  uint32_t first_context_rva = 0;
  uint32_t range_count = 0;
  for (int i = 0; i < g_thread_count; ++i) {
    const ThreadEntry& entry = g_threads[i];
    if (i == 0) {
      FillContext(crash, &context);
    } else {
      std::memset(&context, 0, sizeof(context));
      if (entry.has_pointers) {
        context.context_flags = kContextControl;
        context.rsp = entry.stack_pointer;
        context.rip = entry.instruction_pointer;
      }
    }
    file.AlignTo8();
    const uint32_t context_rva = file.Append(&context, sizeof(context));
    if (i == 0) first_context_rva = context_rva;
    uintptr_t slice_low = 0;
    uintptr_t slice_high = 0;
    const uintptr_t sp = entry.stack_pointer;
    if (entry.stack_high > entry.stack_low) {
      slice_low = sp - entry.stack_low >= kRedZoneBytes ? sp - kRedZoneBytes
                                                        : entry.stack_low;
      slice_high = entry.stack_high - sp > kMaxStackBytes ? sp + kMaxStackBytes
                                                          : entry.stack_high;
    }
    const uint32_t stack_size = static_cast<uint32_t>(slice_high - slice_low);
    const uint32_t stack_rva =
        stack_size > 0
            ? file.Append(reinterpret_cast<const void*>(slice_low), stack_size)
            : 0;
    if (stack_size > 0) ++range_count;
    Thread& thread = threads[i];
    thread = {};
    thread.thread_id = static_cast<uint32_t>(entry.tid);
    thread.stack = {slice_low, {stack_size, stack_rva}};
    thread.thread_context = {sizeof(context), context_rva};
  }
  file.AlignTo8();
  const uint32_t thread_count = static_cast<uint32_t>(g_thread_count);
  const uint32_t thread_list_rva =
      file.Append(&thread_count, sizeof(thread_count));
  file.Append(threads, thread_count * sizeof(Thread));
  add_stream(kThreadListStream, thread_list_rva,
             sizeof(thread_count) + thread_count * sizeof(Thread));

  file.AlignTo8();
  const uint32_t memory_list_rva =
      file.Append(&range_count, sizeof(range_count));
  for (uint32_t i = 0; i < thread_count; ++i) {
    if (threads[i].stack.memory.data_size > 0) {
      file.Append(&threads[i].stack, sizeof(threads[i].stack));
    }
  }
  add_stream(kMemoryListStream, memory_list_rva,
             sizeof(range_count) + range_count * sizeof(MemoryDescriptor));

  // Modules: the names and the build id records first, then the list
  // that points at them. A build id travels as a CodeView record of the
  // ELF kind (its signature, then the id's bytes), which is what readers
  // match against symbol files.
  static uint32_t name_rvas[kMaxModules];
  static LocationDescriptor cv_records[kMaxModules];
  for (int i = 0; i < g_module_count; ++i) {
    file.AlignTo8();
    name_rvas[i] = AppendString(&file, g_modules[i].path);
    const uint8_t* id = nullptr;
    const size_t id_size = FindBuildId(g_modules[i], &id);
    cv_records[i] = {0, 0};
    if (id_size > 0 && id_size <= kMaxBuildIdBytes) {
      file.AlignTo8();
      const uint32_t signature = kCvSignatureElf;
      const uint32_t at = file.Append(&signature, sizeof(signature));
      file.Append(id, id_size);
      cv_records[i] = {static_cast<uint32_t>(sizeof(signature) + id_size), at};
    }
  }
  file.AlignTo8();
  const uint32_t module_count = static_cast<uint32_t>(g_module_count);
  const uint32_t module_list_rva =
      file.Append(&module_count, sizeof(module_count));
  for (int i = 0; i < g_module_count; ++i) {
    Module module{};
    module.base_of_image = g_modules[i].start;
    const uintptr_t size = g_modules[i].end - g_modules[i].start;
    module.size_of_image =
        size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
    module.module_name_rva = name_rvas[i];
    module.cv_record = cv_records[i];
    file.Append(&module, sizeof(module));
  }
  add_stream(kModuleListStream, module_list_rva,
             sizeof(module_count) + module_count * sizeof(Module));

  if (with_exception) {
    ExceptionStream exception{};
    exception.thread_id = static_cast<uint32_t>(crash.tid);
    exception.exception_record.exception_code =
        static_cast<uint32_t>(crash.signal);
    exception.exception_record.exception_flags =
        static_cast<uint32_t>(crash.siginfo.si_code);
    // A fault names the address it touched; a signal sent by kill or
    // raise has none, and the instruction pointer stands in.
    exception.exception_record.exception_address =
        crash.siginfo.si_code > 0
            ? reinterpret_cast<uintptr_t>(crash.siginfo.si_addr)
            : static_cast<uint64_t>(crash.context.uc_mcontext.gregs[REG_RIP]);
    exception.thread_context = {sizeof(context), first_context_rva};
    file.AlignTo8();
    add_stream(kExceptionStream, file.Append(&exception, sizeof(exception)),
               sizeof(exception));
  }

  header.signature = kSignature;
  header.version = kVersion;
  header.stream_count = stream_count;
  header.stream_directory_rva = directory_rva;
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  header.time_date_stamp = static_cast<uint32_t>(now.tv_sec);
  file.WriteAt(directory_rva, directory, sizeof(Directory) * stream_count);
  file.WriteAt(0, &header, sizeof(header));
  return file.ok();
}

uintptr_t InstructionPointerOfLastDump() { return g_last_instruction_pointer; }

bool FindModuleOfLastDump(uintptr_t address, uintptr_t* base,
                          const char** path) {
  for (int i = 0; i < g_module_count; ++i) {
    if (g_modules[i].start <= address && address < g_modules[i].end) {
      *base = g_modules[i].start;
      *path = g_modules[i].path;
      return true;
    }
  }
  return false;
}

}  // namespace varnelo::minidump
