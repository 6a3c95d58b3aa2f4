// Copyright the libvarnelo authors.

#include "util/oft/open_file_info.h"

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "data/STORAGESERVICE.pb.h"
#include "util/oft/open_file_table.h"
#include "util/status/status_server.h"

namespace varnelo {
namespace {

using LockList = google::protobuf::RepeatedPtrField<osd::Lock>;

osd::Lock MakeLock(osd::Lock_LockNamespace ns, const std::string& owner,
                   int64_t offset, int64_t length, bool exclusive) {
  osd::Lock lock;
  lock.set_lock_namespace(ns);
  lock.set_owner_id(owner);
  lock.set_offset(offset);
  lock.set_length(length);
  lock.set_exclusive(exclusive);
  return lock;
}

// A shared unbounded POSIX lock and an exclusive EC lease beyond 4 GiB, so
// that a narrowed offset would show.
LockList TwoLocks() {
  LockList locks;
  *locks.Add() = MakeLock(osd::Lock::POSIX, "uuid/42:7", 0, -1, false);
  *locks.Add() =
      MakeLock(osd::Lock::EC_LEASE, "uuid/42:8", int64_t{1} << 40, 8192, true);
  return locks;
}

nlohmann::json Json(OpenFileInfo* info) {
  MutexLock lock(info->mutex());
  return nlohmann::json::parse(info->ToJsonUnmutexed());
}

std::string LocksCell(OpenFileInfo* info) {
  MutexLock lock(info->mutex());
  return info->RenderLocksUnmutexed();
}

// The cell after its timeout line, which is local time; the part before
// ends with the timeout in nanoseconds, which is checked instead.
std::string LocksAfterTimeout(const std::string& cell, int64_t timeout_ms) {
  std::string marker = " (" + std::to_string(timeout_ms * 1000000) + ")<br />";
  size_t at = cell.find(marker);
  if (cell.rfind("<br />Timeout: ", 0) != 0 || at == std::string::npos) {
    return "no timeout line in: " + cell;
  }
  return cell.substr(at + marker.size());
}

TEST(OpenFileInfoLocksTest, TwoLocksInJsonAndCell) {
  OpenFileInfo info(nullptr, "f", "vol:1", nullptr, {}, 0);
  EXPECT_EQ("none", LocksCell(&info));
  EXPECT_EQ(nlohmann::json::array(), Json(&info)["locks"]);

  info.SetLocks(TwoLocks(), 5000);
  nlohmann::json expected = nlohmann::json::parse(R"([
      {"exclusive": false, "length": -1, "namespace": "POSIX",
       "offset": 0, "owner": "uuid/42:7"},
      {"exclusive": true, "length": 8192, "namespace": "EC_LEASE",
       "offset": 1099511627776, "owner": "uuid/42:8"}])");
  EXPECT_EQ(expected, Json(&info)["locks"]);
  {
    MutexLock lock(info.mutex());
    std::string text = info.ToJsonUnmutexed();
    size_t exclusive = text.find("\"exclusive\"");
    size_t length = text.find("\"length\"");
    size_t ns = text.find("\"namespace\"");
    size_t offset = text.find("\"offset\"");
    size_t owner = text.find("\"owner\"");
    EXPECT_LT(exclusive, length);
    EXPECT_LT(length, ns);
    EXPECT_LT(ns, offset);
    EXPECT_LT(offset, owner);
    EXPECT_NE(std::string::npos, owner);
  }

  EXPECT_EQ(
      "[ <br />&nbsp; namespace: POSIX<br />&nbsp; owner: uuid/42:7<br />"
      "&nbsp; offset: 0<br />&nbsp; length: -1<br />"
      "&nbsp; exclusive: false<br /> ] <br />"
      "[ <br />&nbsp; namespace: EC_LEASE<br />&nbsp; owner: uuid/42:8<br />"
      "&nbsp; offset: 1099511627776<br />&nbsp; length: 8192<br />"
      "&nbsp; exclusive: true<br /> ] <br />",
      LocksAfterTimeout(LocksCell(&info), 5000));
}

TEST(OpenFileInfoLocksTest, ReplacingKeepsTimeoutUnlessAboveZero) {
  OpenFileInfo info(nullptr, "f", "vol:1", nullptr, {}, 0);
  info.SetLocks(TwoLocks(), 5000);
  info.SetLocks(LockList(), 0);
  EXPECT_EQ("none", LocksCell(&info));
  EXPECT_EQ(nlohmann::json::array(), Json(&info)["locks"]);

  // The timeout stored before survives the empty list; so does it a
  // negative one, and a renewal of 0.
  LockList one;
  *one.Add() = MakeLock(osd::Lock::IMPLICIT, "o", 1, 2, false);
  const std::string kOneLock =
      "[ <br />&nbsp; namespace: IMPLICIT<br />&nbsp; owner: o<br />"
      "&nbsp; offset: 1<br />&nbsp; length: 2<br />"
      "&nbsp; exclusive: false<br /> ] <br />";
  info.SetLocks(one, -3);
  EXPECT_EQ(kOneLock, LocksAfterTimeout(LocksCell(&info), 5000));
  info.SetLockTimeout(0);
  EXPECT_EQ(kOneLock, LocksAfterTimeout(LocksCell(&info), 5000));
  info.SetLockTimeout(9000);
  EXPECT_EQ(kOneLock, LocksAfterTimeout(LocksCell(&info), 9000));
  info.SetLocks(one, 12000);
  EXPECT_EQ(kOneLock, LocksAfterTimeout(LocksCell(&info), 12000));
}

// Owner ids are chosen by applications: the page must not carry their
// markup and the JSON must not fail on bytes that are not UTF-8.
TEST(OpenFileInfoLocksTest, HostileOwnerOnPageAndJson) {
  OpenFileTableStatusPage table;
  table.SetCallerSource([](OftCaller*) { return false; });
  std::string path = "/d/f";
  auto file = table.RegisterOpenFile("vol:1", 0, &path, false, {});
  LockList locks;
  *locks.Add() = MakeLock(osd::Lock::SHARE_MODE,
                          "<script>alert(1)</script>&\"x\xff\xfe", 0, 1, true);
  file->SetLocks(locks, 5000);

  StatusServer server;
  server.Register(&table);
  std::string type;
  std::string html = server.HandleRequest("/oft", &type);
  EXPECT_EQ(std::string::npos, html.find("<script>alert"));
  EXPECT_NE(std::string::npos,
            html.find("&nbsp; owner: &lt;script&gt;alert(1)&lt;/script&gt;"
                      "&amp;&quot;x"));
  EXPECT_NE(std::string::npos, html.find("<br>Locks: <br />Timeout: "));
  EXPECT_NE(std::string::npos, html.find("namespace: SHARE_MODE<br />"));

  nlohmann::json doc =
      nlohmann::json::parse(server.HandleRequest("/oft/json", &type));
  server.Unregister(&table);
  ASSERT_EQ(1u, doc["files"].size());
  EXPECT_EQ("<script>alert(1)</script>&\"x\xef\xbf\xbd\xef\xbf\xbd",
            doc["files"][0]["locks"][0]["owner"]);
  file->Close();
}

TEST(OpenFileInfoLocksTest, ConcurrentLockUpdatesAndRendering) {
  OpenFileTableStatusPage table;
  table.SetCallerSource([](OftCaller*) { return false; });
  std::string path = "/d/f";
  auto file = table.RegisterOpenFile("vol:1", 0, &path, false, {});
  StatusServer server;
  server.Register(&table);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 1; i <= 301; ++i) {
      LockList locks = TwoLocks();
      if (i % 3 == 0) locks.Clear();
      file->SetLocks(locks, i);
      file->SetLockTimeout(i + 1);
    }
    done.store(true);
  });
  while (!done.load()) {
    std::string type;
    nlohmann::json doc =
        nlohmann::json::parse(server.HandleRequest("/oft/json", &type));
    size_t count = doc["files"][0]["locks"].size();
    EXPECT_TRUE(count == 0 || count == 2) << count;
    server.HandleRequest("/oft", &type);
  }
  writer.join();
  server.Unregister(&table);
  EXPECT_EQ(2u, Json(file.get())["locks"].size());
  file->Close();
}

}  // namespace
}  // namespace varnelo
