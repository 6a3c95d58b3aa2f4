// Copyright the libvarnelo authors.

#include "util/oft/usage_counter.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace varnelo {
namespace {

using HC = HierarchicalCounter;

TEST(UsageCounterTest, BeginAndEndIo) {
  HC node(HC::kFile, "f", 0, nullptr, 0);
  node.BeginIo(4096);
  node.EndIo();
  EXPECT_EQ(1, node.GetTotal(HC::kIoOperations));
  EXPECT_EQ(4096, node.GetTotal(HC::kBytes));
  EXPECT_EQ(0, node.in_flight());
  EXPECT_EQ(1, node.max_in_flight());
  EXPECT_TRUE(node.HasIo());
}

TEST(UsageCounterTest, RatesAreMeasuredUpToTheLastUpdate) {
  HC node(HC::kProcess, "p", 1, nullptr, 1000);
  for (int i = 0; i < 20; ++i) node.Count(HC::kOpens);
  // Updated 50 ms after the sample: rates stay.
  node.set_last_update(1050);
  node.UpdateRates();
  EXPECT_EQ(0, node.GetRate(HC::kOpens));
  EXPECT_EQ(-1, node.CurrentRate(HC::kOpens));
  node.set_last_update(2000);
  node.UpdateRates();
  EXPECT_EQ(20, node.GetRate(HC::kOpens));
  EXPECT_TRUE(node.IsBusy());
  // Not updated since the sample: the rate falls to 0.
  node.Sample(2000);
  node.UpdateRates();
  EXPECT_EQ(20, node.GetRate(HC::kOpens));  // interval 0: unchanged
  node.Sample(1500);
  node.set_last_update(1400);
  node.UpdateRates();
  EXPECT_EQ(0, node.GetRate(HC::kOpens));
}

TEST(UsageCounterTest, BusyNeedsARateAboveTheThreshold) {
  HC node(HC::kProcess, "p", 1, nullptr, 0);
  for (int i = 0; i < 10; ++i) node.Count(HC::kStats);
  node.set_last_update(1000);
  node.UpdateRates();
  EXPECT_EQ(10, node.GetRate(HC::kStats));
  EXPECT_FALSE(node.IsBusy());
}

TEST(UsageCounterTest, CarriesReachEveryAncestorOnce) {
  auto volume = std::make_shared<HC>(HC::kVolume, "vol", 0, nullptr, 0);
  auto user = std::make_shared<HC>(HC::kUser, "", 1000, volume, 0);
  HC file(HC::kFile, "f", 0, user, 0);
  file.BeginIo(10);
  file.CarryToAncestors(5);
  file.CarryToAncestors(6);  // nothing new
  EXPECT_EQ(10, volume->GetTotal(HC::kBytes));
  EXPECT_EQ(10, user->GetTotal(HC::kBytes));
  EXPECT_EQ(5, volume->last_update());
  file.BeginIo(1);
  file.CarryCounterToAncestors(7, HC::kBytes);
  EXPECT_EQ(11, volume->GetTotal(HC::kBytes));
  EXPECT_EQ(1, volume->GetTotal(HC::kIoOperations));
}

TEST(UsageCounterTest, OpenCountsWalkTheChain) {
  auto volume = std::make_shared<HC>(HC::kVolume, "vol", 0, nullptr, 0);
  HC file(HC::kFile, "f", 0, volume, 0);
  file.AddOpenFile();
  file.AddOpenFile();
  file.RemoveOpenFile();
  EXPECT_EQ(1, file.GetOpenCount());
  EXPECT_EQ(1, volume->GetOpenCount());
}

TEST(UsageCounterTest, Labels) {
  struct Case {
    std::string name;
    int id;
    const char* first;
  } cases[] = {{"", 0, "unknown"},
               {"", -3, "unknown"},
               {"", 1000, "1000"},
               {"alice", 1000, "alice"}};
  for (const Case& c : cases) {
    HC node(HC::kUser, c.name, c.id, nullptr, 0);
    std::array<std::string, 5> labels = node.GetLabels();
    EXPECT_EQ(c.first, labels[0]);
    for (int i = 1; i < 5; ++i) EXPECT_EQ("", labels[i]);
  }
  auto volume = std::make_shared<HC>(HC::kVolume, "vol", 0, nullptr, 0);
  auto user = std::make_shared<HC>(HC::kUser, "", 0, volume, 0);
  HC process(HC::kProcess, "app", 42, user, 0);
  std::array<std::string, 5> expected = {"vol", "unknown", "app", "", ""};
  EXPECT_EQ(expected, process.GetLabels());
}

TEST(UsageCounterTest, MatureAndExport) {
  HC node(HC::kUser, "u", 1, nullptr, 1000);
  EXPECT_FALSE(node.IsMature(31999));
  EXPECT_TRUE(node.CanExport(32000));
  node.AddBusyChild();
  EXPECT_FALSE(node.CanExport(32000));
  node.ResetBusyChildren();
  EXPECT_TRUE(node.CanExport(32000));
}

TEST(UsageCounterConcurrentTest, CountsAndCarriesAreNotLost) {
  auto volume = std::make_shared<HC>(HC::kVolume, "vol", 0, nullptr, 0);
  auto file = std::make_shared<HC>(HC::kFile, "f", 0, volume, 0);
  constexpr int kThreads = 4;
  constexpr int kOps = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kOps; ++i) {
        file->BeginIo(2);
        file->AddOpenFile();
        file->RemoveOpenFile();
        file->EndIo();
      }
    });
  }
  // One carrier, as the analysis is.
  std::thread carrier([&] {
    for (int i = 0; i < 100; ++i) {
      file->CarryToAncestors(i);
      file->SetParent(volume);
    }
  });
  for (auto& t : threads) t.join();
  carrier.join();
  file->CarryToAncestors(200);
  EXPECT_EQ(kThreads * kOps, volume->GetTotal(HC::kIoOperations));
  EXPECT_EQ(2 * kThreads * kOps, volume->GetTotal(HC::kBytes));
  EXPECT_EQ(0, volume->GetOpenCount());
  EXPECT_EQ(0, file->in_flight());
}

}  // namespace
}  // namespace varnelo
