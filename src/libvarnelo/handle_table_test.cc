// Copyright the libvarnelo authors.

#include "libvarnelo/handle_table.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace varnelo {
namespace handle_table_test {
namespace {

struct Entry {
  explicit Entry(int v) : value(v) {}
  int value;
};

using Table = HandleTable<Entry>;

// True when this call closed the entry.
bool Close(Table* table, uint64_t token) {
  Table::Ref closer = table->BeginClose(token);
  if (!closer) return false;
  table->FinishClose(std::move(closer));
  return true;
}

TEST(HandleTableTest, OnlyTokensOfOpenEntriesAreAccepted) {
  Table table(0xf1);
  Table other(0xd1);
  const uint64_t first = table.Insert(std::make_unique<Entry>(1));
  ASSERT_NE(Table::kNoToken, first);
  const uint64_t of_other = other.Insert(std::make_unique<Entry>(9));
  ASSERT_TRUE(Close(&table, first));
  // The freed slot comes back with another token.
  const uint64_t second = table.Insert(std::make_unique<Entry>(2));
  ASSERT_NE(first, second);
  // Same slot index, generation moved on.
  EXPECT_EQ(first & 0xffffff, second & 0xffffff);
  struct Case {
    const char* name;
    uint64_t token;
  } refused[] = {
      {"closed", first},
      {"no token", Table::kNoToken},
      {"of another table", of_other},
      {"beyond the slots", second + 5},
      {"generation 0", second & ~(uint64_t{0xffffffff} << 24)},
      {"an address", reinterpret_cast<uintptr_t>(&table)},
      {"all ones", ~uint64_t{0}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(table.Acquire(c.token));
    EXPECT_FALSE(table.BeginClose(c.token));
  }
  Table::Ref entry = table.Acquire(second);
  ASSERT_TRUE(entry);
  EXPECT_EQ(2, entry->value);
  // A token's top byte is its table's tag: never a user-space address.
  EXPECT_EQ(0xf1u, second >> 56);
}

TEST(HandleTableTest, AnAbortedCloseKeepsTheHandleOpen) {
  Table table(0xf1);
  const uint64_t token = table.Insert(std::make_unique<Entry>(7));
  Table::Ref closer = table.BeginClose(token);
  ASSERT_TRUE(closer);
  EXPECT_EQ(7, closer->value);
  // While it closes, neither calls nor another close get through.
  EXPECT_FALSE(table.Acquire(token));
  EXPECT_FALSE(table.BeginClose(token));
  table.AbortClose(std::move(closer));
  Table::Ref again = table.Acquire(token);
  ASSERT_TRUE(again);
  EXPECT_EQ(7, again->value);
  again.Reset();
  EXPECT_EQ(std::vector<uint64_t>{token}, table.OpenTokens());
  EXPECT_TRUE(Close(&table, token));
  EXPECT_TRUE(table.OpenTokens().empty());
}

TEST(HandleTableTest, FreedSlotsAreReusedOldestFirst) {
  Table table(0xf1);
  std::vector<uint64_t> tokens;
  for (int i = 0; i < 3; ++i) {
    tokens.push_back(table.Insert(std::make_unique<Entry>(i)));
  }
  ASSERT_TRUE(Close(&table, tokens[2]));
  ASSERT_TRUE(Close(&table, tokens[0]));
  const uint64_t reused = table.Insert(std::make_unique<Entry>(3));
  EXPECT_EQ(tokens[2] & 0xffffff, reused & 0xffffff);
  // More than one chunk of slots.
  std::vector<uint64_t> many;
  for (int i = 0; i < 3000; ++i) {
    many.push_back(table.Insert(std::make_unique<Entry>(i)));
  }
  for (int i = 0; i < 3000; i += 997) {
    Table::Ref entry = table.Acquire(many[i]);
    ASSERT_TRUE(entry);
    EXPECT_EQ(i, entry->value);
  }
}

// Threads through one entry while it is closed under them; under the
// thread sanitizer and ASan the entry must never be freed while used.
TEST(HandleTableConcurrencyTest,
     CloseWaitsForCallsInFlightAndRefusesLaterOnes) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  Table table(0xf1);
  for (int round = 0; round < kRounds; ++round) {
    const uint64_t token = table.Insert(std::make_unique<Entry>(round));
    std::atomic<int> started{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        bool counted = false;
        while (Table::Ref entry = table.Acquire(token)) {
          if (entry->value != round) wrong.fetch_add(1);
          if (!counted) started.fetch_add(1);
          counted = true;
        }
        // Refused from the first failure on.
        if (table.Acquire(token)) wrong.fetch_add(1);
        if (!counted) started.fetch_add(1);
      });
    }
    while (started.load() < kThreads) std::this_thread::yield();
    Table::Ref closer = table.BeginClose(token);
    ASSERT_TRUE(closer);
    std::unique_ptr<Entry> gone = table.FinishClose(std::move(closer));
    ASSERT_NE(nullptr, gone);
    gone.reset();
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(0, wrong.load());
  }
}

TEST(HandleTableConcurrencyTest, ACloseDoesNotEndWhileAReferenceIsHeld) {
  Table table(0xf1);
  const uint64_t token = table.Insert(std::make_unique<Entry>(1));
  Table::Ref held = table.Acquire(token);
  ASSERT_TRUE(held);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    Table::Ref closing = table.BeginClose(token);
    ASSERT_TRUE(closing);
    table.FinishClose(std::move(closing));
    closed.store(true);
  });
  // The close has begun once calls are refused.
  while (Table::Ref probe = table.Acquire(token)) std::this_thread::yield();
  EXPECT_FALSE(closed.load());
  EXPECT_EQ(1, held->value);
  held.Reset();
  closer.join();
  EXPECT_TRUE(closed.load());
  EXPECT_FALSE(table.Acquire(token));
}

TEST(HandleTableConcurrencyTest, OfConcurrentClosesOneWins) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 100;
  Table table(0xf1);
  for (int round = 0; round < kRounds; ++round) {
    const uint64_t token = table.Insert(std::make_unique<Entry>(round));
    std::atomic<int> go{0};
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        go.fetch_add(1);
        while (go.load() < kThreads) std::this_thread::yield();
        if (Close(&table, token)) wins.fetch_add(1);
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(1, wins.load());
  }
}

TEST(HandleTableConcurrencyTest, OpensAndClosesOnManyThreadsKeepTheirEntries) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  Table table(0xf1);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const int value = t * kPerThread + i;
        const uint64_t token = table.Insert(std::make_unique<Entry>(value));
        Table::Ref entry = table.Acquire(token);
        if (!entry || entry->value != value) wrong.fetch_add(1);
        entry.Reset();
        if (!Close(&table, token)) wrong.fetch_add(1);
        if (table.Acquire(token)) wrong.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, wrong.load());
  EXPECT_TRUE(table.OpenTokens().empty());
}

}  // namespace
}  // namespace handle_table_test
}  // namespace varnelo
