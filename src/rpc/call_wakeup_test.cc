// Copyright the libvarnelo authors.

#include "rpc/call_wakeup.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace varnelo::rpc {
namespace {

using std::chrono::steady_clock;

// Long enough that a lost wake-up shows as a wait of its whole length.
constexpr int64_t kLongSliceMs = 5000;
constexpr auto kPromptly = std::chrono::milliseconds(2000);

auto Never() {
  return [] { return false; };
}

TEST(CallWakeupTest, EventsMoveTheWordAndOnlyTheEndCompletesIt) {
  CallWakeup wakeup;
  const uint32_t start = wakeup.Load();
  EXPECT_FALSE(CallWakeup::IsCompleted(start));
  wakeup.Notify();
  const uint32_t one = wakeup.Load();
  EXPECT_NE(start, one);
  EXPECT_FALSE(CallWakeup::IsCompleted(one));
  wakeup.Notify();
  EXPECT_NE(one, wakeup.Load());
  // Waking nobody changes nothing a waiter compares with.
  const uint32_t before_wake = wakeup.Load();
  wakeup.WakeSleeper();
  EXPECT_EQ(before_wake, wakeup.Load());
  wakeup.Complete();
  EXPECT_TRUE(CallWakeup::IsCompleted(wakeup.Load()));
}

// A word that moved since the waiter looked, or news the waiter was told
// to stay awake for, never puts it to sleep.
TEST(CallWakeupTest, WaitReturnsAtOnceWhenThereIsNewsAlready) {
  struct Case {
    const char* name;
    bool notify;
    bool complete;
    bool stay_awake;
  };
  const Case kCases[] = {
      {"an event since the look", true, false, false},
      {"the end since the look", false, true, false},
      {"news for staying awake", false, false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CallWakeup wakeup;
    const uint32_t seen = wakeup.Load();
    if (c.notify) wakeup.Notify();
    if (c.complete) wakeup.Complete();
    const auto start = steady_clock::now();
    wakeup.WaitWhile(seen, kLongSliceMs, [&] { return c.stay_awake; });
    EXPECT_LT(steady_clock::now() - start, kPromptly);
  }
}

TEST(CallWakeupTest, WaitWithoutNewsEndsWithItsSlice) {
  CallWakeup wakeup;
  const uint32_t seen = wakeup.Load();
  const auto start = steady_clock::now();
  wakeup.WaitWhile(seen, 30, Never());
  const auto waited = steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(25));
  EXPECT_LT(waited, kPromptly);
  // The mark the sleep left is part of the word the waiter sees next: an
  // event still moves it, and a second wait on it sleeps again.
  const uint32_t marked = wakeup.Load();
  wakeup.Complete();
  EXPECT_NE(marked, wakeup.Load());
  EXPECT_TRUE(CallWakeup::IsCompleted(wakeup.Load()));
}

// The waiter sleeps on a heap object and frees it as soon as it sees the
// end, while the completing thread may still be waking it: a touch after
// the free shows under the address sanitizer, a lost wake-up as a wait of
// the whole slice. The ends come at once, after the waiter may have begun
// to sleep, and with news to stay awake for (WakeSleeper) before them.
TEST(CallWakeupTest, ThreadedEndWakesTheSleeperWhichMayFreeTheWordAtOnce) {
  struct Case {
    const char* name;
    std::chrono::microseconds delay;
    bool news_first;
    int rounds;
  };
  const Case kCases[] = {
      {"end at once", std::chrono::microseconds(0), false, 2000},
      {"end after a while", std::chrono::microseconds(200), false, 200},
      {"news, then the end", std::chrono::microseconds(100), true, 200},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < c.rounds; ++round) {
      auto wakeup = std::make_unique<CallWakeup>();
      std::atomic<bool> news{false};
      std::atomic<bool> news_taken{false};
      CallWakeup* raw = wakeup.get();
      std::thread completer([&, raw] {
        std::this_thread::sleep_for(c.delay);
        if (c.news_first) {
          news.store(true);
          raw->WakeSleeper();
          while (!news_taken.load()) std::this_thread::yield();
        }
        raw->Complete();
      });
      const auto start = steady_clock::now();
      uint32_t seen = wakeup->Load();
      while (!CallWakeup::IsCompleted(seen)) {
        wakeup->WaitWhile(seen, kLongSliceMs, [&] { return news.load(); });
        if (news.exchange(false)) news_taken.store(true);
        seen = wakeup->Load();
      }
      wakeup.reset();
      EXPECT_LT(steady_clock::now() - start, kPromptly);
      completer.join();
      if (c.news_first) {
        EXPECT_TRUE(news_taken.load());
      }
    }
  }
}

// Events from one thread and the end from another, each waking the waiter
// that counts what it saw: no event is lost while the waiter sleeps
// between them.
TEST(CallWakeupTest, ThreadedEventsEachReachTheWaiter) {
  constexpr int kEvents = 2000;
  CallWakeup wakeup;
  std::atomic<int> sent{0};
  std::atomic<int> taken{0};
  std::thread notifier([&] {
    for (int i = 0; i < kEvents; ++i) {
      sent.fetch_add(1);
      wakeup.Notify();
      // The next event only once the waiter took this one, so that every
      // one finds the waiter awake or asleep, never both at once.
      while (taken.load() <= i) std::this_thread::yield();
    }
    wakeup.Complete();
  });
  uint32_t seen = wakeup.Load();
  const auto start = steady_clock::now();
  while (!CallWakeup::IsCompleted(seen)) {
    wakeup.WaitWhile(seen, kLongSliceMs, Never());
    const uint32_t now = wakeup.Load();
    if (now != seen && !CallWakeup::IsCompleted(now)) taken.store(sent.load());
    seen = now;
  }
  notifier.join();
  EXPECT_EQ(kEvents, taken.load());
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace varnelo::rpc
