// Copyright the libvarnelo authors.

#include <cerrno>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/exceptions.h"
#include "ec/ec_state_holder.h"
#include "ec/ec_state_testing.h"

namespace varnelo {
namespace {

using namespace testing_ec;  // NOLINT: the health letters
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<std::string> Keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

TEST(EcDiagnosticsTest, JsonRenderingKeepsItsKeyOrderAndIndent) {
  auto holder = MakeHolder(Geometry{.k = 2, .m = 1});
  holder->Update(MakeStates({{H, 4, {4, 2}}, {H, 4, {}}, {H, 3, {3}}}));
  const std::string text = holder->Description(true);
  const auto json = nlohmann::ordered_json::parse(text);
  EXPECT_THAT(Keys(json),
              ElementsAre("segment_commit_id", "segment_size", "object_size",
                          "block_size", "data_stripes", "parity_stripes",
                          "stripes", "summary"));
  EXPECT_EQ(json["segment_commit_id"], 4);
  EXPECT_EQ(json["data_stripes"], 2);
  EXPECT_EQ(json["parity_stripes"], 1);
  EXPECT_THAT(Keys(json["stripes"]), ElementsAre("0", "1", "2"));
  EXPECT_THAT(Keys(json["stripes"]["0"]),
              ElementsAre("type", "dirty", "ungracefully_closed",
                          "regenerate_truncate_zero", "stripe_commit_id",
                          "object_commit_ids", "stripe_health"));
  EXPECT_EQ(json["stripes"]["0"]["type"], "DATA");
  EXPECT_EQ(json["stripes"]["2"]["type"], "PARITY");
  EXPECT_EQ(json["stripes"]["0"]["object_commit_ids"],
            nlohmann::ordered_json::array({4, 2}));
  EXPECT_EQ(json["stripes"]["1"]["object_commit_ids"],
            nlohmann::ordered_json::array());
  EXPECT_EQ(json["stripes"]["2"]["stripe_health"], "OUTDATED");
  EXPECT_THAT(Keys(json["summary"]),
              ElementsAre("status", "details", "ec_state"));
  EXPECT_THAT(text, HasSubstr("\n    \"segment_size\": "));
  EXPECT_THAT(text,
              HasSubstr("\n        \"0\": {\n            \"type\": \"DATA\""));

  const auto plain = nlohmann::ordered_json::parse(holder->Description());
  EXPECT_FALSE(plain["stripes"]["0"].contains("object_commit_ids"));
}

TEST(EcDiagnosticsTest, StatusOfTheSegmentForTheUser) {
  struct Case {
    std::vector<StateSpec> states;
    std::string status;
    std::string details_start;
  };
  const StateSpec h{H, 5, {5}};
  const StateSpec u{U, std::nullopt, {}};
  const StateSpec dirty{H, 5, {5}, true};
  const StateSpec lost{L, std::nullopt, {}};
  const std::vector<Case> cases = {
      {{h, h, h, h, h, h}, "OK", ""},
      {{h, h, h, h, h, u},
       "OK",
       "File is accessible, but some devices are unavailable. 5 healthy "
       "stripes, 1 stripes "
       "on unavailable devices"},
      {{dirty, h, h, h, h, h}, "DEGRADED", "File has not been committed "},
      {{h, h, h, h, u, u},
       "DEGRADED",
       "File can be read, but cannot be written "},
      {{h, h, h, h, h, lost},
       "DEGRADED",
       "File is accessible, but its redundancy is reduced."},
      {{h, h, h, lost, lost, lost},
       "ERROR",
       "File is permanently unreadable and should be deleted."},
      {{h, h, h, u, u, u},
       "UNAVAILABLE",
       "File is currently inaccessible due to unavailable devices. 3 healthy "
       "stripes, 3 "
       "stripes on unavailable devices"},
  };
  for (const Case& c : cases) {
    auto holder = MakeHolder(Geometry{});
    holder->Update(MakeStates(c.states));
    const nlohmann::ordered_json status = holder->GetEcStatus();
    SCOPED_TRACE(status.dump());
    EXPECT_THAT(Keys(status), ElementsAre("status", "details", "ec_state"));
    EXPECT_EQ(status["status"], c.status);
    EXPECT_THAT(status["details"].get<std::string>(),
                StartsWith(c.details_start));
    if (c.details_start.empty()) {
      EXPECT_EQ(status["details"], "");
    }
    EXPECT_EQ(status["ec_state"], holder->ShortDescription());
  }
  auto holder = MakeHolder(Geometry{});
  holder->Update(MakeStates({h, h, h, lost, lost, lost}));
  EXPECT_THAT(holder->GetEcStatus()["details"].get<std::string>(),
              HasSubstr("restored. 3 healthy stripes, 3 outdated stripes"));
}

TEST(EcDiagnosticsTest, OutOfRangeHealthRendersUnknown) {
  EXPECT_STREQ(StripeHealthName(static_cast<StripeHealth>(7)), "UNKNOWN");
  EXPECT_STREQ(StripeHealthName(static_cast<StripeHealth>(0)), "UNKNOWN");
  EXPECT_STREQ(StripeHealthName(StripeHealth::LOST), "LOST");
}

TEST(EcDiagnosticsTest, LostStripesStopWritesBeforeReads) {
  Geometry g{.k = 6, .m = 3};
  auto holder = HolderWith(g, {H, H, L, H, L, H, H, L, H});
  EXPECT_NO_THROW(holder->CheckErroneousStripes(false));
  try {
    holder->CheckErroneousStripes(true);
    FAIL() << "no exception";
  } catch (const EcErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EIO);
    EXPECT_EQ(e.ec_error(), EcErrorException::TOO_MANY_STRIPES_LOST);
    EXPECT_STREQ(
        e.what(),
        "In total 3 stripes of file file are erroneous on segment 3 with 6+3 "
        "code "
        "which can only tolerate up to 2 failing stripes to write. [5] 5H 5H "
        "5L 5H "
        "5L 5H || 5H 5L 5H Please make sure that all devices and services are "
        "available.");
  }
  holder->MarkLost(0);
  EXPECT_THROW(holder->CheckErroneousStripes(false), EcErrorException);
}

}  // namespace
}  // namespace varnelo
