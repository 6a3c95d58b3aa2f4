// Copyright the libvarnelo authors.

#include "crash/break_pad.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <new>
#include <random>
#include <sstream>
#include <system_error>

#include "base/backtrace.h"
#include "base/exceptions.h"
#include "base/log.h"
#include "base/string_utils.h"
#include "base/system_info.h"
#include "base/version.h"
#include "crash/signal_safe_writer.h"
#include "util/status/status_server.h"

namespace varnelo {
namespace {

constexpr char kDisableBreakpadVariable[] = "VARNELO_DISABLE_BREAKPAD";
constexpr char kSpecificSectionLine[] =
    "=============== VARNELO_SPECIFIC_SECTION ===============\n";
constexpr char kSectionStart[] = "=============== VARNELO_SECTION: ";
constexpr char kSectionStartEnd[] = " ===============\n";
constexpr char kSectionEndLine[] =
    "=============== VARNELO_SECTION_END ===============\n";
constexpr const char* kRecordedVariables[] = {"_JAVA_OPTIONS", "CLASSPATH",
                                              "JAVA_HOME"};
// Stands for the date while the basic information is built ahead of a
// crash; it cannot occur in the escaped values around it.
constexpr char kDatePlaceholder = '\x01';

struct PageSection {
  const char* name;
  const char* path;
};
constexpr PageSection kSectionsBeforeStack[] = {
    {"log.json", "/log/json/10000/raw"},   {"metrics.html", "/metrics"},
    {"metrics.prometheus", "/prometheus"}, {"constants.html", "/constants"},
    {"threadpools.html", "/pools"},
};
constexpr PageSection kSectionsAfterStack[] = {
    {"rpc_statuspage.html", "/rpc"},
    {"oft.html", "/oft"},
    {"resolver.html", "/resolver"},
    {"timer.html", "/timer"},
    {"connections.html", "/connections"},
    {"jemalloc.txt", "/jemalloc"},
    {"nfs.html", "/nfs"},
};

std::atomic<BreakPad*> g_current{nullptr};

// The path of the last dump that received crash information. Written in
// the signal handler, so a fixed array; one dump is handled at a time.
char g_last_path[PATH_MAX];

// Creates the directory and its missing parents, the new ones private to
// the user. Returns 0 or the error number.
int CreateDirectories(const std::string& directory) {
  std::string prefix;
  size_t at = 0;
  while (at <= directory.size()) {
    size_t next = directory.find('/', at);
    if (next == std::string::npos) next = directory.size();
    prefix = directory.substr(0, next);
    at = next + 1;
    if (prefix.empty() || prefix == "/") continue;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  struct stat status;
  if (::stat(directory.c_str(), &status) != 0) return errno;
  if (!S_ISDIR(status.st_mode)) return ENOTDIR;
  return 0;
}

void WriteAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

[[noreturn]] void ExitOutOfMemory(const char* what) {
  if (IsLogLevelEnabled(kLogError)) {
    VN_LOG(kLogError) << "Allocation failed with error " << what
                      << ". System is out of memory, terminating";
  }
  std::_Exit(1);
}

}  // namespace

std::string EscapeQuotes(const std::string& text) {
  return ReplaceAll(text, "\"", "\\\"");
}

BreakPad::BreakPad(const std::string& dump_directory, bool upload_enabled,
                   bool catch_signals, std::function<void()> callback)
    : configured_dump_directory_(dump_directory),
      dump_directory_(dump_directory),
      callback_(std::move(callback)),
      minidump_upload_(dump_directory, upload_enabled),
      os_name_(GetLinuxDistribution()) {
  RefreshSignalSafeInfo();
  g_current.store(this);
  if (!IsEnabled()) return;
  if (dump_directory_.empty()) {
    dump_directory_ =
        (std::filesystem::path(GetHomeDirectory()) / ".varnelo" / "minidumps")
            .string();
  }
  const int error = CreateDirectories(dump_directory_);
  if (error != 0) {
    VN_LOG(kLogError) << "The path " << dump_directory_
                      << " for storing minidump files could not be created: "
                      << ErrnoToString(error);
    return;
  }
  struct stat status;
  if (::stat(dump_directory_.c_str(), &status) != 0 ||
      status.st_uid != ::geteuid()) {
    // Another user could read the dumps, which hold the process's memory,
    // or plant files where ours go.
    VN_LOG(kLogError)
        << "The path " << dump_directory_
        << " for storing minidump files is not owned by this user";
    return;
  }
  if (!catch_signals) {
    VN_LOG(kLogInfo) << "Breakpad initialized (dumping to " << dump_directory_
                     << ") "
                     << "but not catching signals";
    return;
  }
  // What the signal handler needs is read now: it may not read files into
  // memory or load code itself.
  LoadOwnSymbolTable();
  void* warm_up[2];
  ::backtrace(warm_up, 2);
  exception_handler_ = std::make_unique<ExceptionHandler>(
      MinidumpDescriptor(dump_directory_), &BreakPad::DumpCallback, this,
      /*install_handler=*/true);
  VN_LOG(kLogInfo) << "Breakpad initialized (dumping to " << dump_directory_
                   << ")";
}

BreakPad::~BreakPad() {
  BreakPad* self = this;
  g_current.compare_exchange_strong(self, nullptr);
}

bool BreakPad::IsEnabled() {
  if (std::getenv(kDisableBreakpadVariable) != nullptr) {
    VN_LOG(kLogInfo) << "Breakpad disabled by environment variable "
                     << kDisableBreakpadVariable;
    return false;
  }
  if (!IsOfficialRelease()) {
    VN_LOG(kLogInfo)
        << "Breakpad disabled because this is not an official release "
        << GetShortVersionString();
    return false;
  }
  return true;
}

BreakPad* BreakPad::Current() { return g_current.load(); }

void BreakPad::CreateDump(const std::string& path, int fd) {
  VN_CHECK(!path.empty() || fd > 0);
  const MinidumpDescriptor descriptor =
      fd > 0 ? MinidumpDescriptor(fd) : MinidumpDescriptor(path);
  ExceptionHandler handler(descriptor, &BreakPad::DumpCallback, this,
                           /*install_handler=*/false);
  handler.WriteMinidump();
}

bool BreakPad::DumpCallback(const MinidumpDescriptor& descriptor, void* context,
                            bool succeeded) {
  if (!succeeded) return false;
  auto* self = static_cast<BreakPad*>(context);
  const bool in_handler = descriptor.in_signal_handler();
  if (!descriptor.IsFD()) {
    const char* path = descriptor.path();
    if (path[0] == '\0' || std::strcmp(path, g_last_path) == 0) return true;
    const size_t size = ::strnlen(path, sizeof(g_last_path) - 1);
    std::memcpy(g_last_path, path, size);
    g_last_path[size] = '\0';
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && self != nullptr) {
      if (in_handler) {
        SignalSafeWriter out(fd);
        self->WriteCrashInfoSignalSafe(&out);
      } else {
        std::ostringstream out;
        self->WriteCrashInfo(out);
        WriteAll(fd, out.str());
      }
    }
    if (fd >= 0) ::close(fd);
  } else if (self != nullptr) {
    if (in_handler) {
      ::lseek(descriptor.fd(), 0, SEEK_END);
      SignalSafeWriter out(descriptor.fd());
      self->WriteCrashInfoSignalSafe(&out);
    } else {
      std::ostringstream out;
      self->WriteCrashInfo(out);
      const std::string text = out.str();
      ::lseek(descriptor.fd(), 0, SEEK_END);
      [[maybe_unused]] const ssize_t ignored =
          ::write(descriptor.fd(), text.data(), text.size());
    }
  }
  if (self != nullptr && self->callback_) self->callback_();
  return true;
}

void BreakPad::WriteMinidump(const std::string& directory) {
  BreakPad* current = Current();
  std::string written;
  if (!directory.empty()) {
    if (current != nullptr) {
      current->CreateDump(directory, -1);
    } else {
      ExceptionHandler(MinidumpDescriptor(directory), &BreakPad::DumpCallback,
                       nullptr, false)
          .WriteMinidump();
    }
    written = directory;
  } else {
    std::error_code error;
    const std::filesystem::path temporary =
        std::filesystem::temp_directory_path(error);
    if (error) return;
    std::random_device random("default");
    const unsigned number = random() / 2;
    const std::string path =
        (temporary / ("varnelo-client-" + std::to_string(::getpid()) + "-" +
                      std::to_string(number) + ".dmp"))
            .string();
    // The temporary directory is shared: an existing file or a link
    // planted under the name is never written through.
    const int fd = ::open(
        path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      VN_LOG(kLogError) << "Could not create minidump " << Quoted(path) << ": "
                        << ErrnoToString(errno);
      return;
    }
    if (current != nullptr) {
      current->CreateDump("", fd);
    } else {
      ExceptionHandler(MinidumpDescriptor(fd), &BreakPad::DumpCallback, nullptr,
                       false)
          .WriteMinidump();
    }
    ::close(fd);
    written = path;
  }
  if (IsLogLevelEnabled(kLogError)) {
    VN_LOG(kLogError)
        << "Dumped minidump to " << Quoted(written)
        << " . You have to manually send it to Varnelo for analysis.";
  }
}

void BreakPad::WriteCrashInfo(std::ostream& out) {
  out << "\n" << std::flush;
  out << kSpecificSectionLine << std::flush;
  WriteBasicInformation(out);
  for (const PageSection& section : kSectionsBeforeStack) {
    WriteStatusPageSection(section.name, section.path, out);
  }
  out << kSectionStart << "internal_stackdump.txt" << kSectionStartEnd;
  out << DumpStackString() << "\n";
  out << kSectionEndLine << std::flush;
  for (const PageSection& section : kSectionsAfterStack) {
    WriteStatusPageSection(section.name, section.path, out);
  }
}

std::string BreakPad::BasicInformationJson(const std::string& crash_date_ms) {
  std::string json =
      "{\"version\": \"" + EscapeQuotes(GetShortVersionString()) +
      "\",\"version-long\": \"" + EscapeQuotes(GetFullVersionString()) +
      "\",\"crash-date-ms\": \"" + crash_date_ms + "\",\"env\": {";
  bool first = true;
  for (const char* name : kRecordedVariables) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    if (!first) json += ",";
    first = false;
    json += "\"";
    json += name;
    json += "\": \"" + EscapeQuotes(value) + "\"";
  }
  json += "}";
  MutexLock lock(info_mutex_);
  const std::pair<const char*, const std::string*> members[] = {
      {"hostname", &hostname_},
      {"client-uuid", &client_uuid_},
      {"cluster-uuid", &cluster_uuid_},
      {"mount-point", &mount_point_},
  };
  for (const auto& [key, value] : members) {
    if (value->empty()) continue;
    json += ",\"";
    json += key;
    json += "\": \"" + EscapeQuotes(*value) + "\"";
  }
  json += ", \"os_name\": \"" + os_name_ + "\"}";
  return json;
}

void BreakPad::WriteBasicInformation(std::ostream& out) {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  const int64_t millis =
      static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  out << kSectionStart << "basic_information.json" << kSectionStartEnd
      << BasicInformationJson(std::to_string(millis)) << "\n"
      << kSectionEndLine << std::flush;
}

void BreakPad::WriteStatusPageSection(const std::string& name,
                                      const std::string& path,
                                      std::ostream& out) {
  StatusServer* server = status_server_.load();
  if (server == nullptr) return;
  out << kSectionStart << name << kSectionStartEnd << std::flush;
  std::string content_type;
  std::string text;
  try {
    text = server->HandleRequest(path, &content_type);
  } catch (const std::exception& e) {
    text = path + " failed: " + e.what();
  }
  out << text << "\n" << kSectionEndLine << std::flush;
}

void BreakPad::RefreshSignalSafeInfo() {
  const std::string json =
      BasicInformationJson(std::string(1, kDatePlaceholder));
  const size_t at = json.find(kDatePlaceholder);
  auto info = std::make_unique<SignalSafeInfo>();
  info->before_date = std::string(kSectionStart) + "basic_information.json" +
                      kSectionStartEnd + json.substr(0, at);
  info->after_date = json.substr(at + 1) + "\n" + kSectionEndLine;
  MutexLock lock(info_mutex_);
  signal_safe_info_.store(info.get(), std::memory_order_release);
  signal_safe_infos_.push_back(std::move(info));
}

void BreakPad::WriteCrashInfoSignalSafe(SignalSafeWriter* out) {
  out->Append("\n");
  out->Append(kSpecificSectionLine);
  const SignalSafeInfo* info =
      signal_safe_info_.load(std::memory_order_acquire);
  if (info != nullptr) {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    out->Append(info->before_date.data(), info->before_date.size());
    out->AppendDecimal(static_cast<uint64_t>(now.tv_sec) * 1000 +
                       static_cast<uint64_t>(now.tv_nsec) / 1000000);
    out->Append(info->after_date.data(), info->after_date.size());
  }
  out->Append(kSectionStart);
  out->Append("internal_stackdump.txt");
  out->Append(kSectionStartEnd);
  WriteStackSignalSafe(out);
  out->Append("\n");
  out->Append(kSectionEndLine);
  out->Flush();
}

void BreakPad::SetStatusServer(StatusServer* status_server) {
  status_server_.store(status_server);
}

void BreakPad::SetHostname(std::string hostname) {
  {
    MutexLock lock(info_mutex_);
    hostname_ = std::move(hostname);
  }
  RefreshSignalSafeInfo();
}

void BreakPad::SetClientUuid(std::string client_uuid) {
  {
    MutexLock lock(info_mutex_);
    client_uuid_ = std::move(client_uuid);
  }
  RefreshSignalSafeInfo();
}

void BreakPad::SetMountPoint(std::string mount_point) {
  {
    MutexLock lock(info_mutex_);
    mount_point_ = std::move(mount_point);
  }
  RefreshSignalSafeInfo();
}

void BreakPad::SetClusterUuid(std::string cluster_uuid) {
  {
    MutexLock lock(info_mutex_);
    cluster_uuid_ = std::move(cluster_uuid);
  }
  RefreshSignalSafeInfo();
}

void BreakPad::SetUploadEnabled(bool enabled) {
  minidump_upload_.SetUploadEnabled(enabled);
}

void HandleUncaughtExceptionsAndMaybeExit(int level) {
  std::ostringstream report;
  if (std::exception_ptr current = std::current_exception()) {
    report << "EXCEPTION:\n";
    try {
      std::rethrow_exception(current);
    } catch (const VarneloException& e) {
      report << "VarneloException: " << e.what();
      const std::string origin = e.backtrace().ToString();
      if (!origin.empty()) report << "\nORIGIN: \n" << origin;
    } catch (const std::bad_alloc& e) {
      ExitOutOfMemory(e.what());
    } catch (const std::system_error& e) {
      if (e.code() == std::errc::not_enough_memory) ExitOutOfMemory(e.what());
      if (e.code() == std::errc::resource_unavailable_try_again) {
        if (IsLogLevelEnabled(kLogError)) {
          VN_LOG(kLogError)
              << "Some resource was unavailable, please check process limits.";
        }
        std::_Exit(1);
      }
      report << e.code().category().name() << ":" << e.code().value() << " "
             << e.what();
    } catch (const std::runtime_error& e) {
      report << e.what() << " (std::runtime_error)";
    } catch (const std::exception& e) {
      report << e.what() << " (std::exception)";
    } catch (...) {
      report << "Caught unknown exception";
    }
    report << "\n";
  }
  report << "\nSTACK:\n" << DumpStackString();
  std::cerr << "Abnormal Termination\n" << std::flush;
  std::cerr << report.str() << "\n" << std::flush;
  if (IsLogLevelEnabled(level)) {
    LogMessage(__FILE__, "HandleUncaughtExceptionsAndMaybeExit", __LINE__,
               level)
            .stream()
        << "Abnormal Termination \n"
        << report.str();
  }
}

}  // namespace varnelo
