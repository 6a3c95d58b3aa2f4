// Copyright the libvarnelo authors.

#include "util/logging/latency_log.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/no_destructor.h"
#include "time/clock.h"
#include "base/log.h"

namespace varnelo {
namespace {

const GlobalConstant<std::string>& LatencyLogDir() {
  // Never destroyed: static logs read it while the process exits.
  static const NoDestructor<GlobalConstant<std::string>> dir(
      "latency_log_dir", "latency_logs",
      "Directory to store latency log information");
  return *dir;
}
// Made while the library loads, so that the registry service can set the
// directory before the first latency log opens its file.
[[maybe_unused]] const bool kLatencyLogDirRegisteredAtLoad =
    (LatencyLogDir(), true);

constexpr bool kAlwaysOn = true;

}  // namespace

std::string GetLatencyLogDir() { return LatencyLogDir().Get(); }

bool IsSafeLatencyLogComponent(const std::string& component) {
  return !component.empty() && component != "." && component != ".." &&
         component.find('/') == std::string::npos &&
         component.find('\0') == std::string::npos;
}

bool IsSafeLatencyLogDir(const std::string& dir) {
  if (dir.empty() || dir.find('\0') != std::string::npos) return false;
  for (const auto& part : std::filesystem::path(dir)) {
    if (part == "..") return false;
  }
  return true;
}

LatencyLog::LatencyLog(const std::string& component,
                       const std::string& extra_columns,
                       const GlobalConstant<bool>& enabled)
    : LatencyLog(component, extra_columns, enabled.GetPointer()) {}

LatencyLog::LatencyLog(const std::string& component,
                       const std::string& extra_columns, const bool* enabled)
    : component_(component), extra_columns_(extra_columns), enabled_(enabled) {}

LatencyLog::LatencyLog(const std::string& component,
                       const std::string& extra_columns)
    : LatencyLog(component, extra_columns, &kAlwaysOn) {}

void LatencyLog::Log(int64_t start_ns, int64_t end_ns,
                     const std::string& label) {
  if (!*enabled_) return;
  MutexLock lock(&mu_);
  if (queue_.size() >= kMaxRows) {
    ++dropped_;
    return;
  }
  queue_.push_back(LatencyLogEntry{start_ns, end_ns, label});
}

uint64_t LatencyLog::dropped() const {
  MutexLock lock(&mu_);
  return dropped_;
}

bool LatencyLog::ReOpenLogFile() {
  const std::string dir = GetLatencyLogDir();
  if (!IsSafeLatencyLogDir(dir) || !IsSafeLatencyLogComponent(component_)) {
    VN_LOG(kLogError) << "Refusing latency log " << component_ << " in " << dir
                      << ": the name would leave the log directory";
    return false;
  }
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (!std::filesystem::exists(dir)) {
    VN_LOG(kLogError) << "Assertion has failed "
                         "std::filesystem::exists(latencyLogDir.Get()): "
                         "Failed to create dir "
                      << dir;
    return false;
  }
  const std::string path = dir + "/" + component_ + ".csv";
  stream_ = std::make_unique<std::ofstream>(path, std::ios::trunc);
  *stream_ << "start_ns,end_ns,latency_ns";
  if (!extra_columns_.empty()) *stream_ << "," << extra_columns_;
  *stream_ << "\n" << std::flush;
  std::printf("Opened latency log %s\n", path.c_str());
  std::fflush(stdout);
  return true;
}

LatencyLog::~LatencyLog() {
  MutexLock lock(&mu_);
  if (dropped_ > 0) {
    VN_LOG(kLogWarning) << "Latency log " << component_ << " dropped "
                        << dropped_ << " rows beyond its limit of " << kMaxRows;
  }
  bool refused = false;
  while (!queue_.empty() && !refused) {
    const LatencyLogEntry& entry = queue_.front();
    if (!stream_ && !ReOpenLogFile()) {
      refused = true;  // the rows are discarded
      break;
    }
    *stream_ << entry.start_ns << "," << entry.end_ns << ","
             << entry.end_ns - entry.start_ns;
    if (!entry.label.empty()) *stream_ << "," << entry.label;
    *stream_ << "\n" << std::flush;
    queue_.pop_front();
  }
}

LatencyLog::Scope::Scope(LatencyLog* log, std::string label)
    : log_(log),
      label_(std::move(label)),
      start_ns_(log->IsEnabled() ? Clock::Get()->NowSteadyNanos() : -1) {}

LatencyLog::Scope::~Scope() {
  if (log_->IsEnabled()) {
    log_->Log(start_ns_, Clock::Get()->NowSteadyNanos(), label_);
  }
}

}  // namespace varnelo
