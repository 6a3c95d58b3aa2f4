// Copyright the libvarnelo authors.

#include "crash/system_metrics.h"

#include <dirent.h>
#include <glob.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include <boost/regex.hpp>

#include "base/exceptions.h"
#include "base/log.h"
#include "base/string_utils.h"
#include "metrics/metric_registry.h"
#include "tasks/registered_timer.h"
#include "threads/call_on_destruct.h"

namespace varnelo {

GlobalConstant<long> kMetricsRefreshMs(
    "system_metrics_refresh_ms", 120000,
    "Time after which the system metrics are refreshed, e.g. process memory "
    "data");
GlobalConstant<long> kSelfKillOnMemoryAnonMb(
    "system_metrics_self_kill_on_memory_anon_mb", -1,
    "Self kill mechanism to produce a minidump once a specific memory limit in "
    "MB on anonymous memory was exceeded. This is only checked every "
    "system_metrics_refresh_ms milliseconds.");

namespace system_metrics {

GaugeMetric memory_ecc_dimms("/server/memory_ecc_dimms", "ECC dimms in use",
                             NoteFilters{});
GaugeMetric num_sockets(
    "/server/num_sockets",
    "Number of physical processors in use, number of sockets", NoteFilters{});
GaugeMetric num_cores("/server/num_cores",
                      "Number of physical cores in use, these may be on the "
                      "same socket, without SMT",
                      NoteFilters{});
GaugeMetric num_cpus("/server/num_cpus",
                     "Number of logical CPUs in use, includes SMT cores",
                     NoteFilters{});
StringMetric cmdline("/service/cmdline",
                     "The commandline this service was started with");
GaugeMetric open_files(
    "/service/open_files",
    "Number of open file descriptors, this may as well be sockets and similar",
    NoteFilters{});
GaugeMetric cputime_usermode_ms(
    "/service/cputime_usermode_ms",
    "Number of Milliseconds this process was executed in user mode",
    NoteFilters{});
GaugeMetric cputime_kernelmode_ms(
    "/service/cputime_kernelmode_ms",
    "Number of Milliseconds this process was executed in kernel mode",
    NoteFilters{});
GaugeMetric priority("/service/priority", "Priority of this process",
                     NoteFilters{});
GaugeMetric l1_cacheline("/server/l1_cacheline", "Cacheline size in bytes",
                         NoteFilters{});
GaugeMetric l2_cacheline("/server/l2_cacheline", "Cacheline size in bytes",
                         NoteFilters{});
GaugeMetric l3_cacheline("/server/l3_cacheline", "Cacheline size in bytes",
                         NoteFilters{});
GaugeMetric l4_cacheline("/server/l4_cacheline", "Cacheline size in bytes",
                         NoteFilters{});
StringMetric cpu_vendor("/server/cpu_vendor", "CPU vendor");
StringMetric cpu_model("/server/cpu_model", "CPU model");
CounterMetric net_statistics_read_parse_failed(
    "/server/net_statistics_read_parse_failed",
    "Number of times a network statistics value clould not be read or parsed",
    NoteFilters{new MetricUpperLimit(kLogWarning, 0)});

namespace {

// Only the start and the timer's callback touch these, never at once.
std::unordered_map<std::string, std::unique_ptr<StringMetric>>
    string_metrics_by_name;
std::unordered_map<std::string, std::unique_ptr<GaugeMetric>>
    gauge_metrics_by_name;
std::shared_ptr<RegisteredTimer> refresh_timer;
// Declared after the timer, so destroyed before it at exit.
CallOnDestruct _cancel_refresh_timer_automatically([] {
  if (refresh_timer) {
    refresh_timer->Cancel();
    refresh_timer.reset();
  }
});
std::string collector_root;

constexpr char kMeminfoPath[] = "/proc/meminfo";
constexpr char kStatusPath[] = "/proc/self/status";
constexpr char kCmdlinePath[] = "/proc/self/cmdline";
constexpr char kFdPath[] = "/proc/self/fd";
constexpr char kLimitsPath[] = "/proc/self/limits";
constexpr char kStatPath[] = "/proc/self/stat";
constexpr char kNetstatPath[] = "/proc/net/netstat";
constexpr char kCpuinfoPath[] = "/proc/cpuinfo";
constexpr char kEccDimmPattern[] =
    "/sys/devices/system/edac/mc/mc*/dimm*/dimm_label";
constexpr char kNetDevPattern[] = "/sys/class/net/*/statistics/*";
constexpr char kTopologyPattern[] = "/sys/devices/system/cpu/cpu*/topology/";
constexpr char kCachePattern[] = "/sys/devices/system/cpu/cpu*/cache/index*/";

// The metric path for a name read from outside, or empty when it cannot be
// one: metric paths hold no "-", and a path of other code is not taken.
std::string FamilyPath(const std::string& prefix, std::string name) {
  if (name.empty()) return "";
  for (char& c : name) {
    if (c == '-') c = '_';
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "";
  }
  return prefix + name;
}

bool FamilyIsFull() {
  return string_metrics_by_name.size() + gauge_metrics_by_name.size() >=
         kMaxFamilyMetrics;
}

bool RegisteredElsewhere(const std::string& path) {
  return MetricRegistry::Get()->Snapshot().count(path) != 0;
}

// The family member named `path`, made on first sight; null when the name
// cannot be taken.
StringMetric* FamilyString(const std::string& path,
                           const std::string& description) {
  if (path.empty()) return nullptr;
  auto it = string_metrics_by_name.find(path);
  if (it != string_metrics_by_name.end()) return it->second.get();
  if (FamilyIsFull() || RegisteredElsewhere(path)) return nullptr;
  auto metric = std::make_unique<StringMetric>(path, description);
  StringMetric* result = metric.get();
  string_metrics_by_name.emplace(path, std::move(metric));
  return result;
}

GaugeMetric* FamilyGauge(const std::string& path,
                         const std::string& description) {
  if (path.empty()) return nullptr;
  auto it = gauge_metrics_by_name.find(path);
  if (it != gauge_metrics_by_name.end()) return it->second.get();
  if (FamilyIsFull() || RegisteredElsewhere(path)) return nullptr;
  auto metric = std::make_unique<GaugeMetric>(path, description, NoteFilters{});
  GaugeMetric* result = metric.get();
  gauge_metrics_by_name.emplace(path, std::move(metric));
  return result;
}

std::string StringValue(StringMetric& metric) {
  auto pairs = metric.ToKeyValue();
  return pairs.empty() ? std::string() : pairs.front().second;
}

// The matches of `pattern`; the glob return code when it is not 0.
int Glob(const std::string& pattern, std::vector<std::string>* matches) {
  glob_t result{};
  const int rc = ::glob(pattern.c_str(), 0, nullptr, &result);
  if (rc == 0) {
    for (size_t i = 0; i < result.gl_pathc; ++i)
      matches->push_back(result.gl_pathv[i]);
  }
  ::globfree(&result);
  return rc;
}

}  // namespace

std::string ReadFileToString(const std::string& path) {
  std::ifstream stream(path, std::ios::in | std::ios::binary);
  if (!stream.is_open()) return "";
  try {
    stream.exceptions(std::ios::badbit);
    std::ostringstream content;
    content << stream.rdbuf();
    return content.str();
  } catch (const std::exception& e) {
    throw VarneloException("Failed to read file " + path + ": " + e.what());
  }
}

int64_t ReadSysfsLong(const std::string& path) {
  try {
    return std::stoll(ReadFileToString(path));
  } catch (const std::exception& e) {
    throw VarneloException("Failed to read/parse sysfs file " + path + ": " +
                           e.what());
  }
}

void LinuxParseKeyValueFile(const std::string& path, const std::string& prefix,
                            const std::string& root) {
  try {
    std::istringstream lines(ReadFileToString(root + path));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.empty()) continue;
      const std::vector<std::string> pieces = SplitString(line, ":", false);
      if (pieces.size() < 2) continue;  // no colon: no key and value
      StringMetric* metric = FamilyString(FamilyPath(prefix, Trim(pieces[0])),
                                          "Status field parsed from " + path);
      if (metric != nullptr) metric->Set(Trim(pieces[1]));
    }
  } catch (const std::exception& e) {
    VN_LOG(kLogWarning) << "Failed to read/parse process status from " << path
                        << ": " << e.what();
  }
}

void LinuxParseMeminfo(const std::string& root) {
  LinuxParseKeyValueFile(kMeminfoPath, "/server/memory_", root);
}

void LinuxParseStatus(const std::string& root) {
  LinuxParseKeyValueFile(kStatusPath, "/service/status_", root);
}

void LinuxParseCmdline(const std::string& root) {
  try {
    std::string text = ReadFileToString(root + kCmdlinePath);
    for (char& c : text) {
      if (c == '\0') c = ' ';
    }
    cmdline.Set(text);
  } catch (const VarneloException& e) {
    VN_LOG(kLogWarning) << "Failed to read process commandline from "
                        << kCmdlinePath << ": " << e.what();
  }
}

void LinuxParseFD(const std::string& root) {
  DIR* directory = ::opendir((root + kFdPath).c_str());
  if (directory == nullptr) return;
  CallOnDestruct close_directory([directory] { ::closedir(directory); });
  int64_t count = 0;
  while (::readdir(directory) != nullptr) ++count;
  open_files.Set(count);
}

void LinuxParseLimits(const std::string& root) {
  try {
    std::istringstream lines(ReadFileToString(root + kLimitsPath));
    std::string line;
    bool header = true;
    while (std::getline(lines, line)) {
      if (header) {
        header = false;
        continue;
      }
      std::vector<std::string> columns = SplitString(Trim(line), "  ", true);
      for (std::string& column : columns) column = Trim(column);
      if (columns.size() < 3) continue;  // not a limit row
      std::string base = "/service/limit_" + columns[0];
      if (columns.size() > 3) base += "_" + columns[3];
      base = ReplaceAll(base, " ", "_");
      const std::string description = "Limit parsed from /proc/self/limits";
      if (StringMetric* soft =
              FamilyString(FamilyPath("", base + "_soft"), description)) {
        soft->Set(columns[1]);
      }
      if (StringMetric* hard =
              FamilyString(FamilyPath("", base + "_hard"), description)) {
        hard->Set(columns[2]);
      }
    }
  } catch (const std::exception& e) {
    VN_LOG(kLogWarning) << "Failed to read/parse process limits from "
                        << kLimitsPath << ": " << e.what();
  }
}

void LinuxParseStat(const std::string& root, long clock_ticks) {
  try {
    const long tick_rate =
        clock_ticks > 0 ? clock_ticks : ::sysconf(_SC_CLK_TCK);
    std::vector<std::string> fields;
    try {
      fields = SplitString(ReadFileToString(root + kStatPath), " ", false);
    } catch (const std::exception& e) {
      throw VarneloException(std::string("Failed to read/parse sysfs file ") +
                             kStatPath + ": " + e.what());
    }
    if (fields.size() <= 17) {
      VN_LOG(kLogWarning) << "Failed to parse fields of " << kStatPath
                          << ", only " << fields.size() << " counted";
      return;
    }
    if (tick_rate <= 0) return;
    const int64_t user = std::stoll(fields[13]);
    const int64_t kernel = std::stoll(fields[14]);
    const int64_t prio = std::stoll(fields[17]);
    cputime_usermode_ms.Set(user * 1000 / tick_rate);
    cputime_kernelmode_ms.Set(kernel * 1000 / tick_rate);
    priority.Set(prio);
  } catch (const std::exception& e) {
    VN_LOG(kLogWarning) << "Failed to parse fields of " << kStatPath << ": "
                        << e.what();
  }
}

void LinuxCheckMemoryLimits() {
  const long limit = kSelfKillOnMemoryAnonMb.Get();
  if (limit <= 0) return;
  auto it = string_metrics_by_name.find("/service/status_RssAnon");
  if (it == string_metrics_by_name.end()) return;
  int64_t megabytes = 0;
  try {
    megabytes = std::stoll(StringValue(*it->second)) / 1000;
  } catch (const std::exception&) {
    return;  // not a number: no check
  }
  if (megabytes > limit) {
    VN_LOG(kLogEmergency) << "Out of memory detected " << megabytes << "MB / "
                          << limit << "MB";
  }
}

void LinuxParseNetstat(const std::string& root) {
  try {
    std::istringstream lines(ReadFileToString(root + kNetstatPath));
    std::string header;
    std::string values;
    while (std::getline(lines, header) && std::getline(lines, values)) {
      const std::vector<std::string> names = SplitString(header, " ", false);
      const std::vector<std::string> numbers = SplitString(values, " ", false);
      if (names.empty() || names[0].empty()) continue;
      const std::string group = names[0].substr(0, names[0].size() - 1);
      for (size_t i = 1; i < numbers.size() && i < names.size(); ++i) {
        GaugeMetric* gauge = FamilyGauge(
            FamilyPath("/server/netstat_", group + "_" + Trim(names[i])),
            std::string("Status field parsed from ") + kNetstatPath);
        const int64_t value = std::stoll(numbers[i]);
        if (gauge != nullptr) gauge->Set(value);
      }
    }
  } catch (const std::exception& e) {
    VN_LOG(kLogWarning) << "Failed to read/parse process status from "
                        << kNetstatPath << ": " << e.what();
  }
}

void LinuxParseNetDevStatistics(const std::string& root) {
  std::vector<std::string> files;
  const int rc = Glob(root + kNetDevPattern, &files);
  if (rc != 0) {
    VN_LOG(kLogWarning) << "Failed to find network device statistics "
                        << "/sys/class/net/*/statistics: " << rc;
    return;
  }
  for (const std::string& file : files) {
    const std::string path = file.substr(root.size());
    const std::vector<std::string> pieces = SplitString(path, "/", true);
    if (pieces.size() <= 5) {
      VN_LOG(kLogInfo) << "Failed to split path " << path << ". Only "
                       << pieces.size() << " items.";
      continue;
    }
    GaugeMetric* gauge =
        FamilyGauge(FamilyPath("/server/net_dev_", pieces[3] + "_" + pieces[5]),
                    "Status field parsed from " + path);
    if (gauge == nullptr) continue;
    try {
      gauge->Set(ReadSysfsLong(file));
    } catch (const std::exception&) {
      net_statistics_read_parse_failed.Increment();
    }
  }
}

void LinuxCountEccDimms(const std::string& root) {
  glob_t result{};
  const int rc = ::glob((root + kEccDimmPattern).c_str(), 0, nullptr, &result);
  if (rc == 0) {
    memory_ecc_dimms.Set(static_cast<int64_t>(result.gl_pathc));
  } else if (rc == GLOB_NOMATCH) {
    memory_ecc_dimms.Set(0);
  } else {
    memory_ecc_dimms.Set(-rc);
  }
  ::globfree(&result);
}

CpuTopology LinuxParseCpuTopology(const std::string& root) {
  std::vector<std::string> directories;
  const int rc = Glob(root + kTopologyPattern, &directories);
  if (rc != 0) {
    VN_LOG(kLogWarning)
        << "Failed to find information about CPU topology. Glob '"
        << kTopologyPattern << "', error " << rc;
    return {};
  }
  try {
    std::map<std::pair<int, int>, int> cores;
    std::unordered_set<int> packages;
    for (const std::string& directory : directories) {
      const int package =
          static_cast<int>(ReadSysfsLong(directory + "physical_package_id"));
      const int core = static_cast<int>(ReadSysfsLong(directory + "core_id"));
      ++cores[{package, core}];
      packages.insert(package);
    }
    return {static_cast<int32_t>(directories.size()),
            static_cast<int32_t>(cores.size()),
            static_cast<int32_t>(packages.size())};
  } catch (const std::exception& e) {
    VN_LOG(kLogWarning) << "Failed to parse CPU topology: " << e.what();
    return {};
  }
}

std::pair<std::string, std::string> LinuxParseCpuInfo(const std::string& root) {
  const std::string text = ReadFileToString(root + kCpuinfoPath);
  static const boost::regex kModel("model name\\s+:\\s*([^\\n]+)",
                                   boost::regex::perl);
  static const boost::regex kVendor("vendor_id\\s+:\\s*([^\\n]+)\\n",
                                    boost::regex::perl);
  boost::smatch model;
  if (!boost::regex_search(text, model, kModel)) {
    VN_LOG(kLogInfo) << "Could not match CPU model in " << kCpuinfoPath;
    return {};
  }
  boost::smatch vendor;
  std::string vendor_text;
  if (boost::regex_search(text, vendor, kVendor)) {
    vendor_text = vendor[1].str();
  } else {
    VN_LOG(kLogInfo) << "Could not match CPU vendor id in " << kCpuinfoPath;
  }
  return {vendor_text, model[1].str()};
}

std::vector<int> LinuxGetCpuCacheIds(int level, const std::string& root) {
  std::vector<int> ids;
  std::vector<std::string> directories;
  const int rc = Glob(root + kCachePattern, &directories);
  if (rc != 0) {
    VN_LOG(kLogWarning) << "Failed to find information about CPU caches. Glob '"
                        << kCachePattern << "', error " << rc;
    return ids;
  }
  // CPU numbers come from a file: an absurd one must not size the result.
  constexpr int kMaxCpuNumber = 1 << 16;
  try {
    for (const std::string& directory : directories) {
      if (ReadSysfsLong(directory + "level") != level) continue;
      const int id = static_cast<int>(ReadSysfsLong(directory + "id"));
      const std::string list_path = directory + "shared_cpu_list";
      std::vector<int> cpus;
      try {
        for (const std::string& piece :
             SplitString(ReadFileToString(list_path), ",", false)) {
          if (piece.find('-') == std::string::npos) {
            cpus.push_back(std::stoi(piece));
            continue;
          }
          const std::vector<std::string> range = SplitString(piece, "-", false);
          if (range.size() != 2) {
            throw VarneloException("Failed to parse file " + list_path + ": " +
                                   piece);
          }
          const int first = std::stoi(range[0]);
          const int last = std::stoi(range[1]);
          if (last - static_cast<int64_t>(first) > kMaxCpuNumber) {
            throw VarneloException("Failed to parse file " + list_path + ": " +
                                   piece);
          }
          for (int cpu = first; cpu <= last; ++cpu) cpus.push_back(cpu);
        }
      } catch (const VarneloException&) {
        throw;
      } catch (const std::exception& e) {
        throw VarneloException("Failed to read/parse sysfs file " + list_path +
                               ": " + e.what());
      }
      if (cpus.empty()) {
        VN_LOG(kLogWarning) << "Empty core list for cache level " << level
                            << " in " << directory;
      }
      for (int cpu : cpus) {
        if (cpu < 0 || cpu > kMaxCpuNumber) {
          throw VarneloException("Failed to parse file " + list_path + ": " +
                                 std::to_string(cpu));
        }
        if (ids.size() < static_cast<size_t>(cpu) + 1) ids.resize(cpu + 1, 0);
        ids[cpu] = id;
      }
    }
  } catch (const std::exception& e) {
    VN_LOG(kLogWarning) << "Failed to parse CPU topology: " << e.what();
  }
  return ids;
}

namespace {

void CollectPerTick(const std::string& root) {
  LinuxParseMeminfo(root);
  LinuxParseCmdline(root);
  LinuxParseFD(root);
  LinuxParseLimits(root);
  LinuxParseStatus(root);
  LinuxParseStat(root);
  LinuxCheckMemoryLimits();  // after the status, to see its fresh values
  LinuxParseNetstat(root);
  LinuxParseNetDevStatistics(root);
}

}  // namespace

std::string GetFamilyStringForTesting(const std::string& path) {
  auto it = string_metrics_by_name.find(path);
  return it == string_metrics_by_name.end() ? "" : StringValue(*it->second);
}

bool GetFamilyGaugeForTesting(const std::string& path, int64_t* value) {
  auto it = gauge_metrics_by_name.find(path);
  if (it == gauge_metrics_by_name.end()) return false;
  *value = it->second->Get();
  return true;
}

void SetRootForTesting(const std::string& root) { collector_root = root; }

bool IsStartedForTesting() { return refresh_timer != nullptr; }

}  // namespace system_metrics

void StartSystemMetricsUpdater() {
  using namespace system_metrics;
  if (refresh_timer) return;
  const std::string& root = collector_root;
  LinuxCountEccDimms(root);
  const CpuTopology topology = LinuxParseCpuTopology(root);
  num_cpus.Set(topology.logical_cpus);
  num_cores.Set(topology.physical_cores);
  num_sockets.Set(topology.sockets);
  const auto [vendor, model] = LinuxParseCpuInfo(root);
  cpu_vendor.Set(vendor);
  cpu_model.Set(model);
  CollectPerTick(root);
  l1_cacheline.Set(::sysconf(_SC_LEVEL1_DCACHE_LINESIZE));
  l2_cacheline.Set(::sysconf(_SC_LEVEL2_CACHE_LINESIZE));
  l3_cacheline.Set(::sysconf(_SC_LEVEL3_CACHE_LINESIZE));
  l4_cacheline.Set(::sysconf(_SC_LEVEL4_CACHE_LINESIZE));
  refresh_timer =
      std::make_shared<RegisteredTimer>("Platformstats", &RefreshSystemMetrics);
  VN_CHECK(kMetricsRefreshMs.Get() > 0);
  GetDefaultTimer()->Schedule(refresh_timer, kMetricsRefreshMs.Get());
}

void RefreshSystemMetrics() {
  using namespace system_metrics;
  if (!refresh_timer) return;
  CollectPerTick(collector_root);
  VN_CHECK(kMetricsRefreshMs.Get() > 0);
  refresh_timer->RescheduleWithDefaultJitter(kMetricsRefreshMs.Get());
}

}  // namespace varnelo
