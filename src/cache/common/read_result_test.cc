// Copyright the libvarnelo authors.

#include "cache/common/read_result.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/buffer_pool.h"
#include "net/memory_bandwidth_monitor.h"

namespace varnelo {
namespace {

// A buffer whose stored bytes are the data with every byte plus one, so a
// test sees whether a reader copied it out through the operations (which
// undo that) or took its memory as it is.
class ShiftedOperations : public MemoryCopyBufferOperations {
 public:
  void CopyOut(void* destination, const char* memory, int64_t offset,
               int64_t length) override {
    auto* out = static_cast<char*>(destination);
    for (int64_t i = 0; i < length; ++i) out[i] = memory[offset + i] - 1;
  }
  bool IsPlainCopy() const override { return false; }
};

class ReadResultTest : public ::testing::Test {
 protected:
  // The pool's maintenance timer runs threads: forking death tests must
  // re-execute the binary.
  ReadResultTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  BufferView Piece(int64_t size, char fill) {
    BufferView view = GetBufferPool()->AllocateView(size);
    std::memset(view.memory(), fill, size);
    return view;
  }

  BufferView ShiftedPiece(const std::string& data) {
    BufferView view = GetBufferPool()->AllocateViewWithOperations(
        data.size(), std::make_unique<ShiftedOperations>());
    for (size_t i = 0; i < data.size(); ++i) view.memory()[i] = data[i] + 1;
    return view;
  }

  // The collector's bytes as ToIovecs presents them.
  static std::string Flatten(const ReadResultCollector& collector) {
    std::string out;
    for (const iovec& entry : collector.ToIovecs(-1)) {
      out.append(static_cast<const char*>(entry.iov_base), entry.iov_len);
    }
    return out;
  }

  static std::vector<size_t> Lengths(const std::vector<iovec>& entries) {
    std::vector<size_t> lengths;
    for (const iovec& entry : entries) lengths.push_back(entry.iov_len);
    return lengths;
  }

  ScopedGlobalBufferPool pool_;
};

TEST_F(ReadResultTest, EmptyCollectorConvertsToNothing) {
  ReadResultCollector collecting(0, nullptr);
  EXPECT_TRUE(collecting.ToIovecs(100).empty());
  char memory[1];
  ReadResultCollector backed(0, memory);
  EXPECT_TRUE(backed.ToIovecs(100).empty());
}

TEST_F(ReadResultTest, EmptyDeliveriesChangeAndCountNothing) {
  ReadResultCollector collector(8, nullptr);
  const int64_t written = MemoryBandwidthMonitor::Get()->written_bytes();
  collector.Add(3, BufferView());
  collector.AddRangeOfByte(3, 0, 'x');
  collector.root_view()->AddZeroRange(8, 0);
  EXPECT_EQ(MemoryBandwidthMonitor::Get()->written_bytes(), written);
  EXPECT_DEATH(collector.ToIovecs(-1),
               "No list items in ReadResultCollector of size greater than 0");
}

TEST_F(ReadResultTest, BufferBackedDeliversInPlaceWithoutCopies) {
  std::string target(16, '.');
  ReadResultCollector collector(16, target.data());
  ReadResultView* view = collector.GetView();

  BufferView range = view->AllocateOrGetRange(4, 4);
  EXPECT_EQ(range.memory(), target.data() + 4);
  range.CopyIn(Range(0, 4), "abcd");
  view->Add(4, range);  // already in place: nothing more to do
  EXPECT_EQ(target, "....abcd........");

  view->Add(10, Piece(3, 'z'));
  view->AddZeroRange(0, 2);
  EXPECT_EQ(target, std::string("\0\0..abcd..zzz...", 16));

  // The whole buffer as one entry; the limit does not apply to it.
  std::vector<iovec> entries = collector.ToIovecs(5);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].iov_base, target.data());
  EXPECT_EQ(entries[0].iov_len, 16u);
}

// kUpToResult: the caller's memory gets the data at once and the fills at
// Finish, below the returned length only; every byte past it keeps the
// caller's guard '.'.
TEST_F(ReadResultTest, KeptFillsLandOnlyBelowTheReturnedLength) {
  constexpr int64_t kSize = 16;
  struct Case {
    const char* what;
    std::function<void(ReadResultView*)> deliver;
    int64_t returned;
    std::string before_finish;
    std::string after_finish;
  };
  const std::string nul(1, '\0');
  const Case cases[] = {
      {"the end of the file",
       [this](ReadResultView* view) {
         view->Add(0, Piece(5, 'd'));
         view->AddZeroRange(5, kSize - 5);
       },
       5, "ddddd...........", "ddddd..........."},
      {"a hole inside the file",
       [this](ReadResultView* view) {
         view->AddZeroRange(0, 4);
         view->Add(4, Piece(3, 'd'));
         view->AddZeroRange(7, kSize - 7);
       },
       7, "....ddd.........", nul + nul + nul + nul + "ddd........."},
      {"data delivered over an older fill stays",
       [this](ReadResultView* view) {
         view->AddZeroRange(0, kSize);
         view->Add(2, Piece(3, 'd'));
       },
       8, "..ddd...........", nul + nul + "ddd" + nul + nul + nul + "........"},
      {"a fill over older data wins",
       [this](ReadResultView* view) {
         view->Add(0, Piece(6, 'd'));
         view->AddRangeOfByte(2, 2, 'f');
       },
       6, "dddddd..........", "ddffdd.........."},
      {"a newer fill over an older one",
       [](ReadResultView* view) {
         view->AddRangeOfByte(0, 6, 'f');
         view->AddRangeOfByte(3, 6, 'g');
       },
       8, "................", "fffggggg........"},
      {"data received in place",
       [](ReadResultView* view) {
         view->AddZeroRange(0, kSize);
         BufferView range = view->AllocateOrGetRange(1, 2);
         range.CopyIn(Range(0, 2), "ab");
         view->Add(1, range);
       },
       4, ".ab.............", nul + "ab" + nul + "............"},
      {"a result past the size writes all",
       [](ReadResultView* view) { view->AddRangeOfByte(0, kSize, 'f'); },
       kSize + 10, "................", std::string(kSize, 'f')},
      {"a failed read writes no fill",
       [this](ReadResultView* view) {
         view->Add(0, Piece(2, 'd'));
         view->AddZeroRange(2, kSize - 2);
       },
       -5, "dd..............", "dd.............."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string target(kSize, '.');
    ReadResultCollector collector(kSize, target.data(),
                                  ReadResultCollector::FillMode::kUpToResult);
    c.deliver(collector.root_view());
    EXPECT_EQ(target, c.before_finish);
    collector.Finish(c.returned);
    EXPECT_EQ(target, c.after_finish);
  }

  // Piece-collecting collectors keep their fills as pieces in either mode.
  ReadResultCollector collecting(4, nullptr,
                                 ReadResultCollector::FillMode::kUpToResult);
  collecting.AddRangeOfByte(0, 4, 'f');
  collecting.Finish(0);
  EXPECT_EQ(Flatten(collecting), "ffff");
}

// Readers on many threads keep fills and deliver data over them at once,
// as the stripes of a read do; Finish after the join writes each fill
// where no newer data lies, and nothing past the result.
TEST_F(ReadResultTest, KeptFillsFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int64_t kPieceSize = 512;
  constexpr int64_t kSize = kThreads * kPieceSize;
  constexpr int64_t kReturned = kSize - kPieceSize / 2;
  std::string target(kSize, '.');
  ReadResultCollector collector(kSize, target.data(),
                                ReadResultCollector::FillMode::kUpToResult);
  std::vector<std::thread> readers;
  for (int t = 0; t < kThreads; ++t) {
    readers.emplace_back([&collector, t, this] {
      ReadResultView view(collector.root_view(), t * kPieceSize, kPieceSize);
      view.AddZeroRange(0, kPieceSize);
      for (int64_t at = 0; at < kPieceSize / 2; at += 64) {
        view.Add(at, Piece(64, static_cast<char>('a' + t)));
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  collector.Finish(kReturned);
  std::string expected;
  for (int t = 0; t < kThreads; ++t) {
    expected += std::string(kPieceSize / 2, static_cast<char>('a' + t));
    expected += std::string(kPieceSize / 2, '\0');
  }
  expected.replace(kReturned, kSize - kReturned, kSize - kReturned, '.');
  EXPECT_EQ(target, expected);
}

// The fills of a huge read past a few returned bytes cost nothing: the
// memory past the first page cannot be touched without a fault.
TEST_F(ReadResultTest, KeptFillsOfAHugeRangeTouchNothingPastTheResult) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  for (const int64_t size : {int64_t{256} << 20, int64_t{0x7ffff000}}) {
    SCOPED_TRACE(size);
    void* mapping = ::mmap(nullptr, static_cast<size_t>(size), PROT_NONE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    char* target = static_cast<char*>(mapping);
    ASSERT_EQ(0, ::mprotect(target, page, PROT_READ | PROT_WRITE));
    std::memset(target, '.', page);
    const uint64_t written = MemoryBandwidthMonitor::Get()->written_bytes();
    {
      ReadResultCollector collector(size, target,
                                    ReadResultCollector::FillMode::kUpToResult);
      collector.root_view()->AddZeroRange(0, 2);
      collector.Add(2, Piece(3, 'd'));
      collector.root_view()->AddZeroRange(5, size - 5);
      collector.Finish(5);
    }
    EXPECT_EQ(std::string(target, 8), std::string("\0\0ddd...", 8));
    EXPECT_EQ(std::string(page - 5, '.'), std::string(target + 5, page - 5));
    EXPECT_LT(MemoryBandwidthMonitor::Get()->written_bytes() - written, page);
    ASSERT_EQ(0, ::munmap(mapping, static_cast<size_t>(size)));
  }
}

TEST_F(ReadResultTest, BufferBackedPieceOverlappingTheTargetIsFatal) {
  std::string target(16, '.');
  ReadResultCollector collector(16, target.data());
  BufferView misplaced = GetBufferPool()->ForceWrap(target.data() + 2, 4);
  EXPECT_DEATH(collector.Add(4, misplaced),
               "Buffer to add overlaps with target");
}

TEST_F(ReadResultTest, PiecesThroughNonPlainOperationsArriveAsData) {
  // Piece-collecting: the piece is copied out into a plain buffer.
  ReadResultCollector collecting(5, nullptr);
  BufferView shifted = ShiftedPiece("hello");
  collecting.root_view()->Add(0, shifted);
  std::vector<iovec> entries = collecting.ToIovecs(-1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].iov_base, shifted.memory());
  EXPECT_EQ(Flatten(collecting), "hello");

  // Buffer-backed: copied out into place.
  std::string target(5, '.');
  ReadResultCollector backed(5, target.data());
  backed.root_view()->Add(0, shifted);
  EXPECT_EQ(target, "hello");
}

TEST_F(ReadResultTest, PlainPiecesAreSharedNotCopied) {
  ReadResultCollector collector(4, nullptr);
  BufferView piece = Piece(4, 'p');
  collector.root_view()->Add(0, piece);
  std::vector<iovec> entries = collector.ToIovecs(-1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].iov_base, piece.memory());
}

// Which piece wins where pieces overlap: the one added last.
TEST_F(ReadResultTest, ConversionShapes) {
  struct Piece_ {
    int64_t offset;
    int64_t size;
    char fill;
  };
  struct Case {
    const char* name;
    int64_t size;
    std::vector<Piece_> pieces;  // in the order they are added
    std::string expected;
    std::vector<size_t> lengths;
  };
  const Case kCases[] = {
      {"tiled ascending",
       12,
       {{0, 4, 'a'}, {4, 4, 'b'}, {8, 4, 'c'}},
       "aaaabbbbcccc",
       {4, 4, 4}},
      {"tiled descending",
       12,
       {{8, 4, 'c'}, {4, 4, 'b'}, {0, 4, 'a'}},
       "aaaabbbbcccc",
       {4, 4, 4}},
      {"newer inside older",
       10,
       {{0, 10, 'a'}, {2, 3, 'b'}},
       "aabbbaaaaa",
       {2, 3, 5}},
      {"newer over older", 10, {{2, 3, 'b'}, {0, 10, 'a'}}, "aaaaaaaaaa", {10}},
      {"staircase",
       10,
       {{0, 6, 'a'}, {3, 5, 'b'}, {6, 4, 'c'}},
       "aaabbbcccc",
       {3, 3, 4}},
      {"older resumes after newer",
       10,
       {{0, 10, 'a'}, {2, 2, 'b'}, {6, 2, 'c'}},
       "aabbaaccaa",
       {2, 2, 2, 2, 2}},
      // Pieces with equal starts sort in any order, so an empty entry may
      // come first: only the bytes are fixed.
      {"same start, newer shorter",
       8,
       {{0, 8, 'a'}, {0, 3, 'b'}},
       "bbbaaaaa",
       {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ReadResultCollector collector(c.size, nullptr);
    for (const Piece_& p : c.pieces) {
      collector.root_view()->Add(p.offset, Piece(p.size, p.fill));
    }
    EXPECT_EQ(Flatten(collector), c.expected);
    if (!c.lengths.empty()) {
      EXPECT_EQ(Lengths(collector.ToIovecs(-1)), c.lengths);
    }
  }
}

// The sweep against the plain rule, byte by byte, over random shapes.
TEST_F(ReadResultTest, SweepAgreesWithNewestPieceWinsModel) {
  std::mt19937 random(20261214);
  for (int round = 0; round < 300; ++round) {
    const int64_t size = 1 + random() % 64;
    ReadResultCollector collector(size, nullptr);
    std::string model(size, '\0');
    std::vector<bool> covered(size, false);
    const int pieces = 1 + random() % 8;
    char fill = 'A';
    for (int i = 0; i < pieces; ++i, ++fill) {
      const int64_t begin = random() % size;
      const int64_t length = 1 + random() % (size - begin);
      collector.Add(begin, Piece(length, fill));
      for (int64_t b = begin; b < begin + length; ++b) {
        model[b] = fill;
        covered[b] = true;
      }
    }
    // Cover whatever is left, oldest-first order does not matter for it.
    for (int64_t b = 0; b < size; ++b) {
      if (!covered[b]) {
        collector.Add(b, Piece(1, 'z'));
        model[b] = 'z';
      }
    }
    ASSERT_EQ(Flatten(collector), model) << "round " << round;
  }
}

TEST_F(ReadResultTest, UncoveredBytesAreFatalAtConversion) {
  auto convert = [this](int64_t size,
                        std::vector<std::pair<int64_t, int64_t>> pieces) {
    ReadResultCollector collector(size, nullptr);
    for (auto [offset, length] : pieces) {
      collector.Add(offset, Piece(length, 'x'));
    }
    collector.ToIovecs(-1);
  };
  EXPECT_DEATH(convert(10, {{1, 9}}),
               "Uninitialized output range at beginning of collector");
  EXPECT_DEATH(
      convert(10, {{0, 3}, {5, 5}}),
      "Uninitialized output range between initialized data: \\(3, 5\\)");
  EXPECT_DEATH(convert(10, {{0, 3}, {3, 4}}),
               "Uninitialized output range at end of collector: \\(7, 10\\)");
  EXPECT_DEATH(convert(10, {{3, 4}, {0, 3}}),
               "Uninitialized output range at end of collector");
}

TEST_F(ReadResultTest, LimitCutsTheEntriesInOrder) {
  ReadResultCollector collector(12, nullptr);
  for (int64_t offset : {0, 4, 8}) collector.Add(offset, Piece(4, 'x'));
  EXPECT_EQ(Lengths(collector.ToIovecs(5)), (std::vector<size_t>{4, 1, 0}));
  EXPECT_EQ(Lengths(collector.ToIovecs(0)), (std::vector<size_t>{0, 0, 0}));
  EXPECT_EQ(Lengths(collector.ToIovecs(-1)), (std::vector<size_t>{4, 4, 4}));
}

TEST_F(ReadResultTest, SubViewsAddTheirOffsets) {
  ReadResultCollector collector(200, nullptr);
  ReadResultView outer(collector.root_view(), 50, 150);
  ReadResultView inner(&outer, 100, 10);
  EXPECT_EQ(inner.offset(), 150);
  inner.Add(0, Piece(10, 'i'));
  collector.Add(0, Piece(150, 'a'));
  collector.Add(160, Piece(40, 'b'));
  const std::string data = Flatten(collector);
  EXPECT_EQ(data.substr(150, 10), std::string(10, 'i'));
}

TEST_F(ReadResultTest, ViewsOutsideTheirWindowAreFatal) {
  ReadResultCollector collector(100, nullptr);
  ReadResultView view(collector.root_view(), 10, 20);
  EXPECT_DEATH(ReadResultView(&view, 15, 10), "offset \\+ size <= other->size");
  EXPECT_DEATH(ReadResultView(&view, -1, 5), "offset >= 0");
  EXPECT_DEATH(ReadResultView(&view, 5, -1), "size >= 0");
  EXPECT_DEATH(view.AddZeroRange(15, 6), "offset \\+ size <= size_");
  EXPECT_DEATH(view.Add(-1, Piece(1, 'x')), "offset >= 0");
  EXPECT_DEATH(ReadResultView(&collector, 90, 11),
               "offset \\+ size <= collector->size");
  EXPECT_DEATH(ReadResultCollector(-1, nullptr), "size >= 0");
}

TEST_F(ReadResultTest, ClearOnASubViewEmptiesTheWholeCollector) {
  ReadResultCollector collector(8, nullptr);
  collector.Add(0, Piece(8, 'a'));
  ReadResultView view(collector.root_view(), 4, 2);
  view.DiscardPieces();
  EXPECT_DEATH(collector.ToIovecs(-1), "No list items");
  collector.Add(0, Piece(8, 'b'));
  EXPECT_EQ(Flatten(collector), "bbbbbbbb");
}

TEST_F(ReadResultTest, MemsetForDebugOnlyTouchesTheCallersBuffer) {
  std::string target(6, '.');
  ReadResultCollector backed(6, target.data());
  backed.root_view()->MemsetRangeForDebugIfBufferBacked(1, 3, '#');
  EXPECT_EQ(target, ".###..");
  ReadResultCollector collecting(6, nullptr);
  collecting.MemsetRangeForDebugIfBufferBacked(0, 6, '#');
  EXPECT_DEATH(collecting.ToIovecs(-1), "No list items");
}

// Many readers deliver into one collector at once, as the stripes of a
// read do; after the join every byte is there and the newest piece wins
// where a later round overwrites an earlier one.
TEST_F(ReadResultTest, ConcurrentDeliveriesFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int64_t kPieceSize = 512;
  constexpr int64_t kSize = kThreads * kPieceSize;

  for (bool buffer_backed : {false, true}) {
    SCOPED_TRACE(buffer_backed ? "buffer-backed" : "piece-collecting");
    std::string target(kSize, '.');
    ReadResultCollector collector(kSize,
                                  buffer_backed ? target.data() : nullptr);
    {
      std::vector<std::thread> first_round;
      for (int t = 0; t < kThreads; ++t) {
        first_round.emplace_back([&collector, t] {
          ReadResultView view(collector.root_view(), t * kPieceSize,
                              kPieceSize);
          // Deliver through AllocateOrGetRange + Add, in small steps.
          for (int64_t at = 0; at < kPieceSize; at += 64) {
            BufferView range = view.AllocateOrGetRange(at, 64);
            std::memset(range.memory(), 'a' + t, 64);
            view.Add(at, range);
          }
        });
      }
      for (std::thread& thread : first_round) thread.join();
    }
    // The second round overwrites the middle of every piece.
    {
      std::vector<std::thread> second_round;
      for (int t = 0; t < kThreads; ++t) {
        second_round.emplace_back([&collector, t, this] {
          collector.Add(t * kPieceSize + 100, Piece(50, 'A' + t));
        });
      }
      for (std::thread& thread : second_round) thread.join();
    }
    std::string expected;
    for (int t = 0; t < kThreads; ++t) {
      std::string piece(kPieceSize, 'a' + t);
      piece.replace(100, 50, std::string(50, 'A' + t));
      expected += piece;
    }
    EXPECT_EQ(Flatten(collector), expected);
  }
}

}  // namespace
}  // namespace varnelo
