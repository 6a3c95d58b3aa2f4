#include "rpc/common/partial_serialize.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "metadata/MRCDATAMODEL.pb.h"
#include "registry/USERMGMT.pb.h"

namespace varnelo::rpc {
namespace {

// Fills `request` without its required user name and returns the bytes it
// must serialise to: one access key (2) holding only its id (2) "k".
std::string ImportWithoutUser(dir::ImportAccessKeysRequest* request) {
  request->add_access_key_details()->set_access_key_id("k");
  return std::string("\x12\x03\x12\x01k", 5);
}

// A missing required field, at the top or two levels down, must still go on
// the wire as what is set; only a checking parse on the receiving side may
// object.
TEST(PartialSerialize, WritesMessagesWithMissingRequiredFields) {
  dir::ImportAccessKeysRequest request;
  const std::string expected = ImportWithoutUser(&request);
  ASSERT_FALSE(request.IsInitialized());

  EXPECT_EQ(PartialSerializedSize(request), expected.size());
  EXPECT_EQ(SerializePartialToString(request), expected);

  roriririzuduv::mrc::db::DirectoryTreeIndexEntry entry;
  entry.mutable_metadata()->add_xattrs()->set_value("v");
  ASSERT_FALSE(entry.IsInitialized());
  // metadata (1) { xattrs (3) { value (2) "v" } }, no name anywhere.
  EXPECT_EQ(SerializePartialToString(entry),
            std::string("\x0A\x05\x1A\x03\x12\x01v", 7));
}

TEST(PartialSerialize, CheckingParseRejectsWhatPartialParseAccepts) {
  dir::ImportAccessKeysRequest request;
  ImportWithoutUser(&request);
  const std::string bytes = SerializePartialToString(request);

  dir::ImportAccessKeysRequest checked;
  EXPECT_FALSE(checked.ParseFromString(bytes));
  dir::ImportAccessKeysRequest partial;
  ASSERT_TRUE(partial.ParsePartialFromString(bytes));
  EXPECT_FALSE(partial.has_user_name());
  ASSERT_EQ(partial.access_key_details_size(), 1);

  // An empty name counts as present.
  request.set_user_name("");
  EXPECT_TRUE(request.IsInitialized());
  EXPECT_EQ(SerializePartialToString(request).substr(0, 2),
            std::string("\x0A\x00", 2));
}

TEST(PartialSerialize, AppendsAfterWhatIsThere) {
  dir::ImportAccessKeysRequest request;
  const std::string expected = ImportWithoutUser(&request);
  std::string out = "head";
  AppendPartialToString(request, &out);
  EXPECT_EQ(out, "head" + expected);
}

TEST(PartialSerialize, ArrayNeedsRoomForTheWholeMessage) {
  dir::ImportAccessKeysRequest request;
  const std::string expected = ImportWithoutUser(&request);

  std::vector<uint8_t> exact(expected.size());
  EXPECT_EQ(SerializePartialToArray(request, exact.data(), exact.size()),
            expected.size());
  EXPECT_EQ(std::string(exact.begin(), exact.end()), expected);

  std::vector<uint8_t> small(expected.size() - 1, 0xEE);
  EXPECT_THROW(SerializePartialToArray(request, small.data(), small.size()),
               VarneloException);
  for (uint8_t byte : small) EXPECT_EQ(byte, 0xEE);

  dir::WhoAmIRequest empty;
  EXPECT_EQ(SerializePartialToArray(empty, nullptr, 0), 0u);
}

}  // namespace
}  // namespace varnelo::rpc
