// Copyright the libvarnelo authors.

#include "file/global_file_id.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "base/exceptions.h"

namespace varnelo {
namespace global_file_id_test {
namespace {

TEST(GlobalFileIdTest, VolumeUuidAndFileNumber) {
  struct Case {
    std::string id;
    std::string volume_uuid;
    int64_t file_id;
  };
  for (const Case& c : {
           Case{"0e1a2b3c-volume:17", "0e1a2b3c-volume", 17},
           Case{"v:0", "v", 0},
           Case{"v:9223372036854775807", "v", INT64_MAX},
           Case{":5", "", 5},
       }) {
    EXPECT_EQ(c.volume_uuid, ExtractVolumeUuidFromGlobalFileId(c.id)) << c.id;
    EXPECT_EQ(c.file_id, ExtractFileIdFromGlobalFileId(c.id)) << c.id;
  }
}

TEST(GlobalFileIdTest, MalformedIdsThrow) {
  for (const std::string id :
       {"no-colon", "v:", "v:12x", "v: 12", "v:9223372036854775808", "v:1:2"}) {
    EXPECT_THROW(ExtractFileIdFromGlobalFileId(id), VarneloException) << id;
  }
  // The volume part needs no number.
  EXPECT_EQ("no-colon", ExtractVolumeUuidFromGlobalFileId("no-colon"));
}

}  // namespace
}  // namespace global_file_id_test
}  // namespace varnelo
