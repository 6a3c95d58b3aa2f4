// Copyright the libvarnelo authors.
//
// The system metrics collector: facts about the machine and this process,
// read from /proc and /sys and published as metrics ("/server/..." for the
// machine, "/service/..." for the process). It reads them once when started
// and again on every tick of the timer "Platformstats" (the tunable
// system_metrics_refresh_ms), and on each tick enforces the optional limit
// system_metrics_self_kill_on_memory_anon_mb on the process's anonymous
// memory: above it the process ends through the Emergency log path, so that
// an active crash handler writes a dump.
//
// The library itself never starts the collector; a program that embeds it
// calls StartSystemMetricsUpdater once. The fixed metrics are registered at
// load all the same and keep their initial values until then.
//
// Every reader catches and logs its own failures, so that one unreadable
// source never stops a collection. Names read from the files become parts
// of metric paths: a "-" (which metric paths cannot hold) becomes "_", and
// a name that would take a path already registered by other code is
// skipped, as is every new name once kMaxFamilyMetrics exist.
//
// Every reader takes a `root` put in front of the absolute paths it reads:
// empty for the running system, a fixture tree in tests.
//
// Thread-safety: StartSystemMetricsUpdater must not run on two threads at
// once; after it the timer's callback is the only other user of the
// collector's state. Metric readers on other threads rely on the metrics'
// own synchronisation.

#ifndef VARNELO_CRASH_SYSTEM_METRICS_H_
#define VARNELO_CRASH_SYSTEM_METRICS_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/global_constant.h"
#include "metrics/scalar_metrics.h"

namespace varnelo {

extern GlobalConstant<long> kMetricsRefreshMs;
extern GlobalConstant<long> kSelfKillOnMemoryAnonMb;

// Collects everything once and schedules the refresh timer; a second call
// does nothing. Throws VarneloException when /proc/cpuinfo exists but
// cannot be read, before any timer exists.
void StartSystemMetricsUpdater();
// The timer's callback: collects the per-tick metrics and re-arms the timer.
// Does nothing before StartSystemMetricsUpdater.
void RefreshSystemMetrics();

namespace system_metrics {

// The fixed metrics, registered at load in this order.
extern GaugeMetric memory_ecc_dimms;
extern GaugeMetric num_sockets;
extern GaugeMetric num_cores;
extern GaugeMetric num_cpus;
extern StringMetric cmdline;
extern GaugeMetric open_files;
extern GaugeMetric cputime_usermode_ms;
extern GaugeMetric cputime_kernelmode_ms;
extern GaugeMetric priority;
extern GaugeMetric l1_cacheline;
extern GaugeMetric l2_cacheline;
extern GaugeMetric l3_cacheline;
extern GaugeMetric l4_cacheline;
extern StringMetric cpu_vendor;
extern StringMetric cpu_model;
extern CounterMetric net_statistics_read_parse_failed;

// Upper bound on the metrics the families below create together.
constexpr size_t kMaxFamilyMetrics = 10000;

// The whole file; the empty text when it cannot be opened. A failing read
// throws VarneloException "Failed to read file <path>: ...".
std::string ReadFileToString(const std::string& path);
// The file's leading decimal number (as std::stoll). Throws
// VarneloException "Failed to read/parse sysfs file <path>: ...".
int64_t ReadSysfsLong(const std::string& path);

// Per-tick readers.
void LinuxParseKeyValueFile(const std::string& path, const std::string& prefix,
                            const std::string& root = "");
void LinuxParseMeminfo(const std::string& root = "");  // "/server/memory_<key>"
void LinuxParseStatus(const std::string& root = "");  // "/service/status_<key>"
void LinuxParseCmdline(const std::string& root = "");
void LinuxParseFD(const std::string& root = "");
void LinuxParseLimits(const std::string& root = "");  // "/service/limit_..."
void LinuxParseStat(const std::string& root = "", long clock_ticks = 0);
void LinuxCheckMemoryLimits();
void LinuxParseNetstat(const std::string& root = "");  // "/server/netstat_..."
void LinuxParseNetDevStatistics(
    const std::string& root = "");  // "/server/net_dev_..."

// Start-only readers.
void LinuxCountEccDimms(const std::string& root = "");
struct CpuTopology {
  int32_t logical_cpus = 0;
  int32_t physical_cores = 0;
  int32_t sockets = 0;
};
CpuTopology LinuxParseCpuTopology(const std::string& root = "");
// (vendor, model) from /proc/cpuinfo.
std::pair<std::string, std::string> LinuxParseCpuInfo(
    const std::string& root = "");
// Indexed by CPU number: the id of the cache of `level` serving that CPU.
std::vector<int> LinuxGetCpuCacheIds(int level, const std::string& root = "");

// The text of a family member made by the readers; empty when there is none.
std::string GetFamilyStringForTesting(const std::string& path);
// The value of a gauge family member; nothing when there is none.
bool GetFamilyGaugeForTesting(const std::string& path, int64_t* value);
// Where StartSystemMetricsUpdater and RefreshSystemMetrics read from.
void SetRootForTesting(const std::string& root);
// Whether the refresh timer exists.
bool IsStartedForTesting();

}  // namespace system_metrics
}  // namespace varnelo

#endif  // VARNELO_CRASH_SYSTEM_METRICS_H_
