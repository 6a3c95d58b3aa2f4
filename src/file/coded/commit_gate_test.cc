// Copyright the libvarnelo authors.

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "file/coded/commit_gate.h"
#include "io/segment_fixture_for_testing.h"

namespace varnelo {
namespace commit_gate_test {
namespace {

using testing_segments::WaitFor;

// A thread that runs `body` and tells when it is done.
class Side {
 public:
  template <typename Body>
  explicit Side(Body body)
      : thread_([this, body] {
          body();
          done_.store(true);
        }) {}
  ~Side() { thread_.join(); }
  bool done() const { return done_.load(); }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(CommitGateTest, OneCloserAtATimeAndOthersWait) {
  CommitGate gate;
  std::optional<CommitGate::Closed> closed;
  closed.emplace(&gate);
  EXPECT_TRUE(gate.IsClosed());
  EXPECT_FALSE(gate.OwnedByCurrentThread());
  std::atomic<bool> second_closed{false};
  std::atomic<bool> waited{false};
  {
    Side closer([&] {
      CommitGate::Closed again(&gate);
      second_closed.store(true);
    });
    Side waiter([&] {
      gate.WaitWhileClosedByOthers();
      waited.store(true);
    });
    // Neither gets past a closed gate; both do once it opens.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(second_closed.load());
    EXPECT_FALSE(waited.load());
    closed.reset();
    EXPECT_TRUE(WaitFor([&] { return closer.done() && waiter.done(); }));
  }
  EXPECT_TRUE(second_closed.load());
  EXPECT_TRUE(waited.load());
  EXPECT_FALSE(gate.IsClosed());
}

TEST(CommitGateTest, OwnerPassesItsOwnWaitsAndNestedCloses) {
  CommitGate gate;
  {
    CommitGate::Owned owned(&gate);
    EXPECT_TRUE(gate.OwnedByCurrentThread());
    // The owner's own row look-ups and flushes pass the gate.
    gate.WaitWhileClosedByOthers();
    // The nested scopes close the gate the owner holds, as the owner's
    // callees do: in a function of their own, where the lock analysis
    // does not take the gate for held already.
    const auto callee = [&gate] {
      {
        CommitGate::Closed nested(&gate);
        EXPECT_TRUE(gate.IsClosed());
      }
      {
        CommitGate::Owned again(&gate, {.pass_if_owned = true});
        EXPECT_TRUE(gate.OwnedByCurrentThread());
      }
    };
    callee();
    // The nested scopes left the owner's gate closed.
    EXPECT_TRUE(gate.OwnedByCurrentThread());
    std::atomic<bool> other_owns{true};
    Side other([&] { other_owns.store(gate.OwnedByCurrentThread()); });
    EXPECT_TRUE(WaitFor([&] { return other.done(); }));
    EXPECT_FALSE(other_owns.load());
  }
  EXPECT_FALSE(gate.IsClosed());
  EXPECT_FALSE(gate.OwnedByCurrentThread());
}

TEST(CommitGateTest, WritebacksStepAsideWhileKeptOut) {
  CommitGate gate;
  {
    CommitGate::WritebackPassage passage(&gate);
    EXPECT_TRUE(passage.entered());
  }
  {
    CommitGate::WritebacksOut out(&gate);
    EXPECT_TRUE(gate.WritebacksKeptOutByCurrentThread());
    // Closers do not exclude one another, also not on other threads.
    std::atomic<bool> kept_out_there{false};
    Side other([&] {
      CommitGate::WritebacksOut also(&gate);
      kept_out_there.store(gate.WritebacksKeptOutByCurrentThread());
    });
    EXPECT_TRUE(WaitFor([&] { return other.done(); }));
    EXPECT_TRUE(kept_out_there.load());
    CommitGate::WritebackPassage passage(&gate);
    EXPECT_FALSE(passage.entered());
  }
  EXPECT_FALSE(gate.WritebacksKeptOutByCurrentThread());
  CommitGate::WritebackPassage passage(&gate);
  EXPECT_TRUE(passage.entered());
}

TEST(CommitGateTest, KeepingWritebacksOutWaitsForThoseInFlight) {
  CommitGate gate;
  std::optional<CommitGate::WritebackPassage> passage;
  passage.emplace(&gate);
  ASSERT_TRUE(passage->entered());
  std::atomic<bool> out{false};
  Side closer([&] {
    CommitGate::WritebacksOut closed(&gate);
    out.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(out.load());
  passage.reset();
  EXPECT_TRUE(WaitFor([&] { return closer.done(); }));
  EXPECT_TRUE(out.load());
  // The two gates are apart: keeping write-backs out does not close the
  // commit gate.
  EXPECT_FALSE(gate.IsClosed());
}

}  // namespace
}  // namespace commit_gate_test
}  // namespace varnelo
