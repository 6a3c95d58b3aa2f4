// Copyright the libvarnelo authors.

#include "crash/system_metrics.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log_capture_for_testing.h"
#include "crash/test_files_for_testing.h"
#include "metrics/metric_registry.h"
#include "tasks/registered_timer.h"
#include "time/clock.h"
#include "time/fake_clock.h"
#include "time/sleep.h"

namespace varnelo::system_metrics {
namespace {

using test_support::LoggedBy;
using test_support::TempTree;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string Text(StringMetric& metric) {
  return metric.ToKeyValue().front().second;
}

int64_t Gauge(const std::string& path) {
  int64_t value = -12345;
  EXPECT_TRUE(GetFamilyGaugeForTesting(path, &value)) << path;
  return value;
}

bool HasGauge(const std::string& path) {
  int64_t value;
  return GetFamilyGaugeForTesting(path, &value);
}

bool IsRegistered(const std::string& path) {
  return MetricRegistry::Get()->Snapshot().count(path) != 0;
}

TEST(SystemMetricsTest, FixedMetricsAreRegisteredAtLoad) {
  for (const char* path :
       {"/server/memory_ecc_dimms", "/server/num_sockets", "/server/num_cores",
        "/server/num_cpus", "/service/cmdline", "/service/open_files",
        "/service/cputime_usermode_ms", "/service/cputime_kernelmode_ms",
        "/service/priority", "/server/l1_cacheline", "/server/l4_cacheline",
        "/server/cpu_vendor", "/server/cpu_model",
        "/server/net_statistics_read_parse_failed"}) {
    EXPECT_TRUE(IsRegistered(path)) << path;
  }
  EXPECT_EQ(120000, kMetricsRefreshMs.Get());
  EXPECT_EQ(-1, kSelfKillOnMemoryAnonMb.Get());
}

TEST(SystemMetricsTest, FailureCounterCarriesAWarningNoteAboveZero) {
  EXPECT_EQ(-1,
            net_statistics_read_parse_failed.GetNotes().empty()
                ? -1
                : net_statistics_read_parse_failed.GetNotes().front().level);
  net_statistics_read_parse_failed.Increment();
  const auto notes = net_statistics_read_parse_failed.GetNotes();
  ASSERT_EQ(1u, notes.size());
  EXPECT_EQ(kLogWarning, notes.front().level);
  EXPECT_THAT(notes.front().text, HasSubstr("Value above limit of 0"));
  net_statistics_read_parse_failed.Reset();
}

TEST(SystemMetricsTest, KeyValueFilesKeepTheKernelsTextAndSkipUnusableNames) {
  TempTree tree;
  tree.Write("/proc/meminfo",
             "MemTotal:       16318048 kB\n"
             "\n"
             "Active(anon):     123 kB\n"
             "no colon on this line\n"
             "Odd-Name: 7\n"
             "ecc_dimms: 99\n"  // would take a fixed metric's path
             "HugePages_Total:       0\n");
  LinuxParseMeminfo(tree.root());
  EXPECT_EQ("16318048 kB",
            GetFamilyStringForTesting("/server/memory_MemTotal"));
  EXPECT_EQ("123 kB", GetFamilyStringForTesting("/server/memory_Active(anon)"));
  EXPECT_EQ("0", GetFamilyStringForTesting("/server/memory_HugePages_Total"));
  EXPECT_EQ("7", GetFamilyStringForTesting("/server/memory_Odd_Name"));
  EXPECT_EQ("", GetFamilyStringForTesting("/server/memory_ecc_dimms"));
  EXPECT_EQ(0, memory_ecc_dimms.Get());

  tree.Write("/proc/self/status",
             "Name:\tvarnelo\nRssAnon:\t    2048 kB\nVmRSS: 1: 2\n");
  LinuxParseStatus(tree.root());
  EXPECT_EQ("varnelo", GetFamilyStringForTesting("/service/status_Name"));
  EXPECT_EQ("2048 kB", GetFamilyStringForTesting("/service/status_RssAnon"));
  EXPECT_EQ("1", GetFamilyStringForTesting("/service/status_VmRSS"));

  // A later pass updates the members made by the first.
  tree.Write("/proc/meminfo", "MemTotal:       1 kB\n");
  LinuxParseMeminfo(tree.root());
  EXPECT_EQ("1 kB", GetFamilyStringForTesting("/server/memory_MemTotal"));
}

TEST(SystemMetricsTest, MissingFilesSetNothing) {
  TempTree tree;
  cmdline.Set("before");
  LinuxParseMeminfo(tree.root());
  LinuxParseLimits(tree.root());
  LinuxParseNetstat(tree.root());
  LinuxParseCmdline(tree.root());
  EXPECT_EQ("", Text(cmdline));
  EXPECT_THAT(
      LoggedBy([&] { LinuxParseStat(tree.root(), 100); }),
      HasSubstr("Failed to parse fields of /proc/self/stat, only 0 counted"));
}

TEST(SystemMetricsTest, CommandLineJoinsArgumentsWithATrailingSpace) {
  TempTree tree;
  tree.Write("/proc/self/cmdline", std::string("prog\0-x\0y\0", 10));
  LinuxParseCmdline(tree.root());
  EXPECT_EQ("prog -x y ", Text(cmdline));
}

TEST(SystemMetricsTest, OpenFilesCountsEveryDirectoryEntry) {
  TempTree tree;
  for (const char* fd :
       {"/proc/self/fd/0", "/proc/self/fd/1", "/proc/self/fd/7"}) {
    tree.Write(fd, "");
  }
  LinuxParseFD(tree.root());
  EXPECT_EQ(5, open_files.Get());  // three entries, "." and ".."
  open_files.Set(-1);
  LinuxParseFD(tree.root() + "/nowhere");
  EXPECT_EQ(-1, open_files.Get());
}

TEST(SystemMetricsTest, LimitsBecomeSoftAndHardTexts) {
  TempTree tree;
  tree.Write(
      "/proc/self/limits",
      "Limit                     Soft Limit           Hard Limit           "
      "Units     \n"
      "Max cpu time              unlimited            unlimited            "
      "seconds   \n"
      "Max open files            1024                 1048576              "
      "files     \n"
      "Max nice priority         0                    0                    \n"
      "Broken row                1\n");
  LinuxParseLimits(tree.root());
  EXPECT_EQ("1024", GetFamilyStringForTesting(
                        "/service/limit_Max_open_files_files_soft"));
  EXPECT_EQ("1048576", GetFamilyStringForTesting(
                           "/service/limit_Max_open_files_files_hard"));
  EXPECT_EQ("unlimited", GetFamilyStringForTesting(
                             "/service/limit_Max_cpu_time_seconds_soft"));
  EXPECT_EQ("0",
            GetFamilyStringForTesting("/service/limit_Max_nice_priority_soft"));
  EXPECT_EQ("0",
            GetFamilyStringForTesting("/service/limit_Max_nice_priority_hard"));
  EXPECT_EQ("", GetFamilyStringForTesting("/service/limit_Broken_row_soft"));
  EXPECT_FALSE(IsRegistered("/service/limit_Limit_Units_soft"));
}

// A stat line of `pieces` blank-separated pieces. The command name "(my
// prog)" holds a blank, as the kernel allows: it is split like any other
// field, so utime, stime and priority are taken from pieces 14, 15 and 18.
std::string StatLine(int pieces, const std::string& utime = "250") {
  std::vector<std::string> line;
  for (int i = 1; i <= pieces; ++i) line.push_back(std::to_string(i));
  line[1] = "(my";
  line[2] = "prog)";
  if (pieces >= 14) line[13] = utime;
  if (pieces >= 15) line[14] = "120";
  if (pieces >= 18) line[17] = "20";
  std::string text;
  for (const std::string& piece : line)
    text += (text.empty() ? "" : " ") + piece;
  return text + "\n";
}

TEST(SystemMetricsTest, StatGivesCpuTimesAndPriority) {
  TempTree tree;
  cputime_usermode_ms.Set(-1);
  tree.Write("/proc/self/stat", StatLine(17));
  EXPECT_THAT(
      LoggedBy([&] { LinuxParseStat(tree.root(), 100); }),
      HasSubstr("Failed to parse fields of /proc/self/stat, only 17 counted"));
  EXPECT_EQ(-1, cputime_usermode_ms.Get());

  tree.Write("/proc/self/stat", StatLine(18, "x"));
  EXPECT_THAT(LoggedBy([&] { LinuxParseStat(tree.root(), 100); }),
              HasSubstr("Failed to parse fields of /proc/self/stat: stoll"));
  EXPECT_EQ(-1, cputime_usermode_ms.Get());

  tree.Write("/proc/self/stat", StatLine(52));
  LinuxParseStat(tree.root(), 100);
  EXPECT_EQ(2500, cputime_usermode_ms.Get());
  EXPECT_EQ(1200, cputime_kernelmode_ms.Get());
  EXPECT_EQ(20, priority.Get());
}

class SystemMetricsDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  void TearDown() override {
    SetGlobalConstantFromString("system_metrics_self_kill_on_memory_anon_mb",
                                "-1");
  }
};

TEST_F(SystemMetricsDeathTest, AnonymousMemoryAboveTheLimitEndsTheProcess) {
  TempTree tree;
  tree.Write("/proc/self/status", "RssAnon:\t 2048000 kB\n");
  LinuxParseStatus(tree.root());
  ASSERT_TRUE(SetGlobalConstantFromString(
      "system_metrics_self_kill_on_memory_anon_mb", "2000"));
  EXPECT_DEATH(LinuxCheckMemoryLimits(),
               "Out of memory detected 2048MB / 2000MB");
  for (const char* limit : {"2048", "0", "-1"}) {
    ASSERT_TRUE(SetGlobalConstantFromString(
        "system_metrics_self_kill_on_memory_anon_mb", limit));
    LinuxCheckMemoryLimits();  // equal, or switched off: the process goes on
  }
  // An RssAnon text that is no number is no reason to end the process.
  tree.Write("/proc/self/status", "RssAnon:\t lots\n");
  LinuxParseStatus(tree.root());
  ASSERT_TRUE(SetGlobalConstantFromString(
      "system_metrics_self_kill_on_memory_anon_mb", "1"));
  LinuxCheckMemoryLimits();
}

TEST(SystemMetricsTest, NetstatPairsHeaderAndValueLines) {
  TempTree tree;
  tree.Write("/proc/net/netstat",
             "TcpExt: A B\nTcpExt: 1 2\n"
             "IpExt: Short\nIpExt: 5 6 7\n"  // more values than names
             "Lonely: header\n");
  LinuxParseNetstat(tree.root());
  EXPECT_EQ(1, Gauge("/server/netstat_TcpExt_A"));
  EXPECT_EQ(2, Gauge("/server/netstat_TcpExt_B"));
  EXPECT_EQ(5, Gauge("/server/netstat_IpExt_Short"));
  EXPECT_FALSE(HasGauge("/server/netstat_Lonely_header"));

  tree.Write("/proc/net/netstat", "TcpExt: A B\nTcpExt: 10 x\n");
  EXPECT_THAT(
      LoggedBy([&] { LinuxParseNetstat(tree.root()); }),
      HasSubstr(
          "Failed to read/parse process status from /proc/net/netstat: stoll"));
  EXPECT_EQ(10, Gauge("/server/netstat_TcpExt_A"));
  EXPECT_EQ(2, Gauge("/server/netstat_TcpExt_B"));
}

TEST(SystemMetricsTest, NetworkDeviceStatisticsAndTheirFailures) {
  TempTree tree;
  tree.Write("/sys/class/net/eth0/statistics/rx_bytes", "12345\n");
  tree.Write("/sys/class/net/br-lan/statistics/tx_packets", "7\n");
  LinuxParseNetDevStatistics(tree.root());
  EXPECT_EQ(12345, Gauge("/server/net_dev_eth0_rx_bytes"));
  EXPECT_EQ(7, Gauge("/server/net_dev_br_lan_tx_packets"));

  const int64_t failures = net_statistics_read_parse_failed.Get();
  tree.Write("/sys/class/net/eth0/statistics/rx_bytes", "no digits\n");
  LinuxParseNetDevStatistics(tree.root());
  EXPECT_EQ(failures + 1, net_statistics_read_parse_failed.Get());
  EXPECT_EQ(12345, Gauge("/server/net_dev_eth0_rx_bytes"));
  net_statistics_read_parse_failed.Reset();

  TempTree empty;
  EXPECT_THAT(LoggedBy([&] { LinuxParseNetDevStatistics(empty.root()); }),
              HasSubstr("Failed to find network device statistics "
                        "/sys/class/net/*/statistics: "));
}

TEST(SystemMetricsTest, EccDimmsCountLabelFiles) {
  TempTree tree;
  memory_ecc_dimms.Set(-7);
  LinuxCountEccDimms(tree.root());
  EXPECT_EQ(0, memory_ecc_dimms.Get());
  tree.Write("/sys/devices/system/edac/mc/mc0/dimm0/dimm_label", "A\n");
  tree.Write("/sys/devices/system/edac/mc/mc0/dimm1/dimm_label", "B\n");
  tree.Write("/sys/devices/system/edac/mc/mc1/dimm0/size", "1\n");
  LinuxCountEccDimms(tree.root());
  EXPECT_EQ(2, memory_ecc_dimms.Get());
}

TEST(SystemMetricsTest, TopologyCountsCpusCoresAndSockets) {
  TempTree tree;
  int cpu = 0;
  for (int package = 0; package < 2; ++package) {
    for (int core = 0; core < 4; ++core) {
      for (int thread = 0; thread < 2; ++thread, ++cpu) {
        const std::string dir =
            "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        tree.Write(dir + "physical_package_id", std::to_string(package) + "\n");
        tree.Write(dir + "core_id", std::to_string(core) + "\n");
      }
    }
  }
  CpuTopology topology = LinuxParseCpuTopology(tree.root());
  EXPECT_EQ(16, topology.logical_cpus);
  EXPECT_EQ(8, topology.physical_cores);
  EXPECT_EQ(2, topology.sockets);

  tree.Write("/sys/devices/system/cpu/cpu3/topology/core_id", "garbage\n");
  EXPECT_THAT(
      LoggedBy([&] { topology = LinuxParseCpuTopology(tree.root()); }),
      HasSubstr(
          "Failed to parse CPU topology: Failed to read/parse sysfs file"));
  EXPECT_EQ(0, topology.logical_cpus);
  EXPECT_EQ(0, topology.sockets);

  TempTree empty;
  EXPECT_THAT(
      LoggedBy([&] { topology = LinuxParseCpuTopology(empty.root()); }),
      HasSubstr("Failed to find information about CPU topology. Glob '"));
}

TEST(SystemMetricsTest, CpuInfoTakesTheFirstModelAndVendor) {
  struct Case {
    const char* cpuinfo;
    const char* vendor;
    const char* model;
    const char* log;
  };
  const Case cases[] = {
      {"processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) "
       "Xeon(R)\n"
       "processor\t: 1\nvendor_id\t: Other\nmodel name\t: Second\n",
       "GenuineIntel", "Intel(R) Xeon(R)", ""},
      {"processor\t: 0\nvendor_id\t: AuthenticAMD\n", "", "",
       "Could not match CPU model in /proc/cpuinfo"},
      {"model name\t: Neoverse\n", "", "Neoverse",
       "Could not match CPU vendor id in /proc/cpuinfo"},
      {"model name\t: M\nvendor_id\t: V", "",
       "M",  // no line end after the vendor
       "Could not match CPU vendor id in /proc/cpuinfo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cpuinfo);
    TempTree tree;
    tree.Write("/proc/cpuinfo", c.cpuinfo);
    std::pair<std::string, std::string> result;
    const std::string log =
        LoggedBy([&] { result = LinuxParseCpuInfo(tree.root()); });
    EXPECT_EQ(c.vendor, result.first);
    EXPECT_EQ(c.model, result.second);
    if (*c.log == '\0') {
      EXPECT_THAT(log, IsEmpty());
    } else {
      EXPECT_THAT(log, HasSubstr(c.log));
    }
    if (*c.model == '\0') {  // the vendor is not looked for without a model
      EXPECT_THAT(log, ::testing::Not(HasSubstr("CPU vendor id")));
    }
  }
}

TEST(SystemMetricsTest, CacheIdsFollowTheSharedCpuLists) {
  TempTree tree;
  const std::string base = "/sys/devices/system/cpu/cpu0/cache/";
  tree.Write(base + "index0/level", "1\n");
  tree.Write(base + "index0/id", "9\n");
  tree.Write(base + "index0/shared_cpu_list", "0\n");
  tree.Write(base + "index2/level", "2\n");
  tree.Write(base + "index2/id", "5\n");
  tree.Write(base + "index2/shared_cpu_list", "0-3,8\n");
  EXPECT_EQ((std::vector<int>{5, 5, 5, 5, 0, 0, 0, 0, 5}),
            LinuxGetCpuCacheIds(2, tree.root()));
  EXPECT_EQ((std::vector<int>{9}), LinuxGetCpuCacheIds(1, tree.root()));

  struct Bad {
    const char* list;
    const char* log;
  };
  for (const Bad& bad : {Bad{"0-3-5\n", "Failed to parse file "},
                         Bad{"0-x\n", "Failed to read/parse sysfs file "},
                         Bad{"0-2000000000\n", "Failed to parse file "},
                         Bad{"-5\n", "Failed to read/parse sysfs file "}}) {
    SCOPED_TRACE(bad.list);
    tree.Write(base + "index2/shared_cpu_list", bad.list);
    std::vector<int> ids{1};
    const std::string log =
        LoggedBy([&] { ids = LinuxGetCpuCacheIds(2, tree.root()); });
    EXPECT_THAT(log, HasSubstr(std::string("Failed to parse CPU topology: ") +
                               bad.log));
    EXPECT_THAT(ids, IsEmpty());
  }
}

// The collector's start is process-wide and happens once: these run in
// order in their own process.
class SystemMetricsStartTest : public ::testing::Test {
 protected:
  static void WriteFixture(const TempTree& tree,
                           const std::string& cmdline_text) {
    tree.Write("/proc/self/cmdline", cmdline_text);
    tree.Write("/proc/meminfo", "MemFree: 10 kB\n");
    tree.Write("/proc/cpuinfo", "vendor_id\t: V\nmodel name\t: M\n");
    tree.Write("/sys/devices/system/cpu/cpu0/topology/physical_package_id",
               "0\n");
    tree.Write("/sys/devices/system/cpu/cpu0/topology/core_id", "0\n");
  }
};

TEST_F(SystemMetricsStartTest, RefreshBeforeStartDoesNothing) {
  TempTree tree;
  WriteFixture(tree, std::string("a\0", 2));
  SetRootForTesting(tree.root());
  cmdline.Set("untouched");
  RefreshSystemMetrics();
  EXPECT_EQ("untouched", Text(cmdline));
  EXPECT_FALSE(IsStartedForTesting());
  SetRootForTesting("");
}

TEST_F(SystemMetricsStartTest, StartCollectsOnceAndTheTimerRefreshes) {
  FakeClock::Install();
  FakeClock::SetNowMillis(1000);  // the wheel takes 0 for 1
  TempTree tree;
  WriteFixture(tree, std::string("first\0", 6));
  SetRootForTesting(tree.root());
  StartSystemMetricsUpdater();
  EXPECT_TRUE(IsStartedForTesting());
  EXPECT_EQ("first ", Text(cmdline));
  EXPECT_EQ("V", Text(cpu_vendor));
  EXPECT_EQ("M", Text(cpu_model));
  EXPECT_EQ(1, num_cpus.Get());
  EXPECT_EQ("10 kB", GetFamilyStringForTesting("/server/memory_MemFree"));

  WriteFixture(tree, std::string("second\0", 7));
  tree.Write("/proc/cpuinfo", "vendor_id\t: V2\nmodel name\t: M2\n");
  StartSystemMetricsUpdater();  // a second start collects nothing
  EXPECT_EQ("first ", Text(cmdline));

  // One period later the timer "Platformstats" collects the per-tick
  // metrics again; the start-only ones keep their values.
  FakeClock::SetNowMillis(1000 + kMetricsRefreshMs.Get());
  // The fake clock stands still: wait by counting real sleeps.
  for (int i = 0; i < 3000 && Text(cmdline) != "second "; ++i) {
    ::usleep(10000);
  }
  EXPECT_EQ("second ", Text(cmdline));
  EXPECT_EQ("M", Text(cpu_model));
  SetRootForTesting("");
  FakeClock::Shutdown();
}

}  // namespace
}  // namespace varnelo::system_metrics
