// Copyright the libvarnelo authors.

#include "crash/break_pad_status_page.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "base/no_destructor.h"
#include "base/scoped_fd.h"
#include "base/string_utils.h"
#include "base/time_format.h"
#include "crash/break_pad.h"
#include "time/clock.h"

namespace varnelo {

BreakPadStatusPage::BreakPadStatusPage(const std::string& name,
                                       BreakPad* /*crash_handler*/)
    : StatusServerPage("/client-minidump.dmp", "Generate Minidump"),
      name_(name) {}

BreakPadStatusPage::~BreakPadStatusPage() = default;

BreakPadStatusPage* BreakPadStatusPage::Get(const std::string& name,
                                            BreakPad* crash_handler) {
  static NoDestructor<BreakPadStatusPage> page(name, crash_handler);
  return page.get();
}

PageFormat BreakPadStatusPage::GetFormat(const std::string& /*sub_path*/) {
  return kHtml;
}

bool BreakPadStatusPage::IsListedInJson() { return false; }

std::string BreakPadStatusPage::last_dump_path() {
  MutexLock lock(mutex_);
  return dump_path_;
}

bool BreakPadStatusPage::WriteDumpUnmutexed(std::string* error) {
  BreakPad* crash_handler = BreakPad::Current();
  std::error_code code;
  const std::filesystem::path temporary =
      std::filesystem::temp_directory_path(code);
  if (code) {
    *error =
        "Failed to create minidump: no temporary directory: " + code.message();
    return false;
  }
  std::random_device random;
  const std::string path = (temporary / ("mount.varnelo." + name_ + "." +
                                         std::to_string(random()) + ".dmp"))
                               .string();
  ScopedFd fd(::open(path.c_str(),
                     O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    *error =
        "Failed to create minidump at " + path + ": " + ErrnoToString(errno);
    return false;
  }
  if (!dump_path_.empty()) ::unlink(dump_path_.c_str());
  dump_path_ = path;
  if (crash_handler == nullptr) {
    *error = "Failed to create minidump at " + path + ": no crash handler";
    return false;
  }
  crash_handler->CreateDump("", fd.get());
  return true;
}

std::string BreakPadStatusPage::GenerateStatusPage(
    const std::string& /*sub_path*/) {
  MutexLock lock(mutex_);
  const int64_t now = Clock::Get()->NowSteadySeconds();
  if (now - last_dump_seconds_ < kMinimumIntervalSeconds) {
    return "<h1>Not generated minidump, you can only use this once every " +
           FormatDurationSeconds(kMinimumIntervalSeconds) + ".</h1>";
  }
  last_dump_seconds_ = now;
  std::string error;
  if (!WriteDumpUnmutexed(&error)) return HtmlEscape(error);
  return "Stored minidump to " + HtmlEscape(dump_path_);
}

std::string BreakPadStatusPage::GenerateBinary(
    const std::string& /*sub_path*/) {
  MutexLock lock(mutex_);
  last_dump_seconds_ = Clock::Get()->NowSteadySeconds();
  std::string error;
  if (!WriteDumpUnmutexed(&error)) return std::string();
  std::ifstream in(dump_path_, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace varnelo
