// Copyright the libvarnelo authors.

#include "cache/common/read_answer_bound.h"

#include <cstdint>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "data/STORAGESERVICE.pb.h"
#include "net/buffer_pool.h"

namespace varnelo {
namespace {

class ReadAnswerBoundTest : public ::testing::Test {
 protected:
  BufferView ToView(const std::string& bytes) {
    BufferView view =
        GetBufferPool()->AllocateView(static_cast<int64_t>(bytes.size()));
    view.CopyIn(Range{0, static_cast<int64_t>(bytes.size())}, bytes.data());
    return view;
  }

  ScopedGlobalBufferPool pool_;
};

osd::StorageServiceResponse ReadAnswer(int blocks) {
  osd::StorageServiceResponse response;
  response.mutable_file_size_update()->set_size_in_bytes(1 << 20);
  for (int i = 0; i < blocks; ++i) {
    osd::BlockMetadata* md =
        response.mutable_read_response()->add_block_metadata();
    md->set_block_number(i);
    md->set_crc(-7);
  }
  return response;
}

osd::StorageServiceResponse InconsistentReadAnswer(int blocks) {
  osd::StorageServiceResponse response;
  osd::InconsistentReadResponse* answer =
      response.mutable_inconsistent_read_response();
  answer->set_object_version(3);
  answer->set_device_id(2);
  for (int i = 0; i < blocks; ++i)
    answer->add_block_metadata()->set_block_number(i);
  return response;
}

TEST(BlocksCoveredTest, CountsEveryBlockTheRangeTouches) {
  constexpr int32_t kBlock = 4096;
  EXPECT_EQ(0, BlocksCovered(0, 0, kBlock));
  EXPECT_EQ(0, BlocksCovered(5000, 0, kBlock));
  EXPECT_EQ(1, BlocksCovered(0, 1, kBlock));
  EXPECT_EQ(1, BlocksCovered(0, kBlock, kBlock));
  EXPECT_EQ(2, BlocksCovered(kBlock - 1, 2, kBlock));
  EXPECT_EQ(64, BlocksCovered(0, 64 * kBlock, kBlock));
  EXPECT_EQ(65, BlocksCovered(100, 64 * kBlock, kBlock));
  EXPECT_EQ(1, BlocksCovered(3 * kBlock + 10, 20, kBlock));
}

// Counted on the bytes as a parser would merge them: both answers' lists,
// and every occurrence of an answer's field, add up; other fields, and
// entries of another wire type, are skipped.
TEST_F(ReadAnswerBoundTest, CountsTheEntriesAParseWouldMake) {
  const std::string three = ReadAnswer(3).SerializeAsString();
  // The read answer's field once more, with two empty entries.
  const std::string two_more = std::string("\x52\x04\x0a\x00\x0a\x00", 6);
  // Entry field 1 as a number: no entry.
  const std::string number_entry = std::string("\x52\x02\x08\x05", 4);
  struct Case {
    const char* name;
    std::string bytes;
    int64_t max_blocks;
    bool within;
  };
  const Case cases[] = {
      {"empty message", "", 0, true},
      {"no read answer", osd::StorageServiceResponse().SerializeAsString(), 0,
       true},
      {"as many as asked", three, 3, true},
      {"fewer than asked", three, 64, true},
      {"one more than asked", three, 2, false},
      {"none asked", three, 0, false},
      {"fields merged", three + two_more, 5, true},
      {"fields merged past the bound", three + two_more, 4, false},
      {"entry of another wire type", three + number_entry, 3, true},
      {"inconsistent read answer",
       InconsistentReadAnswer(4).SerializeAsString(), 4, true},
      {"inconsistent read answer past the bound",
       InconsistentReadAnswer(4).SerializeAsString(), 3, false},
      {"version only", InconsistentReadAnswer(0).SerializeAsString(), 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    osd::StorageServiceResponse parsed;
    ASSERT_TRUE(parsed.ParseFromString(c.bytes));
    const int64_t parsed_entries =
        parsed.read_response().block_metadata_size() +
        parsed.inconsistent_read_response().block_metadata_size();
    ASSERT_EQ(c.within, parsed_entries <= c.max_blocks);
    std::string reason;
    EXPECT_EQ(c.within,
              ReadAnswerWithinBound(ToView(c.bytes), c.max_blocks, &reason))
        << reason;
    if (!c.within) {
      EXPECT_EQ("Read answer lists more than the " +
                    std::to_string(c.max_blocks) + " blocks read",
                reason);
    }
  }
}

// Bytes a peer made up: whatever does not parse is refused, and no length
// in them makes the count read outside the answer.
TEST_F(ReadAnswerBoundTest, MalformedAnswersAreRefused) {
  const std::string three = ReadAnswer(3).SerializeAsString();
  const std::string cases[] = {
      // The answer's length runs past the end.
      std::string("\x52\x7f\x0a\x00", 4),
      // An entry's length runs past the answer's end.
      std::string("\x52\x02\x0a\x05", 4),
      // A length that is no varint.
      std::string("\x52\xff\xff\xff\xff\xff\xff", 7),
      // Tag 0 inside the answer, and at the top.
      std::string("\x52\x02\x00\x00", 4),
      three + std::string("\x00", 1),
      // The message cut in the middle of an entry.
      three.substr(0, three.size() - 1),
      // An end-group tag that opened no group.
      std::string("\x0c", 1),
  };
  for (const std::string& bytes : cases) {
    std::string reason;
    EXPECT_FALSE(ReadAnswerWithinBound(ToView(bytes), 64, &reason))
        << testing::PrintToString(bytes);
    EXPECT_NE(std::string::npos, reason.find("malformed")) << reason;
  }
}

// Answers cut and with bytes flipped, seeded: whatever the bytes, an
// answer the check lets through parses into no more entries than the
// bound, and one that parses within the bound is let through.
TEST_F(ReadAnswerBoundTest, AgreesWithTheParserOnMutatedAnswers) {
  constexpr int64_t kMaxBlocks = 4;
  const std::string answers[] = {ReadAnswer(4).SerializeAsString(),
                                 InconsistentReadAnswer(3).SerializeAsString()};
  std::mt19937 random(50);
  int let_through = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string bytes = answers[round % 2];
    const int flips = 1 + static_cast<int>(random() % 3);
    for (int i = 0; i < flips; ++i) {
      bytes[random() % bytes.size()] = static_cast<char>(random());
    }
    if (random() % 4 == 0) bytes.resize(random() % bytes.size());
    std::string reason;
    const bool within =
        ReadAnswerWithinBound(ToView(bytes), kMaxBlocks, &reason);
    osd::StorageServiceResponse parsed;
    const bool parses = parsed.ParsePartialFromString(bytes);
    const int64_t entries =
        parsed.read_response().block_metadata_size() +
        parsed.inconsistent_read_response().block_metadata_size();
    if (within) {
      ++let_through;
      EXPECT_TRUE(!parses || entries <= kMaxBlocks)
          << entries << " entries in " << testing::PrintToString(bytes);
    } else if (parses && entries <= kMaxBlocks) {
      ADD_FAILURE() << "refused (" << reason << ") an answer of " << entries
                    << " entries: " << testing::PrintToString(bytes);
    }
  }
  EXPECT_LT(0, let_through);
}

}  // namespace
}  // namespace varnelo
