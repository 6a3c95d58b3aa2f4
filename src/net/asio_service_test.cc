// Copyright the libvarnelo authors.

#include "net/asio_service.h"

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "net/peer_test_support.h"
#include "net/ssl_socket_channel.h"
#include "net/tcp_socket_channel.h"
#include "net/tls_test_material.h"
#include "threads/thread_name.h"

namespace varnelo::rpc {
namespace {

using testing_peer::Waiter;

std::set<std::string> ThreadNamesOfProcess() {
  std::set<std::string> names;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return names;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name +
                       "/comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  closedir(tasks);
  return names;
}

TEST(AsioServiceTest, ThreadsAreNamedInStartOrderAndRunPostedWork) {
  AsioService service(nullptr, 3);
  EXPECT_EQ(3, service.thread_count());
  Waiter<std::string> ran;
  service.Post([&] { ran.Set(GetThreadName()); });
  const std::optional<std::string> name = ran.Wait();
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(0u, name->find("V-asio-")) << *name;
  // Each thread names itself when it starts; wait until all have.
  const std::set<std::string> expected = {"V-asio-0", "V-asio-1", "V-asio-2"};
  const auto deadline =
      std::chrono::steady_clock::now() + testing_peer::kDeadline;
  std::set<std::string> found;
  while (found != expected && std::chrono::steady_clock::now() < deadline) {
    found.clear();
    for (const std::string& name : ThreadNamesOfProcess()) {
      if (expected.count(name) != 0) found.insert(name);
    }
    if (found != expected)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(expected, found);
}

TEST(AsioServiceDeathTest, ZeroThreadsIsAProgrammingError) {
  // A child forked from a process whose other threads (loggers, timers,
  // pollers) may hold the allocator's lock can hang for ever: start anew.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(AsioService(nullptr, 0), "nr_threads > 0");
}

TEST(AsioServiceTest, ThrowingWorkDoesNotEndTheLoop) {
  AsioService service(nullptr, 1);
  service.Post([] { throw std::runtime_error("work failed"); });
  Waiter<bool> ran;
  service.Post([&] { ran.Set(true); });
  EXPECT_TRUE(ran.Wait().has_value());
}

TEST(AsioServiceTest, LastReferenceDroppedOnItsOwnThread) {
  auto service = std::make_shared<AsioService>(nullptr, 2);
  Waiter<bool> dropped;
  AsioService* raw = service.get();
  raw->Post([held = std::move(service), &dropped]() mutable {
    held.reset();
    dropped.Set(true);
  });
  EXPECT_TRUE(dropped.Wait().has_value());
  // The loops' threads, detached by a destructor on one of them, end with
  // their loops' last work (and free them) soon after.
  auto asio_threads_left = [] {
    int left = 0;
    for (const std::string& name : ThreadNamesOfProcess())
      left += name.rfind("V-asio-", 0) == 0;
    return left;
  };
  // A listing of the process's threads can miss one while another ends
  // (the directory's entries shift under it): none left counts once two
  // listings in a row find none.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int listings_without = 0;
  while (listings_without < 2 && std::chrono::steady_clock::now() < deadline) {
    listings_without = asio_threads_left() == 0 ? listings_without + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(0, asio_threads_left());
}

TEST(AsioServiceTest, ChannelKindFollowsTheTlsSetup) {
  AsioService plain(nullptr, 1);
  EXPECT_NE(nullptr, dynamic_cast<TCPSocketChannel*>(
                         plain.CreateChannel(false, "h").get()));
  try {
    plain.CreateChannel(true, "h");
    ADD_FAILURE() << "an encrypting target got a plain channel";
  } catch (const VarneloException& e) {
    EXPECT_NE(
        std::string::npos,
        std::string(e.what()).find("Target requires encryption, but TLS setup"))
        << e.what();
  }
  AsioService disabled(std::make_shared<SSLOptions>(), 1);
  EXPECT_THROW(disabled.CreateChannel(true, "h"), VarneloException);

  auto tls =
      std::make_shared<SSLOptions>(true, testing_tls::PathOf("ca.pem"), "", "",
                                   "", "", "", "", "", "", "", false);
  AsioService secure(tls, 1);
  for (const bool encrypt : {false, true}) {
    auto channel = secure.CreateChannel(encrypt, "localhost");
    EXPECT_NE(nullptr, dynamic_cast<SSLSocketChannel*>(channel.get()));
    channel->close();
  }
  // A TLS channel that cannot check the server's name is never made.
  EXPECT_THROW(secure.CreateChannel(false, ""), VarneloException);
}

}  // namespace
}  // namespace varnelo::rpc
