// Copyright the libvarnelo authors.
//
// The share's lock table through the callbacks, and through libcurl itself:
// a handle attached to the share waits for the table's element of its kind.

#include "file/curl_share_locks.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "scoped_temp_dir.h"

namespace varnelo {
namespace {

// Whether element `index` is free, asked from a thread that holds none:
// the table's mutexes refuse a second lock by their owner.
bool IsFree(Mutex* table, int index) {
  return std::async(std::launch::async,
                    [table, index] {
                      const bool free = table[index].TryLock();
                      if (free) table[index].Unlock();
                      return free;
                    })
      .get();
}

// libcurl numbers its lock-data kinds 0 to 7; each kind has its own
// element, whatever access the lock asks for, shared access included.
TEST(CurlShareLocksTest, EachKindLocksItsOwnElementExclusively) {
  Mutex* table = GetCurlShareLocks();
  for (const curl_lock_access access :
       {CURL_LOCK_ACCESS_SINGLE, CURL_LOCK_ACCESS_SHARED}) {
    for (int data = 0; data < kCurlShareLockCount; ++data) {
      CurlShareLock(nullptr, static_cast<curl_lock_data>(data), access, table);
      for (int i = 0; i < kCurlShareLockCount; ++i) {
        EXPECT_EQ(IsFree(table, i), i != data)
            << "lock data " << data << " access " << access << " element " << i;
      }
      CurlShareUnlock(nullptr, static_cast<curl_lock_data>(data), table);
      EXPECT_TRUE(IsFree(table, data)) << data;
    }
  }
}

// Two transfers that both ask for shared access to the DNS cache still
// take turns: the second waits until the first unlocks.
TEST(CurlShareLocksTest, ThreadedSharedAccessWaitsForTheHolder) {
  Mutex* table = GetCurlShareLocks();
  CurlShareLock(nullptr, CURL_LOCK_DATA_DNS, CURL_LOCK_ACCESS_SHARED, table);
  std::atomic<bool> second_in{false};
  std::thread second([&] {
    CurlShareLock(nullptr, CURL_LOCK_DATA_DNS, CURL_LOCK_ACCESS_SHARED, table);
    second_in.store(true);
    CurlShareUnlock(nullptr, CURL_LOCK_DATA_DNS, table);
  });
  // A wrong implementation lets the second in at once; a slow machine only
  // makes this check weaker, never false.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_in.load());
  CurlShareUnlock(nullptr, CURL_LOCK_DATA_DNS, table);
  second.join();
  EXPECT_TRUE(second_in.load());
}

// libcurl never passes a number outside the table; one that came anyway
// must not reach past it. Only numbers the enum can hold (its enumerators
// fit in four bits): any other is undefined before the callback looks.
TEST(CurlShareLocksTest, ANumberOutsideTheTableIsIgnored) {
  constexpr int kLargestEnumValue = 15;
  Mutex* table = GetCurlShareLocks();
  for (const int data : {kCurlShareLockCount, kLargestEnumValue}) {
    CurlShareLock(nullptr, static_cast<curl_lock_data>(data),
                  CURL_LOCK_ACCESS_SINGLE, table);
    CurlShareUnlock(nullptr, static_cast<curl_lock_data>(data), table);
  }
  CurlShareLock(nullptr, CURL_LOCK_DATA_DNS, CURL_LOCK_ACCESS_SINGLE, nullptr);
  for (int i = 0; i < kCurlShareLockCount; ++i) EXPECT_TRUE(IsFree(table, i));
}

size_t Append(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The set-up may run before every transfer. A handle is attached through
// the share's own lock kind, so libcurl calls the table's callbacks: while
// that element is held, the attachment waits. A transfer then runs through
// the share.
TEST(CurlShareLocksTest, ThreadedHandlesAttachThroughTheTable) {
  ASSERT_NE(GetCurlShare(), nullptr);
  SetUpCurlShare();
  SetUpCurlShare();
  CURL* easy = curl_easy_init();
  ASSERT_NE(easy, nullptr);

  Mutex* table = GetCurlShareLocks();
  table[CURL_LOCK_DATA_SHARE].Lock();
  std::atomic<bool> attached{false};
  std::future<CURLcode> attach = std::async(std::launch::async, [&] {
    const CURLcode code = curl_easy_setopt(easy, CURLOPT_SHARE, GetCurlShare());
    attached.store(true);
    return code;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(attached.load());
  table[CURL_LOCK_DATA_SHARE].Unlock();
  EXPECT_EQ(attach.get(), CURLE_OK);

  cluster::ScopedTempDir dir;
  const std::string path = dir.File("object");
  std::ofstream(path) << "external bytes";
  std::string body;
  const std::string url = "file://" + path;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  EXPECT_EQ(curl_easy_perform(easy), CURLE_OK);
  EXPECT_EQ(body, "external bytes");
  curl_easy_setopt(easy, CURLOPT_SHARE, nullptr);
  curl_easy_cleanup(easy);
  for (int i = 0; i < kCurlShareLockCount; ++i) EXPECT_TRUE(IsFree(table, i));
}

}  // namespace
}  // namespace varnelo
