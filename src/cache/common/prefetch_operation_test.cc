// Copyright the libvarnelo authors.

#include "cache/common/prefetch_operation.h"

#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "time/fake_clock.h"

namespace varnelo {
namespace {

using State = PrefetchOperation::SubOperationState;

std::string Text(const auto& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

State StateOf(const PrefetchOperation& op, int32_t id) {
  return op.GetSubOperations().at(id).state;
}

class PrefetchOperationTest : public testing::Test {
 protected:
  std::shared_ptr<PrefetchOperation> op_ =
      std::make_shared<PrefetchOperation>(0, 1 << 20);
};

TEST_F(PrefetchOperationTest, WithoutSubOperationsEverythingIsDone) {
  EXPECT_TRUE(op_->IsDispatched());
  EXPECT_TRUE(op_->IsFinished());
  EXPECT_TRUE(op_->IsSuccessful());
  EXPECT_EQ(op_->GetAverageLatency(), 0);
}

TEST_F(PrefetchOperationTest, CreateRangeNeedsASharedOwner) {
  PrefetchOperation unowned(0, 10);
  EXPECT_THROW(unowned.CreateRange(), std::bad_weak_ptr);

  PrefetchOperation::Range range = op_->CreateRange();
  EXPECT_TRUE(range.IsValid());
  EXPECT_EQ(range.id(), 0);
  EXPECT_EQ(range.GetAbsoluteRange(), Range(0, 1 << 20));
  EXPECT_EQ(range.GetRelativeRange(), Range(0, 1 << 20));
  EXPECT_EQ(op_->issued_operations(), 1);
  EXPECT_FALSE(op_->IsDispatched());
}

// What destroying a handle leaves of its sub-operation, after each history
// of marks.
TEST_F(PrefetchOperationTest, HandleDestructionByState) {
  struct Case {
    const char* what;
    void (*marks)(PrefetchOperation::Range&);
    State after;
    bool successful;
  };
  const Case cases[] = {
      {"never touched", [](PrefetchOperation::Range&) {}, State::kNoop, true},
      {"queued", [](PrefetchOperation::Range& r) { r.MarkQueued(); },
       State::kEvicted, true},
      {"sent",
       [](PrefetchOperation::Range& r) {
         r.MarkQueued();
         r.MarkSent();
       },
       State::kEvicted, true},
      {"done",
       [](PrefetchOperation::Range& r) {
         r.MarkSent();
         r.MarkDone();
       },
       State::kEvicted, true},
      {"failed", [](PrefetchOperation::Range& r) { r.MarkFailed("EIO"); },
       State::kFailed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto op = std::make_shared<PrefetchOperation>(0, 4096);
    int32_t id;
    {
      PrefetchOperation::Range range = op->CreateRange();
      id = range.id();
      c.marks(range);
    }
    EXPECT_EQ(StateOf(*op, id), c.after);
    EXPECT_TRUE(op->IsDispatched());
    EXPECT_TRUE(op->IsFinished());
    EXPECT_EQ(op->IsSuccessful(), c.successful);
    // The explicit eviction is the same step and changes nothing more.
    op->MarkSubOperationEvicted(id);
    op->MarkSubOperationEvicted(-1);
    EXPECT_EQ(StateOf(*op, id), c.after);
  }
}

TEST_F(PrefetchOperationTest, QueriesFollowTheLiveHandles) {
  PrefetchOperation::Range a = op_->CreateRange();
  PrefetchOperation::Range b = op_->CreateRange();
  a.MarkQueued();
  EXPECT_FALSE(op_->IsDispatched());
  b.MarkQueued();
  EXPECT_TRUE(op_->IsDispatched());
  EXPECT_FALSE(op_->IsFinished());
  a.MarkDone();
  b.MarkFailed("CRC mismatch");
  EXPECT_TRUE(op_->IsFinished());
  EXPECT_FALSE(op_->IsSuccessful());
  EXPECT_EQ(op_->GetSubOperations()[1].error, "CRC mismatch");
  // Marks set the state whatever it was.
  b.MarkDone();
  EXPECT_TRUE(op_->IsSuccessful());
}

TEST_F(PrefetchOperationTest, HandlesOfAVanishedOperationDoNothing) {
  PrefetchOperation::Range range = op_->CreateRange();
  op_.reset();
  EXPECT_TRUE(range.IsExpired());
  range.MarkQueued();
  range.MarkFailed("gone");
  EXPECT_TRUE(range.AlignToBlocks(4096));
  Expected<PrefetchOperation::Range> sub = range.CreateSubRange(0, 10);
  ASSERT_TRUE(sub.has_value());
  EXPECT_FALSE(sub->IsValid());
  EXPECT_TRUE(PrefetchOperation::Range().IsExpired());
  EXPECT_FALSE(PrefetchOperation::Range().IsValid());
}

TEST_F(PrefetchOperationTest, MovedHandlesKeepOneSubOperation) {
  PrefetchOperation::Range a = op_->CreateRange();
  PrefetchOperation::Range b = op_->CreateRange();
  a.MarkQueued();
  PrefetchOperation::Range moved(std::move(a));
  EXPECT_FALSE(a.IsValid());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.id(), 0);
  // The handle given up by assignment ends as if destroyed.
  b = std::move(moved);
  EXPECT_EQ(b.id(), 0);
  EXPECT_EQ(StateOf(*op_, 1), State::kNoop);
  EXPECT_EQ(StateOf(*op_, 0), State::kQueued);
  b = PrefetchOperation::Range();
  EXPECT_EQ(StateOf(*op_, 0), State::kEvicted);
}

TEST_F(PrefetchOperationTest, SubRanges) {
  auto op = std::make_shared<PrefetchOperation>(1000, 8);
  PrefetchOperation::Range range = op->CreateRange();

  Expected<PrefetchOperation::Range> too_big = range.CreateSubRange(0, 10);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error(), "sub_range is bigger than the absolute range");

  // In step: the absolute range follows the relative one.
  Expected<PrefetchOperation::Range> sub = range.CreateSubRange(1002, 4);
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(sub->GetRelativeRange(), Range(1002, 4));
  EXPECT_EQ(sub->GetAbsoluteRange(), Range(1002, 4));
  EXPECT_EQ(sub->id(), 1);
  EXPECT_EQ(op->GetSubOperations()[1].range, Range(1002, 4));

  // Out of step: the whole absolute range stands for any piece.
  PrefetchOperation::Range wide(1000, 8, 0, 4, op);
  Expected<PrefetchOperation::Range> piece = wide.CreateSubRange(1, 2);
  ASSERT_TRUE(piece.has_value());
  EXPECT_EQ(piece->GetAbsoluteRange(), Range(1000, 8));
  EXPECT_EQ(piece->GetRelativeRange(), Range(1, 2));

  Expected<PrefetchOperation::Range> outer_too_small =
      range.CreateSubRange(1000, 9, 1000, 4);
  ASSERT_FALSE(outer_too_small.has_value());
  EXPECT_EQ(outer_too_small.error(),
            "sub_range is bigger than sub_range_in_this_range");
  Expected<PrefetchOperation::Range> beyond_absolute =
      range.CreateSubRange(1000, 9, 1000, 20);
  ASSERT_FALSE(beyond_absolute.has_value());
  EXPECT_EQ(beyond_absolute.error(),
            "sub_range is bigger than the absolute range");
  Expected<PrefetchOperation::Range> in_outer =
      range.CreateSubRange(1005, 2, 1004, 4);
  ASSERT_TRUE(in_outer.has_value());
  EXPECT_EQ(in_outer->GetAbsoluteRange(), Range(1004, 4));
  EXPECT_EQ(in_outer->GetRelativeRange(), Range(1005, 2));
}

TEST_F(PrefetchOperationTest, AlignToBlocks) {
  auto op = std::make_shared<PrefetchOperation>(105000, 100);
  PrefetchOperation::Range range(105000, 100, 5000, 100, op);
  ASSERT_TRUE(range.AlignToBlocks(4096));
  EXPECT_EQ(range.GetRelativeRange(), Range(4096, 4096));
  EXPECT_EQ(range.GetAbsoluteRange(), Range(104096, 4096));
  EXPECT_EQ(op->GetAbsoluteRange(), Range(104096, 4096));

  // Already aligned: nothing moves.
  ASSERT_TRUE(range.AlignToBlocks(4096));
  EXPECT_EQ(range.GetRelativeRange(), Range(4096, 4096));

  PrefetchOperation::Range out_of_step(105000, 100, 5000, 50, op);
  EXPECT_FALSE(out_of_step.AlignToBlocks(4096));
  EXPECT_EQ(out_of_step.GetRelativeRange(), Range(5000, 50));

  // Widening must not reach before the start of the file.
  PrefetchOperation::Range near_start(100, 10, 5000, 10, op);
  EXPECT_FALSE(near_start.AlignToBlocks(4096));
  EXPECT_EQ(near_start.GetAbsoluteRange(), Range(100, 10));
}

TEST_F(PrefetchOperationTest, AbsoluteRangeOnlyWidens) {
  auto op = std::make_shared<PrefetchOperation>(100, 50);
  op->MaybeUpdateAbsoluteRange(120, 10);
  EXPECT_EQ(op->GetAbsoluteRange(), Range(100, 50));
  op->MaybeUpdateAbsoluteRange(140, 100);
  EXPECT_EQ(op->GetAbsoluteRange(), Range(100, 140));
  op->MaybeUpdateAbsoluteRange(0, 1);
  EXPECT_EQ(op->GetAbsoluteRange(), Range(0, 240));
  EXPECT_DEATH(op->MaybeUpdateAbsoluteRange(-1, 1), "range.Begin\\(\\) >= 0");
}

TEST_F(PrefetchOperationTest, LatencyAndTextsUnderAFakeClock) {
  FakeClock::Install();
  FakeClock::SetNowMillis(1);
  auto op = std::make_shared<PrefetchOperation>(0, 8192);
  PrefetchOperation::Range a = op->CreateRange();
  PrefetchOperation::Range b = op->CreateRange();
  PrefetchOperation::Range c = op->CreateRange();
  PrefetchOperation::Range d = op->CreateRange();
  a.MarkSent();
  b.MarkSent();
  c.MarkSent();
  FakeClock::SetNowMillis(4);
  a.MarkDone();  // 3 ms
  FakeClock::SetNowMillis(6);
  b.MarkDone();             // 5 ms, then evicted: still counted
  c.MarkFailed("timeout");  // failed: not counted
  d.MarkDone();             // never sent: ended - 0, counted
  b = PrefetchOperation::Range();
  EXPECT_EQ(op->GetAverageLatency(), (3000000 + 5000000 + 6000000) / 3);

  EXPECT_EQ(Text(a),
            "PrefetchRange{id=0, absolute=Range{0,8192}, "
            "relative=Range{0,8192}}");
  EXPECT_EQ(Text(*op),
            "PrefetchOperation{absolute_range=Range{0,8192}, "
            "issued_operations=4, operations=[\n"
            "\tPrefetchOperation::SubOperation{state=done, error=, "
            "started=1000000, sent=1000000, ended=4000000},\n"
            "\tPrefetchOperation::SubOperation{state=evicted, error=, "
            "started=1000000, sent=1000000, ended=6000000},\n"
            "\tPrefetchOperation::SubOperation{state=failed, error=timeout, "
            "started=1000000, sent=1000000, ended=6000000},\n"
            "\tPrefetchOperation::SubOperation{state=done, error=, "
            "started=1000000, sent=0, ended=6000000}]}");
  FakeClock::Shutdown();
  EXPECT_STREQ(PrefetchOperation::StateName(static_cast<State>(9)), "unknown");
}

// Handles of one operation marked and dropped on several threads while the
// owner polls the operation and the last owner lets it go.
TEST(PrefetchOperationConcurrencyTest, ConcurrentMarksAndDrops) {
  constexpr int kThreads = 4;
  constexpr int kPieces = 200;
  auto op = std::make_shared<PrefetchOperation>(0, int64_t{kPieces} * 4096);
  std::vector<PrefetchOperation::Range> pieces[kThreads];
  PrefetchOperation::Range whole = op->CreateRange();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPieces; ++i) {
      Expected<PrefetchOperation::Range> piece =
          whole.CreateSubRange(int64_t{i} * 4096, 4096);
      ASSERT_TRUE(piece.has_value());
      pieces[t].push_back(std::move(*piece));
    }
  }
  whole = PrefetchOperation::Range();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&pieces, t] {
      for (PrefetchOperation::Range& piece : pieces[t]) {
        piece.MarkQueued();
        piece.MarkSent();
        if (piece.id() % 7 == 0) {
          piece.MarkFailed("injected");
        } else {
          piece.MarkDone();
        }
      }
      pieces[t].clear();
    });
  }
  std::weak_ptr<PrefetchOperation> weak = op;
  for (int i = 0; i < 50; ++i) {
    (void)op->IsFinished();
    (void)Text(*op);
  }
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(op->IsFinished());
  EXPECT_FALSE(op->IsSuccessful());
  EXPECT_EQ(op->issued_operations(), 1 + kThreads * kPieces);
  op.reset();
  EXPECT_TRUE(weak.expired());
}

// The last owner lets the operation go while other threads still mark and
// drop its handles: each step either reaches the live operation or does
// nothing.
TEST(PrefetchOperationConcurrencyTest, ConcurrentDropOfTheOperation) {
  auto op = std::make_shared<PrefetchOperation>(0, 4096);
  std::vector<PrefetchOperation::Range> pieces[2];
  for (auto& list : pieces) {
    for (int i = 0; i < 500; ++i) list.push_back(op->CreateRange());
  }
  std::vector<std::thread> threads;
  for (auto& list : pieces) {
    threads.emplace_back([&list] {
      for (PrefetchOperation::Range& piece : list) {
        piece.MarkSent();
        piece.MarkDone();
        piece = PrefetchOperation::Range();
      }
    });
  }
  std::weak_ptr<PrefetchOperation> weak = op;
  op.reset();
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace varnelo
