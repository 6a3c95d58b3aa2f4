// Copyright the libvarnelo authors.

#include "util/oft/open_file_table.h"

#include <unistd.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "metadata/GlobalTypes.pb.h"
#include "metrics/metric.h"
#include "metrics/metric_registry.h"
#include "threads/operation_context.h"
#include "time/fake_clock.h"
#include "util/status/status_server.h"

namespace varnelo {
namespace {

using HC = HierarchicalCounter;

// A table with a fixed caller (uid 1000 "alice", pid 4242 "app").
class OpenFileTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_.SetCallerSource([this](OftCaller* c) {
      if (!has_caller_) return false;
      *c = caller_;
      return true;
    });
    caller_.uid = 1000;
    caller_.user_name = "alice";
    caller_.pid = 4242;
    caller_.has_process_name = true;
    caller_.process_name = "app";
  }
  void TearDown() override {
    if (table_.IsStarted()) table_.Stop();
  }

  OpenFileTableStatusPage table_;
  OftCaller caller_;
  bool has_caller_ = true;
};

TEST_F(OpenFileTableTest, DirectoryKeysFromPathsAndResolver) {
  std::string a = "a";
  std::string xyz = "/x/y/z";
  auto f1 = table_.RegisterOpenFile("vol:1", 0, &a, false, {});
  EXPECT_EQ("a", f1->name());
  EXPECT_EQ("/", f1->parent()->name());
  ASSERT_NE(nullptr, table_.FindDirectory("/"));
  auto f2 = table_.RegisterOpenFile("vol:2", 0, &xyz, true, {});
  EXPECT_EQ("z", f2->name());
  ASSERT_NE(nullptr, table_.FindDirectory("/x/y/"));
  table_.RegisterOpenFile("vol:3", 77, nullptr, false, {});
  EXPECT_NE(nullptr, table_.FindDirectory("vol:77"));
  table_.SetPathResolver(
      [](const std::string& volume, int64_t zero, int64_t file_id) {
        EXPECT_EQ("vol", volume);
        EXPECT_EQ(0, zero);
        EXPECT_EQ(4, file_id);
        return PathResolution{{"x", ".", "", "y", "f"}, false};
      });
  table_.RegisterOpenFile("vol:4", 0, nullptr, false, {});
  EXPECT_NE(nullptr, table_.FindDirectory(".../x/y/"));
  // A key without ":" is the volume itself.
  table_.RegisterOpenFile("plainvolume", 0, &a, false, {});
  EXPECT_EQ(2u, table_.VolumeCount());
}

TEST_F(OpenFileTableTest, OpenCountsAndClose) {
  std::string path = "/d/f";
  auto first = table_.RegisterOpenFile("vol:1", 0, &path, false, {"c1", "c2"});
  auto second = table_.RegisterOpenFile("vol:1", 0, &path, false, {});
  EXPECT_EQ(first, second);
  EXPECT_EQ(2, first->GetOpenCount());
  EXPECT_EQ(2, first->parent()->GetOpenCount());
  first->BeginIo(10);
  first->EndIo();
  first->Close();
  second->Close();
  EXPECT_EQ(0, first->GetOpenCount());
  EXPECT_EQ(0, first->parent()->GetOpenCount());
  EXPECT_EQ(1u, table_.FileCount());  // stays until the analysis
  EXPECT_EQ(2, table_.closes());
  EXPECT_EQ(0, table_.closed_without_io());
  auto other = table_.RegisterOpenFile("vol:2", 0, &path, false, {});
  other->Close();
  EXPECT_EQ(1, table_.closed_without_io());
  table_.Deregister("vol:never");  // logs, changes nothing
}

TEST_F(OpenFileTableTest, WithoutCallerNoHierarchy) {
  has_caller_ = false;
  auto file = table_.RegisterOpenFile("vol:1", 0, nullptr, true, {});
  EXPECT_EQ(nullptr, file->parent());
  EXPECT_EQ(1, file->GetOpenCount());
  EXPECT_EQ(0u, table_.ProcessCount());
  EXPECT_EQ(0u, table_.DirectoryCount());
  table_.CountGetattr("vol");
  EXPECT_EQ(0u, table_.ProcessCount());
}

TEST_F(OpenFileTableTest, HierarchyLabelsAndUnknowns) {
  caller_.uid = 0;
  caller_.user_name = "";
  table_.CountGetattr("vol");
  auto process = table_.EstablishHierarchy(caller_, "vol", 0);
  std::array<std::string, 5> labels = {"vol", "unknown", "app", "", ""};
  EXPECT_EQ(labels, process->GetLabels());
  EXPECT_EQ(1, process->GetTotal(HC::kStats));
  OftCaller anonymous;  // uid -1, pid -1
  auto node = table_.EstablishHierarchy(anonymous, "vol", 0);
  EXPECT_EQ("unknownX", node->name());
  EXPECT_EQ("unknown", node->parent()->name());
  EXPECT_EQ("-1", table_.LookupProcessName(-1));
}

TEST_F(OpenFileTableTest, NewFileIdAndUnderlay) {
  std::string path = "f";
  auto a = table_.RegisterOpenFile("vol:1", 0, &path, false, {});
  auto b = table_.RegisterOpenFile("vol:2", 0, &path, false, {});
  table_.RegisterUnderlay("vol:1", "vol:9");
  table_.RegisterUnderlay("vol:nothing", "vol:9");
  EXPECT_EQ("vol:9", a->underlay_file_id());
  EXPECT_TRUE(table_.RegisterNewFileId("vol:1", "vol:2"));
  EXPECT_EQ(b, table_.FindFile("vol:2"));
  EXPECT_EQ(nullptr, table_.FindFile("vol:1"));
  EXPECT_EQ("vol:2", a->GetFileId());
  EXPECT_TRUE(table_.RegisterNewFileId("vol:2", "vol:3"));
  EXPECT_EQ(b, table_.FindFile("vol:3"));
}

// A file closed and pruned by the analysis before its snapshot id is
// registered: the move reports it and changes nothing.
TEST_F(OpenFileTableTest, NewFileIdForAKeyClosedMeanwhile) {
  std::string path = "/d/f";
  auto file = table_.RegisterOpenFile("vol:1", 0, &path, false, {});
  auto other = table_.RegisterOpenFile("vol:5", 0, &path, false, {});
  file->Close();
  table_.Analyze(file->created_at() + 100000);
  ASSERT_EQ(nullptr, table_.FindFile("vol:1"));
  ASSERT_EQ(other, table_.FindFile("vol:5"));

  EXPECT_FALSE(table_.RegisterNewFileId("vol:1", "vol:2"));
  EXPECT_FALSE(table_.RegisterNewFileId("vol:1", "vol:5"));
  EXPECT_EQ(nullptr, table_.FindFile("vol:2"));
  EXPECT_EQ(other, table_.FindFile("vol:5"));
  EXPECT_EQ("vol:5", other->GetFileId());
  EXPECT_EQ("vol:1", file->GetFileId());
  EXPECT_EQ(1u, table_.FileCount());
}

TEST_F(OpenFileTableTest, StartStopAndSecondTable) {
  EXPECT_EQ(&table_, (table_.Start(), OpenFileTableStatusPage::Get()));
  table_.Stop();
  EXPECT_NE(&table_, OpenFileTableStatusPage::Get());
  table_.Start();
  EXPECT_TRUE(table_.IsStarted());
  // A second adapter starts the same table: its analysis is off for good.
  table_.Start();
  EXPECT_TRUE(table_.analysis_disabled());
  EXPECT_FALSE(table_.IsStarted());
  table_.Stop();
  table_.StopTimer();
  table_.Start();
  EXPECT_FALSE(table_.IsStarted());
}

TEST_F(OpenFileTableTest, AnalysisCarriesErasesAndPublishes) {
  std::string path = "/d/f";
  auto file = table_.RegisterOpenFile("vol:1", 0, &path, false, {});
  auto process = table_.EstablishHierarchy(caller_, "vol", 0);
  for (int i = 0; i < 1000; ++i) process->CountStat();
  for (int i = 0; i < 50; ++i) file->BeginIo(1 << 20);
  int64_t base = process->created_at();
  // The counts are a second old: rates are per second from creation.
  file->set_last_update(base + 1000);
  process->set_last_update(base + 1000);
  table_.Analyze(base + 1000);
  // The process holds a file open: its stat counts stay at the process.
  auto volume = process->parent()->parent();
  EXPECT_EQ(0, volume->GetTotal(HC::kStats));
  EXPECT_EQ(50, volume->GetTotal(HC::kIoOperations));
  std::vector<TopConsumer> stats = table_.TopConsumers(HC::kStats);
  ASSERT_EQ(1u, stats.size());
  std::array<std::string, 5> labels = {"vol", "alice", "app", "", ""};
  EXPECT_EQ(labels, stats[0].labels);
  EXPECT_EQ(1000, stats[0].rate);
  // The carried bytes make the process busy too; its young user and
  // volume are not published.
  std::vector<TopConsumer> bytes = table_.TopConsumers(HC::kBytes);
  ASSERT_EQ(1u, bytes.size());
  EXPECT_EQ(labels, bytes[0].labels);

  file->Close();
  table_.Analyze(base + 1500);
  EXPECT_EQ(1000, volume->GetTotal(HC::kStats));
  // Idle for more than 3 s: everything leaves the maps.
  table_.Analyze(base + 10000);
  EXPECT_EQ(0u, table_.FileCount());
  EXPECT_EQ(0u, table_.DirectoryCount());
  EXPECT_EQ(0u, table_.ProcessCount());
  EXPECT_EQ(0u, table_.VolumeCount());
}

TEST_F(OpenFileTableTest, OpenFileKeepsItsChainAlive) {
  std::string path = "/d/f";
  auto file = table_.RegisterOpenFile("vol:1", 0, &path, false, {});
  file->set_last_update(1);
  table_.Analyze(file->created_at() + 100000);
  EXPECT_EQ(1u, table_.FileCount());
  EXPECT_EQ(1u, table_.DirectoryCount());
  EXPECT_EQ(1u, table_.ProcessCount());
  EXPECT_EQ(1u, table_.UserCount());
  EXPECT_EQ(1u, table_.VolumeCount());
}

// Registration, close and the periodic analysis read the library's clock,
// so one clock orders every time stamp of the table.
TEST_F(OpenFileTableTest, ReadsTheLibraryClock) {
  FakeClock::Install();
  FakeClock::SetNowSeconds(1000);
  std::string path = "/d/f";
  auto file = table_.RegisterOpenFile("vol:1", 0, &path, false, {});
  EXPECT_EQ(1000000, file->created_at());
  EXPECT_EQ(1000000, file->parent()->created_at());
  FakeClock::SetNowSeconds(1100);
  table_.Analyze();
  EXPECT_EQ(1u, table_.FileCount());
  file->Close();
  file.reset();
  FakeClock::SetNowSeconds(1110);
  table_.Analyze();
  FakeClock::Shutdown();
  EXPECT_EQ(0u, table_.FileCount());
  EXPECT_EQ(0u, table_.DirectoryCount());
}

TEST_F(OpenFileTableTest, EqualRatesListTheFirstOnly) {
  OftCaller second = caller_;
  second.pid = 4243;
  auto p1 = table_.EstablishHierarchy(caller_, "vol", 0);
  auto p2 = table_.EstablishHierarchy(second, "vol", 0);
  for (int i = 0; i < 20; ++i) {
    p1->CountOpen();
    p2->CountOpen();
  }
  p1->set_last_update(p1->created_at() + 1000);
  p2->set_last_update(p2->created_at() + 1000);
  table_.Analyze(p1->created_at() + 1000);
  EXPECT_EQ(1u, table_.TopConsumers(HC::kOpens).size());
}

TEST_F(OpenFileTableTest, JsonSurvivesNonUtf8AndListsOpenFilesOnly) {
  std::string bad = std::string("/d/bad\xff\xfe") + "name";
  auto file = table_.RegisterOpenFile("vol:1", 0, &bad, false, {});
  file->SetIoPolicy(pbrpc::IoPolicy(), pbrpc::SYSTEM_V_FCNTL_H_O_SYNC |
                                           pbrpc::SYSTEM_V_FCNTL_H_O_DIRECT);
  file->SetAccessPattern(1, 3, 8);
  std::string closed_path = "/d/closed";
  table_.RegisterOpenFile("vol:2", 0, &closed_path, false, {})->Close();
  nlohmann::json doc = nlohmann::json::parse(table_.GenerateJson("/json"));
  ASSERT_EQ(1u, doc["files"].size());
  const nlohmann::json& f = doc["files"][0];
  EXPECT_EQ("vol:1", f["file_id"]);
  EXPECT_EQ("/d/", f["path"]);
  EXPECT_EQ((nlohmann::json{"O_DIRECT", "O_SYNC"}), f["effective_io_flags"]);
  EXPECT_EQ("bad\xef\xbf\xbd\xef\xbf\xbdname", f["name"]);
  EXPECT_EQ("undecided", f["access"]["pattern"][0]["pattern"]);
  EXPECT_EQ(8, f["access"]["pattern"][1]["prefetch_horizon_objects"]);
  EXPECT_EQ(0, f["statistics"]["total"]["bytes"]);
  EXPECT_TRUE(f["locks"].empty());
  file->Close();
  EXPECT_EQ("{\"files\": []}", table_.GenerateJson(""));
}

TEST_F(OpenFileTableTest, PageEscapesNamesAndShowsLevelsWhenStarted) {
  caller_.user_name = "<script>alert(1)</script>";
  caller_.process_name = "a&b";
  std::string path = "/<dir>/\"f\"<img>";
  auto file = table_.RegisterOpenFile("vol:1", 0, &path, false, {"c<1>"});
  file->SetUpdateError("<b>renewal failed</b>");
  StatusServer server;
  server.Register(&table_);
  std::string type;
  std::string html = server.HandleRequest("/oft/other", &type);
  EXPECT_EQ("text/html", type);
  EXPECT_EQ(std::string::npos, html.find("<h2>Volumes</h2>"));
  EXPECT_NE(std::string::npos, html.find("<b>Open files</b>: 1<table"));
  EXPECT_EQ(std::string::npos, html.find("<img>"));
  EXPECT_EQ(std::string::npos, html.find("<dir>"));
  EXPECT_EQ(std::string::npos, html.find("<b>renewal"));
  EXPECT_EQ(std::string::npos, html.find("c<1>"));
  EXPECT_NE(std::string::npos, html.find("table.pattern_detector_table td {"));

  table_.Start();
  html = server.HandleRequest("/oft", &type);
  EXPECT_NE(std::string::npos, html.find("<h2>Volumes</h2>\n<table"));
  EXPECT_NE(std::string::npos, html.find("Volume (1)"));
  EXPECT_NE(std::string::npos, html.find("{vol, 1000} (&lt;script&gt;"));
  EXPECT_NE(std::string::npos, html.find("{vol, 1000, 4242} (a&amp;b)"));
  EXPECT_EQ(std::string::npos, html.find("<script>"));
  html = server.HandleRequest("/oft/json", &type);
  EXPECT_EQ("application/json", type);
  server.Unregister(&table_);
}

TEST(OpenFileInfoTest, RecordFacts) {
  OpenFileInfo info(nullptr, "f", "vol:1", nullptr, {}, 0);
  EXPECT_EQ("", info.access_mode());
  EXPECT_EQ(0, info.open_flags());
  pbrpc::IoPolicy policy;
  info.SetIoPolicy(policy, 0);
  EXPECT_EQ(
      "O_DIRECT: ENABLE_ALWAYS, O_SYNC: ENABLE_ALWAYS, <br>Implicit locking: "
      "NO_LOCKING, <br>Invalidate page cache on open: yes",
      info.io_settings());
  info.SetUpdateError("boom");
  info.SetCapability(5, 1, pbrpc::FileLayout(), "", 0);
  EXPECT_EQ("R/O", info.access_mode());
  EXPECT_EQ("", info.update_error());
  info.SetCapability(5, 2, pbrpc::FileLayout(), "", 0);
  EXPECT_EQ("R/W", info.access_mode());
  info.SetAccessPattern(5, 3, 8);
  EXPECT_EQ(6u, info.access_patterns().size());
  EXPECT_EQ(8, info.prefetch_horizons()[5]);
  EXPECT_EQ(1, info.access_pattern_changes());
  info.SetAccessPattern(5, 3, 8);
  EXPECT_EQ(1, info.access_pattern_changes());
  info.SetAccessPattern(5, 1, 0);
  EXPECT_EQ(2, info.access_pattern_changes());
  info.SetEcState(1, "s");
  EXPECT_TRUE(info.HasEcState());
  EXPECT_EQ("", info.GetEcState(0));
  EXPECT_EQ(0u, info.EcLeaseCount());
}

TEST_F(OpenFileTableTest, ResolvesNamesOfRealProcesses) {
  caller_.pid = getpid();
  table_.EstablishHierarchy(caller_, "vol", 0);
  EXPECT_EQ(std::to_string(getpid()), table_.LookupProcessName(getpid()));
  table_.ResolveProcessNames();
  // The short name of this test binary, as the system reports it.
  EXPECT_EQ(program_invocation_short_name, table_.LookupProcessName(getpid()));
}

TEST_F(OpenFileTableTest, ConcurrentRegistrationAndAnalysis) {
  constexpr int kThreads = 4;
  constexpr int kFiles = 200;
  std::vector<std::thread> threads;
  std::atomic<bool> done{false};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kFiles; ++i) {
        std::string path = "/d" + std::to_string(i % 7) + "/f";
        std::string key =
            "vol" + std::to_string(t % 2) + ":" + std::to_string(i);
        auto file = table_.RegisterOpenFile(key, 0, &path, i % 2 == 0, {});
        file->BeginIo(100);
        file->EndIo();
        table_.CountGetattr("vol0");
        file->Close();
      }
    });
  }
  StatusServer server;
  server.Register(&table_);
  table_.Start();
  std::thread analysis([&] {
    while (!done.load()) {
      table_.Analyze();
      table_.ResolveProcessNames();
      std::string type;
      server.HandleRequest("/oft", &type);
      server.HandleRequest("/oft/json", &type);
    }
  });
  for (auto& t : threads) t.join();
  done.store(true);
  analysis.join();
  server.Unregister(&table_);
  for (int v = 0; v < 2; ++v) {
    (void)v;
  }
  EXPECT_EQ(0u, [&] {
    size_t open = 0;
    for (int t = 0; t < 2; ++t) {
      for (int i = 0; i < kFiles; ++i) {
        auto f = table_.FindFile("vol" + std::to_string(t) + ":" +
                                 std::to_string(i));
        if (f && f->GetOpenCount() != 0) ++open;
      }
    }
    return open;
  }());
}

}  // namespace
}  // namespace varnelo

namespace varnelo {
namespace {

TEST(OpenFileTableContextTest, CallerComesFromTheOperationContext) {
  OpenFileTableStatusPage table;
  std::string path = "/d/f";
  auto without = table.RegisterOpenFile("vol:1", 0, &path, false, {});
  EXPECT_EQ(nullptr, without->parent());
  OperationContext context;
  context.SetCaller(1000, 100, 4242, "app", 022);
  context.set_user_name("alice");
  OperationContext::SetCurrent(&context);
  auto file = table.RegisterOpenFile("vol:2", 0, &path, true, {});
  table.CountReaddir("vol");
  OperationContext::ClearCurrent();
  auto process = file->parent()->parent();
  std::array<std::string, 5> labels = {"vol", "alice", "app", "", ""};
  EXPECT_EQ(labels, process->GetLabels());
  EXPECT_EQ(1, process->GetTotal(HierarchicalCounter::kCreates));
  EXPECT_EQ(1, process->GetTotal(HierarchicalCounter::kReaddirs));
}

TEST(OpenFileTableContextTest, TopConsumersReachTheMetrics) {
  OpenFileTableStatusPage table;
  OftCaller caller;
  caller.uid = 7;
  caller.pid = 77;
  caller.has_process_name = true;
  caller.process_name = "busy";
  auto process = table.EstablishHierarchy(caller, "volm", 0);
  for (int i = 0; i < 50; ++i) process->CountReaddir();
  process->set_last_update(process->created_at() + 1000);
  table.Analyze(process->created_at() + 1000);
  std::map<std::string, Metric*> metrics = MetricRegistry::Get()->Snapshot();
  ASSERT_EQ(1u, metrics.count("/client/top_readdir"));
  std::string text;
  for (const auto& kv : metrics["/client/top_readdir"]->ToKeyValue()) {
    text += kv.first + "=" + kv.second + ";";
  }
  EXPECT_NE(std::string::npos, text.find("busy")) << text;
  EXPECT_NE(std::string::npos, text.find("50")) << text;
}

}  // namespace
}  // namespace varnelo
