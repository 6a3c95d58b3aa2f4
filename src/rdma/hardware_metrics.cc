// Copyright the libvarnelo authors.

#include "rdma/hardware_metrics.h"

#include <dirent.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "base/log.h"
#include "base/string_utils.h"
#include "tasks/registered_timer.h"

namespace varnelo {

HardwareMetric::HardwareMetric(std::string path, std::string name)
    : path_(std::move(path)),
      metric_(std::move(name), "Metric from RDMA device driver", NoteFilters{}),
      last_value_(Read()) {}

int64_t HardwareMetric::Read() const {
  std::ifstream file(path_);
  std::string text;
  if (!file || !std::getline(file, text)) return 0;
  return std::strtoll(text.c_str(), nullptr, 10);
}

void HardwareMetric::Update() {
  const int64_t value = Read();
  metric_.IncrementBy(value - last_value_);
  last_value_ = value;
}

HardwareMetrics::HardwareMetrics(std::string root, bool start_timer)
    : root_(std::move(root)) {
  DiscoverMellanoxMetrics();
  if (start_timer && !metrics_.empty()) {
    timer_ = std::make_shared<RegisteredTimer>("rdma_hardware_metrics_update",
                                               [this] { UpdateMetrics(); });
    GetDefaultTimer()->ScheduleWithDefaultJitter(timer_, kUpdateIntervalMs);
  }
}

HardwareMetrics::~HardwareMetrics() {
  if (timer_ != nullptr) timer_->Cancel();
  timer_.reset();
  metrics_.clear();
}

void HardwareMetrics::ListDirectory(
    const std::string& directory,
    const std::function<void(const std::string&)>& callback) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) {
    VN_LOG(kLogWarning) << "Failed to open " << directory
                        << ". RDMA hardware metrics will not be supported: "
                        << ErrnoToString(errno);
    return;
  }
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") callback(name);
    errno = 0;
  }
  if (errno != 0) {
    VN_LOG(kLogWarning) << "Failed read /sys/devices: " << ErrnoToString(errno);
  }
  ::closedir(dir);
}

void HardwareMetrics::DiscoverMellanoxMetrics() {
  ListDirectory(root_, [&](const std::string& device) {
    const std::string device_directory = root_ + "/" + device;
    ListDirectory(device_directory + "/ports", [&](const std::string& port) {
      const std::string port_directory = device_directory + "/ports/" + port;
      const auto add = [&](const std::string& kind, const std::string& prefix) {
        ListDirectory(
            port_directory + "/" + kind, [&](const std::string& file) {
              std::string name =
                  prefix + "/port_" + port + "/" + kind + "/" + file;
              // The registry refuses such names and would end the process.
              if (name.find('-') != std::string::npos) return;
              metrics_.push_back(std::make_unique<HardwareMetric>(
                  port_directory + "/" + kind + "/" + file, std::move(name)));
            });
      };
      add("counters", "/rdma/" + device);
      add("hw_counters", "/rdma/device_" + device);
    });
  });
}

void HardwareMetrics::UpdateMetricsOnce() {
  for (const auto& metric : metrics_) metric->Update();
}

void HardwareMetrics::UpdateMetrics() {
  UpdateMetricsOnce();
  timer_->RescheduleWithDefaultJitter(kUpdateIntervalMs);
}

}  // namespace varnelo
