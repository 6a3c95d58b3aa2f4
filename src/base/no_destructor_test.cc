// Copyright the libvarnelo authors.

#include "base/no_destructor.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

namespace varnelo {
namespace {

// Counts constructions and destructions.
struct Tracked {
  static std::atomic<int> constructed;
  static std::atomic<int> destroyed;
  explicit Tracked(int v, std::string t = "") : value(v), text(std::move(t)) {
    constructed.fetch_add(1);
  }
  ~Tracked() { destroyed.fetch_add(1); }
  int value;
  std::string text;
};
std::atomic<int> Tracked::constructed{0};
std::atomic<int> Tracked::destroyed{0};

static_assert(std::is_trivially_destructible_v<NoDestructor<Tracked>>,
              "no exit-time destructor may be registered for it");

TEST(NoDestructorTest, ForwardsArgumentsAndNeverDestroys) {
  const int destroyed_before = Tracked::destroyed.load();
  {
    NoDestructor<Tracked> held(7, "seven");
    EXPECT_EQ(7, held->value);
    EXPECT_EQ("seven", (*held).text);
    held->value = 8;
    EXPECT_EQ(8, held.get()->value);
    const NoDestructor<Tracked>& constant = held;
    EXPECT_EQ(8, constant->value);
  }
  // Leaving the scope does not run the held object's destructor.
  EXPECT_EQ(destroyed_before, Tracked::destroyed.load());
}

TEST(NoDestructorTest, ListsCopiesAndArguments) {
  // Static, as in use: what they hold stays reachable, so no leak is
  // reported.
  static NoDestructor<std::set<int>> set(std::set<int>{3, 1, 2});
  EXPECT_EQ((std::set<int>{1, 2, 3}), *set);
  const std::vector<std::string> source = {"a", "b"};
  static NoDestructor<std::vector<std::string>> copy(source);
  EXPECT_EQ(source, *copy);
  static NoDestructor<std::string> repeated(size_t{3}, 'x');
  EXPECT_EQ("xxx", *repeated);
}

Tracked& SharedTracked() {
  static NoDestructor<Tracked> shared(42);
  return *shared;
}

TEST(NoDestructorTest, FunctionLocalStaticIsMadeOnceUnderConcurrentFirstUse) {
  const int constructed_before = Tracked::constructed.load();
  std::vector<std::thread> threads;
  std::vector<Tracked*> seen(8, nullptr);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &SharedTracked(); });
  }
  for (std::thread& t : threads) t.join();
  for (Tracked* p : seen) EXPECT_EQ(seen[0], p);
  EXPECT_EQ(42, seen[0]->value);
  EXPECT_EQ(constructed_before + 1, Tracked::constructed.load());
}

// An exit handler registered before the object was first used runs after
// the destructors of statics made later: a plain function-local static
// would be gone by then, a NoDestructor one is still intact.
std::map<std::string, int>& LateMap() {
  static NoDestructor<std::map<std::string, int>> map;
  return *map;
}

TEST(NoDestructorTest, UsableFromExitHandlers) {
  EXPECT_EXIT(
      {
        std::atexit([] {
          LateMap()["after exit began"] = 2;
          std::_Exit(LateMap().size() == 2 ? 0 : 1);
        });
        LateMap()["before"] = 1;
        std::exit(3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace varnelo
