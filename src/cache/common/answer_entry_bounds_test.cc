// Copyright the libvarnelo authors.

#include "cache/common/answer_entry_bounds.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "net/buffer_pool.h"

namespace varnelo {
namespace answer_entry_bounds_test {
namespace {

using ::testing::HasSubstr;

// A FileStorageDescriptor's layout: segments of stripes, at most 3
// segments and 2 stripes in each, 4 stripes in all.
const std::vector<AnswerFieldLevel> kLayoutPath = {
    {.field = pbrpc::FileStorageDescriptor::kFileLayoutFieldNumber},
    {.field = pbrpc::FileLayout::kSegmentFieldNumber,
     .repeated = true,
     .max_per_entry = 3,
     .max_total = 3,
     .name = "segments"},
    {.field = pbrpc::Segment::kStripeFieldNumber,
     .repeated = true,
     .max_per_entry = 2,
     .max_total = 4,
     .name = "stripes"},
};

class AnswerEntryBoundsTest : public ::testing::Test {
 protected:
  // A heap block of exactly the bytes, so that a read past them is an
  // ASan report.
  BufferView ToView(const std::string& bytes) {
    BufferView view =
        GetBufferPool()->AllocateView(static_cast<int64_t>(bytes.size()));
    view.CopyIn(Range{0, static_cast<int64_t>(bytes.size())}, bytes.data());
    return view;
  }
  bool Within(const std::string& bytes, std::string* reason) {
    return AnswerEntriesWithinBounds(ToView(bytes), kLayoutPath, reason);
  }

  ScopedGlobalBufferPool pool_;
};

// Segments with the given stripe counts; each stripe names a device.
pbrpc::FileStorageDescriptor Descriptor(const std::vector<int>& stripes) {
  pbrpc::FileStorageDescriptor descriptor;
  descriptor.mutable_on_disk_format()->set_object_size_bytes(4096);
  pbrpc::FileLayout* layout = descriptor.mutable_file_layout();
  layout->set_version(7);
  for (int count : stripes) {
    pbrpc::Segment* segment = layout->add_segment();
    segment->set_start_offset(1 << 20);
    for (int i = 0; i < count; ++i) segment->add_stripe()->add_device_id(i + 1);
  }
  return descriptor;
}

TEST_F(AnswerEntryBoundsTest, CountsPerEntryAndOverTheWholeAnswer) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* refusal;  // null: within the bounds
  };
  const std::string two_and_one = Descriptor({2, 1}).SerializeAsString();
  const std::string two_empty = Descriptor({0, 0}).SerializeAsString();
  const Case cases[] = {
      {"empty", "", nullptr},
      {"at every bound", Descriptor({2, 2, 0}).SerializeAsString(), nullptr},
      {"three stripes in one segment", Descriptor({3}).SerializeAsString(),
       "more than 2 stripes in one entry"},
      {"five stripes in all", Descriptor({2, 2, 1}).SerializeAsString(),
       "more than 4 stripes"},
      {"four segments", Descriptor({0, 0, 0, 0}).SerializeAsString(),
       "more than 3 segments"},
      // The parser merges a repeated singular field: its entries add up.
      {"layout given twice", two_empty + two_empty, "more than 3 segments"},
      {"stripes of a layout given twice", two_and_one + two_and_one,
       "more than 4 stripes"},
      {"truncated", two_and_one.substr(0, two_and_one.size() - 1), "malformed"},
      {"a length past the end", two_and_one + std::string("\x1a\x7f", 2),
       "malformed"},
      {"a zero tag inside", std::string("\x1a\x02\x00\x00", 4), "malformed"},
  };
  for (const Case& c : cases) {
    std::string reason;
    const bool within = Within(c.bytes, &reason);
    EXPECT_EQ(within, c.refusal == nullptr) << c.what << ": " << reason;
    if (c.refusal != nullptr) {
      EXPECT_THAT(reason, HasSubstr(c.refusal)) << c.what;
    }
  }
}

// A list of layouts, each bounded apart: at most 2 entries, and in each
// layout at most 3 segments, 2 stripes in a segment and 4 in the layout.
TEST_F(AnswerEntryBoundsTest, EntriesBoundedApartHoldTheirOwnTotals) {
  const std::vector<AnswerFieldLevel> path = {
      {.field = pbrpc::RenewMultipleCredentialsResponse::
           kRenewedCredentialsFieldNumber,
       .repeated = true,
       .max_per_entry = 2,
       .max_total = 2,
       .name = "entries",
       .apart = true},
      {.field = pbrpc::RenewedCredentials::kFileLayoutFieldNumber},
      kLayoutPath[1],
      kLayoutPath[2],
  };
  // Entries with the given layouts (stripe counts per segment).
  auto answer = [](const std::vector<std::vector<int>>& layouts) {
    pbrpc::RenewMultipleCredentialsResponse response;
    for (const std::vector<int>& stripes : layouts) {
      pbrpc::RenewedCredentials* entry = response.add_renewed_credentials();
      entry->set_file_id("v:1");
      *entry->mutable_file_layout() = Descriptor(stripes).file_layout();
    }
    return response.SerializeAsString();
  };
  struct Case {
    const char* what;
    std::string bytes;
    const char* refusal;  // null: within the bounds
  };
  const Case cases[] = {
      {"two layouts at every bound", answer({{2, 2, 0}, {2, 2, 0}}), nullptr},
      {"five stripes in the second layout", answer({{2, 2}, {2, 2, 1}}),
       "more than 4 stripes"},
      {"three stripes in a segment of the second layout", answer({{1}, {3}}),
       "more than 2 stripes in one entry"},
      {"four segments in the first layout", answer({{0, 0, 0, 0}}),
       "more than 3 segments"},
      {"three entries", answer({{}, {}, {}}), "more than 2 entries"},
      // The parser merges a layout given twice in one entry.
      {"one entry's layout given twice",
       [] {
         pbrpc::RenewedCredentials entry;
         *entry.mutable_file_layout() = Descriptor({2, 1}).file_layout();
         const std::string twice =
             entry.SerializeAsString() + entry.SerializeAsString();
         // One entry of those bytes (under 128: a length of one byte).
         return std::string(1, '\x0a') + static_cast<char>(twice.size()) +
                twice;
       }(),
       "more than 4 stripes"},
  };
  for (const Case& c : cases) {
    std::string reason;
    const bool within =
        AnswerEntriesWithinBounds(ToView(c.bytes), path, &reason);
    EXPECT_EQ(within, c.refusal == nullptr) << c.what << ": " << reason;
    if (c.refusal != nullptr) {
      EXPECT_THAT(reason, HasSubstr(c.refusal)) << c.what;
    }
  }
}

TEST_F(AnswerEntryBoundsTest, HostileBytesNeverReadPastTheAnswer) {
  const std::string valid = Descriptor({2, 1, 1}).SerializeAsString();
  std::mt19937 random(66);
  for (int round = 0; round < 20000; ++round) {
    std::string bytes = valid;
    for (int flips = 0; flips < 3; ++flips) {
      bytes[random() % bytes.size()] = static_cast<char>(random());
    }
    bytes.resize(random() % (bytes.size() + 1));
    std::string reason;
    if (Within(bytes, &reason)) {
      // What passes also parses within the bounds, or not at all.
      pbrpc::FileStorageDescriptor parsed;
      if (parsed.ParseFromString(bytes)) {
        EXPECT_LE(parsed.file_layout().segment_size(), 3) << round;
        int stripes = 0;
        for (const pbrpc::Segment& segment : parsed.file_layout().segment()) {
          EXPECT_LE(segment.stripe_size(), 2) << round;
          stripes += segment.stripe_size();
        }
        EXPECT_LE(stripes, 4) << round;
      }
    }
  }
}

}  // namespace
}  // namespace answer_entry_bounds_test
}  // namespace varnelo
