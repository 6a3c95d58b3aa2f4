// Copyright the libvarnelo authors.

#include "base/system_info.h"

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "base/no_destructor.h"
#include "base/scoped_fd.h"
#include "base/string_utils.h"
#include "base/log.h"

namespace varnelo {
namespace {

constexpr char kCgroupMemoryLimitPath[] =
    "/sys/fs/cgroup/memory/memory.limit_in_bytes";
constexpr char kOsReleasePath[] = "/etc/os-release";
constexpr char kOomScoreAdjPath[] = "/proc/self/oom_score_adj";
constexpr int64_t kNoMemoryLimit = std::numeric_limits<int64_t>::max();
constexpr int64_t kSmallestSensibleMemoryLimit = 80 * 1024 * 1024;
constexpr size_t kCgroupReadLimit = 4096;
constexpr size_t kCommandLineReadLimit = 128;
// The kernel bounds a process's environment by its stack limit; a larger
// file is cut rather than read whole.
constexpr size_t kEnvironmentReadLimit = 16 * 1024 * 1024;
constexpr size_t kOsReleaseReadLimit = 64 * 1024;
constexpr int kMaxCpuSetSize = 8192;
constexpr size_t kMaxPasswordBuffer = 1024 * 1024;

// Reads at most `limit` bytes of `path` into `content`. Returns 0 or the
// error number of open/read.
int ReadFileBounded(const std::string& path, size_t limit,
                    std::string* content) {
  content->clear();
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  char buffer[4096];
  while (content->size() < limit) {
    const size_t want = std::min(sizeof(buffer), limit - content->size());
    const ssize_t got = ::read(fd.get(), buffer, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) break;
    content->append(buffer, static_cast<size_t>(got));
  }
  return 0;
}

std::string ProcPath(const std::string& root, pid_t pid, const char* file) {
  return root + "/proc/" + std::to_string(pid) + "/" + file;
}

// Calls getpwuid_r for `uid` and hands the entry to `use`; false when there
// is no entry.
template <typename Use>
bool WithPasswordEntry(uid_t uid, Use use) {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = suggested > 0 ? static_cast<size_t>(suggested) : 1024;
  while (size <= kMaxPasswordBuffer) {
    std::unique_ptr<char[]> buffer(new char[size]);
    struct passwd entry;
    struct passwd* result = nullptr;
    const int error = ::getpwuid_r(uid, &entry, buffer.get(), size, &result);
    if (error == ERANGE) {
      size *= 2;
      continue;
    }
    if (error != 0 || result == nullptr) return false;
    use(*result);
    return true;
  }
  return false;
}

int OnlineCpuCount() {
  const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<int>(count) : 1;
}

// A dynamically sized CPU set, freed on every way out.
class CpuSet {
 public:
  explicit CpuSet(int cpus)
      : set_(CPU_ALLOC(cpus)), size_(CPU_ALLOC_SIZE(cpus)), cpus_(cpus) {
    if (set_ != nullptr) CPU_ZERO_S(size_, set_);
  }
  ~CpuSet() {
    if (set_ != nullptr) CPU_FREE(set_);
  }
  CpuSet(const CpuSet&) = delete;
  CpuSet& operator=(const CpuSet&) = delete;

  bool valid() const { return set_ != nullptr; }
  // False when the calling thread's mask does not fit.
  bool QueryAffinity() { return ::sched_getaffinity(0, size_, set_) == 0; }
  bool ApplyAffinity() const {
    return ::sched_setaffinity(0, size_, set_) == 0;
  }
  // A CPU counts as inside when its bit lies within the allocated words.
  bool Contains(int cpu) const {
    return cpu >= 0 && static_cast<size_t>(cpu) < size_ * 8;
  }
  void Add(int cpu) {
    if (Contains(cpu)) CPU_SET_S(static_cast<size_t>(cpu), size_, set_);
  }
  bool IsSet(int cpu) const {
    return Contains(cpu) && CPU_ISSET_S(static_cast<size_t>(cpu), size_, set_);
  }
  int cpus() const { return cpus_; }

 private:
  cpu_set_t* set_;
  size_t size_;
  int cpus_;
};

int ComputeCpuSetSize() {
  const int online = OnlineCpuCount();
  {
    CpuSet set(online);
    if (!set.valid()) {
      VN_LOG(kLogError) << "Failed to initialize cpuset for " << online
                        << " number of CPUs";
    } else if (set.QueryAffinity()) {
      return online;
    }
  }
  // The kernel's mask is larger than the online count.
  for (int count = 1; count <= kMaxCpuSetSize; ++count) {
    CpuSet set(count);
    if (!set.valid()) {
      VN_LOG(kLogError) << "Failed to initialize cpuset for " << count
                        << " number of CPUs";
      continue;
    }
    if (set.QueryAffinity()) return count;
  }
  VN_LOG(kLogError)
      << "Failed to find a CPU set which works for sched_getaffinity()";
  return online;
}

const std::vector<int>& AllOnlineCpus() {
  static const NoDestructor<std::vector<int>> cpus([] {
    std::vector<int> all;
    const int online = OnlineCpuCount();
    for (int cpu = 0; cpu < online; ++cpu) all.push_back(cpu);
    return all;
  }());
  return *cpus;
}

}  // namespace

// --- Identity and environment -------------------------------------------

std::string GetUserName() {
  std::string name;
  WithPasswordEntry(::geteuid(),
                    [&](const passwd& entry) { name = entry.pw_name; });
  return name;
}

std::string GetHomeDirectory() {
  if (const char* home = std::getenv("HOME")) return home;
  std::string directory;
  WithPasswordEntry(::getuid(),
                    [&](const passwd& entry) { directory = entry.pw_dir; });
  return directory;
}

std::string GetSystemDescription() {
  struct utsname name;
  if (::uname(&name) != 0) return std::string();
  return std::string(name.sysname) + " " + name.nodename + " " + name.release +
         " " + name.version + " " + name.machine;
}

pid_t GetPid() { return ::getpid(); }

pid_t GetCachedPid() {
  // A race only computes the same value twice.
  static std::atomic<pid_t> cached{0};
  pid_t pid = cached.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = ::getpid();
    cached.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

pid_t GetTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

mode_t GetUmask() {
  // The kernel reports the mask in /proc; changing and restoring it would
  // let files created by other threads meanwhile get the wrong mode.
  std::string status;
  if (ReadFileBounded("/proc/self/status", 64 * 1024, &status) == 0) {
    const size_t pos = status.find("\nUmask:");
    if (pos != std::string::npos) {
      return static_cast<mode_t>(
          std::strtoul(status.c_str() + pos + 7, nullptr, 8));
    }
  }
  // Kernels before 4.7 lack the line; keep the window as short as possible.
  static NoDestructor<std::mutex> mu;
  std::lock_guard<std::mutex> lock(*mu);
  const mode_t mask = ::umask(0077);
  ::umask(mask);
  return mask;
}

bool IsRoot() { return ::geteuid() == 0; }

bool IsRunningAsSystemdUnit() {
  return std::getenv("INVOCATION_ID") != nullptr;
}

bool IsTerminal(FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

namespace system_info_internal {

std::vector<int32_t> ParseKernelRelease(const std::string& release) {
  std::vector<int32_t> numbers;
  for (const std::string& piece : SplitString(release, ".")) {
    if (piece.empty() || piece[0] < '0' || piece[0] > '9') break;
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(piece.c_str(), &end, 10);
    if (errno == ERANGE || value > std::numeric_limits<int32_t>::max()) break;
    numbers.push_back(static_cast<int32_t>(value));
  }
  return numbers;
}

}  // namespace system_info_internal

std::vector<int32_t> GetKernelVersion() {
  struct utsname name;
  if (::uname(&name) != 0) return {};
  return system_info_internal::ParseKernelRelease(name.release);
}

std::string GetLinuxDistribution(const std::string& root) {
  const std::string name = GetOsPrettyName("Linux", root);
  if (name == "Linux") {
    VN_LOG(kLogWarning) << "Unable to determine Linux distribution";
  }
  return name;
}

std::string GetOsPrettyName(const std::string& default_text,
                            const std::string& root) {
  std::string content;
  if (ReadFileBounded(root + kOsReleasePath, kOsReleaseReadLimit, &content) !=
      0) {
    return default_text;
  }
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    const std::string line = content.substr(start, end - start);
    start = end + 1;
    if (line.find("PRETTY_NAME") == std::string::npos) continue;
    const std::vector<std::string> pieces =
        SplitString(line, "\"", /*skip_empty=*/false);
    if (pieces.size() == 3) return pieces[1];
    VN_LOG(kLogWarning) << "Unexpected format of " << kOsReleasePath << ": "
                        << line;
    return default_text;
  }
  return default_text;
}

// --- Other processes and threads ----------------------------------------

std::string GetProcessCommand(pid_t pid, const std::string& root) {
  std::string content;
  ReadFileBounded(ProcPath(root, pid, "cmdline"), kCommandLineReadLimit,
                  &content);
  const size_t end = content.find_first_of(std::string("\0 ", 2));
  return end == std::string::npos ? content : content.substr(0, end);
}

std::string GetProcessName(pid_t pid, const std::string& root) {
  const std::string command = GetProcessCommand(pid, root);
  const size_t slash = command.rfind('/');
  return slash == std::string::npos ? command : command.substr(slash + 1);
}

std::vector<std::string> GetProcessEnvironment(
    const std::vector<std::string>& names, pid_t pid, const std::string& root) {
  const std::string path = ProcPath(root, pid, "environ");
  std::string content;
  if (ReadFileBounded(path, kEnvironmentReadLimit, &content) != 0) {
    VN_LOG(kLogWarning) << "Unable to open " << path;
    return {};
  }
  std::vector<std::string> values(names.size());
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\0', start);
    if (end == std::string::npos) end = content.size();
    const std::string_view entry(content.data() + start, end - start);
    start = end + 1;
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string& name = names[i];
      if (entry.size() > name.size() &&
          entry.compare(0, name.size(), name) == 0 &&
          entry[name.size()] == '=') {
        values[i] = std::string(entry.substr(name.size() + 1));
        break;
      }
    }
  }
  return values;
}

int KillProcess(pid_t pid) {
  if (pid == GetPid()) return EOPNOTSUPP;
  // 0 and negative numbers address process groups or every process.
  if (pid <= 0) {
    VN_LOG(kLogError) << "Could not kill process " << pid << ": "
                      << ErrnoToString(EINVAL);
    return -1;
  }
  if (::kill(pid, SIGTERM) != 0) {
    const int error = errno;
    VN_LOG(kLogError) << "Could not kill process " << pid << ": "
                      << ErrnoToString(error);
    return -1;
  }
  return 0;
}

int SendSignalToThread(pid_t thread_id, int signal) {
  return static_cast<int>(::syscall(SYS_tkill, thread_id, signal));
}

int GetSocketIncomingCpu(int socket_fd) {
  constexpr int kSoIncomingCpu = 49;
  int cpu = -1;
  socklen_t length = sizeof(cpu);
  if (::getsockopt(socket_fd, SOL_SOCKET, kSoIncomingCpu, &cpu, &length) != 0)
    return -1;
  return cpu;
}

std::optional<std::string> SetOomScoreAdj(int value, const std::string& root) {
  const std::string text = std::to_string(value);
  if (value < -1000 || value > 1000) {
    return "Illegal parameter for oom_score_adj which has to be between -1000 "
           "and 1000: " +
           text;
  }
  ScopedFd fd(::open((root + kOomScoreAdjPath).c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return "Failed to open /proc/self/oom_score_adj to set it to " + text +
           ". Error was: " + ErrnoToString(errno);
  }
  ssize_t written;
  do {
    written = ::write(fd.get(), text.data(), text.size());
  } while (written < 0 && errno == EINTR);
  int error = written < 0
                  ? errno
                  : (static_cast<size_t>(written) != text.size() ? EIO : 0);
  // The kernel may only report a rejected value when the file is closed.
  const int close_error = fd.Close();
  if (error == 0) error = close_error;
  if (error != 0)
    return "Failed to set oom_score_adj " + text + ": " + ErrnoToString(error);
  return std::nullopt;
}

// --- Memory --------------------------------------------------------------

int64_t GetCgroupMemoryLimit(const std::string& root) {
  std::string content;
  const int error = ReadFileBounded(root + kCgroupMemoryLimitPath,
                                    kCgroupReadLimit, &content);
  if (error != 0) {
    if (error != ENOENT) {
      VN_LOG(kLogWarning) << "Could not determine memory limit in cgroup: "
                          << ErrnoToString(error);
    }
    return kNoMemoryLimit;
  }
  // A limit is a complete line; anything else is a file still being written.
  if (content.empty() || content.back() != '\n') return kNoMemoryLimit;
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(content.c_str(), &end, 10);
  if (end == content.c_str() || errno == ERANGE) {
    VN_LOG(kLogError) << "Cannot convert cgroup memory limit " << content;
    return kNoMemoryLimit;
  }
  if (value < kSmallestSensibleMemoryLimit) {
    VN_LOG(kLogWarning)
        << "The cgroup this program belongs to has "
        << PrintByteSize(static_cast<int64_t>(value), 2)
        << " of memory configured. "
        << "Please make sure to configure at least "
        << PrintByteSize(static_cast<int32_t>(kSmallestSensibleMemoryLimit), 0);
  }
  return value;
}

int64_t GetPhysicalMemory(const std::string& root) {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  const int64_t machine = static_cast<int64_t>(pages) * page_size;
  return std::min(GetCgroupMemoryLimit(root), machine);
}

// --- CPUs ----------------------------------------------------------------

int GetCpuSetSize() {
  static const int size = ComputeCpuSetSize();
  return size;
}

std::vector<int> GetUsableCpus() {
  CpuSet set(GetCpuSetSize());
  if (!set.valid()) {
    VN_LOG(kLogError) << "Failed to initialize cpuset";
    return AllOnlineCpus();
  }
  if (!set.QueryAffinity()) {
    const int error = errno;
    VN_LOG(kLogError) << "Failed to call sched_getaffinity(): "
                      << ErrnoToString(error);
    return AllOnlineCpus();
  }
  std::vector<int> cpus;
  for (int cpu = 0; cpu < set.cpus(); ++cpu) {
    if (set.IsSet(cpu)) cpus.push_back(cpu);
  }
  if (cpus.empty()) return AllOnlineCpus();
  return cpus;
}

int GetNumberOfUsableCpus() { return static_cast<int>(GetUsableCpus().size()); }

bool PinToCpu(int cpu) { return PinToCpus({cpu}); }

bool PinToCpus(const std::vector<int>& cpus) {
  CpuSet set(GetCpuSetSize());
  if (!set.valid()) return false;
  for (int cpu : cpus) set.Add(cpu);
  return set.ApplyAffinity();
}

void PinToAllOnlineCpus() {
  const int online = OnlineCpuCount();
  CpuSet set(online);
  if (!set.valid()) return;
  for (int cpu = 0; cpu < online; ++cpu) set.Add(cpu);
  set.ApplyAffinity();
}

}  // namespace varnelo
