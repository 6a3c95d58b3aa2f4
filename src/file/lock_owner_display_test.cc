// Copyright the libvarnelo authors.

#include "file/lock_owner_display.h"

#include <string>

#include <gtest/gtest.h>

namespace varnelo {
namespace lock_owner_display_test {
namespace {

TEST(LockOwnerDisplayTest, OwnerTexts) {
  struct Case {
    std::string owner_id;
    std::string shown;
  };
  for (const Case& c : {
           Case{"client/42:7", "lock: {client: client, owner: 7, pid: 42}"},
           Case{"client:7", "lock: {client: client, owner: 7, pid: NA}"},
           Case{"no colon at all", "no colon at all"},
           // The first ":" splits; the owner may hold more.
           Case{"c/1:IMPLICIT:x",
                "lock: {client: c, owner: IMPLICIT:x, pid: 1}"},
           // The first "/" of the client part splits.
           Case{"a/b/3:9", "lock: {client: a, owner: 9, pid: b/3}"},
           Case{":", "lock: {client: , owner: , pid: NA}"},
       }) {
    EXPECT_EQ(c.shown, FormatLockOwnerForDisplay(c.owner_id)) << c.owner_id;
  }
}

}  // namespace
}  // namespace lock_owner_display_test
}  // namespace varnelo
