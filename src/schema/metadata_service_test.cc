// The metadata service's messages: completeness, presence and wire forms.

#include <string>

#include <gtest/gtest.h>

#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "schema/wire_testing.h"

namespace varnelo {
namespace {

using schema_test::FromHex;
using schema_test::Hex;

TEST(MetadataRequests, CompletenessFollowsTheRequiredFields) {
  pbrpc::UpdateFileSizeRequest update;
  update.mutable_access_capability();
  EXPECT_FALSE(update.IsInitialized());
  update.mutable_file_size_record();
  EXPECT_TRUE(update.IsInitialized());

  pbrpc::GetOrCreateSegmentRequest segment;
  EXPECT_FALSE(segment.IsInitialized());
  segment.mutable_access_capability();
  EXPECT_TRUE(segment.IsInitialized());

  pbrpc::GetFileSizeAndTruncateEpochRequest size;
  EXPECT_FALSE(size.IsInitialized());
  size.mutable_access_capability();
  EXPECT_TRUE(size.IsInitialized());

  pbrpc::readdirRequest readdir;
  readdir.set_volume_uuid("v");
  readdir.set_path("/");
  EXPECT_FALSE(readdir.IsInitialized());
  readdir.set_limit_directory_entries_count(0);
  EXPECT_TRUE(readdir.IsInitialized());
  EXPECT_EQ(Hex(readdir.SerializeAsString()),
            "0a 01 76 12 01 2f 25 00 00 00 00");

  pbrpc::setaclRequest setacl;
  setacl.set_volume_uuid("v");
  setacl.set_path("/");
  setacl.mutable_acl();
  EXPECT_TRUE(setacl.IsInitialized());

  EXPECT_TRUE(pbrpc::briselfs_mkvolResponse().IsInitialized());
  EXPECT_EQ(pbrpc::setaclResponse().SerializeAsString(), "");
}

TEST(MetadataRequests, NamelessXattrInsideAStatMakesTheMessageIncomplete) {
  pbrpc::setattrRequest setattr;
  setattr.set_volume_uuid("v");
  setattr.set_path("/f");
  setattr.set_to_set(pbrpc::SETATTR_MODE);
  setattr.mutable_stbuf()->mutable_xattrs()->add_xattrs()->set_value("x");
  EXPECT_FALSE(setattr.IsInitialized());
  setattr.mutable_stbuf()->mutable_xattrs()->mutable_xattrs(0)->set_name("n");
  EXPECT_TRUE(setattr.IsInitialized());

  pbrpc::FTruncateResponse truncate;
  EXPECT_TRUE(truncate.IsInitialized());
  EXPECT_EQ(truncate.SerializeAsString(), "");
  truncate.mutable_open_response()->add_links()->set_parent_id(1);
  EXPECT_FALSE(truncate.IsInitialized());
  std::string partial;
  ASSERT_TRUE(truncate.SerializePartialToString(&partial));
  pbrpc::FTruncateResponse parsed;
  EXPECT_FALSE(parsed.ParseFromString(partial));

  pbrpc::ReaddirResponse listing;
  listing.add_entries()->mutable_stbuf()->set_file_id(5);
  EXPECT_FALSE(listing.IsInitialized());
}

TEST(MetadataRequests, FixedToSetArrivingAsVarintIsUnknownAndIncomplete) {
  // volume_uuid "v", path "/", stbuf {}, to_set as varint 1.
  pbrpc::setattrRequest setattr;
  const std::string wire = FromHex("0a 01 76 12 01 2f 1a 00 20 01");
  EXPECT_FALSE(setattr.ParseFromString(wire));
  ASSERT_TRUE(setattr.ParsePartialFromString(wire));
  EXPECT_FALSE(setattr.has_to_set());
  EXPECT_EQ(setattr.unknown_fields().field_count(), 1);

  pbrpc::briselfs_set_read_only_xattrRequest read_only;
  ASSERT_TRUE(read_only.ParseFromString(FromHex("0a 01 31 10 02")));
  EXPECT_TRUE(read_only.value());
}

TEST(UpdateFileSizeRequest, EcVersionIsWrittenAfterTheCatchupRecord) {
  pbrpc::UpdateFileSizeRequest update;
  update.mutable_access_capability();
  update.mutable_file_size_record();
  update.set_ec_version(-1);
  update.set_confirm_freeze(true);
  update.mutable_ec_catchup_record()->set_file_layout_version(2);
  EXPECT_EQ(Hex(update.SerializeAsString()),
            "0a 00 12 00 30 01 3a 02 18 02 "
            "60 ff ff ff ff ff ff ff ff ff 01");
}

TEST(UpdateFileSizeRequest, CatchupOffsetsAreUnpackedAndReadPacked) {
  pbrpc::UpdateFileSizeRequest_EcCatchupRecord record;
  record.add_segment_offsets_to_catchup(0);
  record.add_segment_offsets_to_catchup(8);
  record.add_segment_offsets_to_catchup(16);
  EXPECT_EQ(Hex(record.SerializeAsString()), "08 00 08 08 08 10");
  pbrpc::UpdateFileSizeRequest_EcCatchupRecord packed;
  ASSERT_TRUE(packed.ParseFromString(FromHex("0a 03 00 08 10")));
  EXPECT_EQ(packed.SerializeAsString(), record.SerializeAsString());
}

TEST(Renewals, PermanentErrorPresenceAndUndeclaredValues) {
  pbrpc::RenewedCredentials renewed;
  EXPECT_FALSE(renewed.has_permanent_error());
  EXPECT_EQ(renewed.permanent_error(), pbrpc::INVALID_SIGNATURE);

  ASSERT_TRUE(renewed.ParseFromString(FromHex("0a 01 78 28 07")));
  EXPECT_FALSE(renewed.has_permanent_error());
  EXPECT_EQ(Hex(renewed.SerializeAsString()), "0a 01 78 28 07");

  // The obsolete text error is kept and written in number order.
  ASSERT_TRUE(renewed.ParseFromString(FromHex("28 02 12 01 65 0a 01 78")));
  EXPECT_EQ(renewed.permanent_error(), pbrpc::INVALID_GLOBAL_FILE_ID);
  EXPECT_EQ(Hex(renewed.SerializeAsString()), "0a 01 78 12 01 65 28 02");

  pbrpc::RenewedExternalUrl url;
  ASSERT_TRUE(url.ParseFromString(FromHex("18 05")));
  EXPECT_FALSE(url.has_permanent_error());
  EXPECT_EQ(Hex(url.SerializeAsString()), "18 05");
}

TEST(GetFileSizeAndTruncateEpochResponse, AbsentValuesReadZero) {
  pbrpc::GetFileSizeAndTruncateEpochResponse response;
  ASSERT_TRUE(response.ParseFromString(""));
  EXPECT_EQ(response.file_size(), 0);
  EXPECT_EQ(response.truncate_epoch(), 0);
}

TEST(GetattrRequest, ReservedNumberIsKeptAndWrittenAfterTheDeclaredFields) {
  pbrpc::getattrRequest request;
  ASSERT_TRUE(
      request.ParseFromString(FromHex("0a 01 76 12 01 2f 18 09 22 00")));
  EXPECT_TRUE(request.has_stat_filter());
  EXPECT_FALSE(request.stat_filter().exclude_acl());
  EXPECT_EQ(Hex(request.SerializeAsString()), "0a 01 76 12 01 2f 22 00 18 09");
}

TEST(OpenResponse, MisspeltFlagAndExternalLocationDefaults) {
  pbrpc::openResponse open;
  open.set_has_special_capabilites(true);
  EXPECT_TRUE(open.has_has_special_capabilites());
  EXPECT_EQ(Hex(open.SerializeAsString()), "80 01 01");
  EXPECT_NE(pbrpc::openResponse::descriptor()->FindFieldByName(
                "has_special_capabilites"),
            nullptr);

  EXPECT_EQ(open.external_location().location_type(),
            pbrpc::openResponse_ExternalLocation::S3);
  EXPECT_FALSE(open.external_location().has_location_type());
}

TEST(DirectoryListing, EntryOrderOutsideItsEnumIsAbsentAndNamesAreRequired) {
  pbrpc::ReaddirResponse response;
  ASSERT_TRUE(response.ParseFromString(FromHex("18 03")));
  EXPECT_FALSE(response.has_entry_order());
  EXPECT_EQ(Hex(response.SerializeAsString()), "18 03");

  // An entry without its name fails the whole listing.
  EXPECT_FALSE(response.ParseFromString(FromHex("0a 02 18 01")));
  EXPECT_TRUE(response.ParseFromString(FromHex("0a 03 0a 01 61")));

  pbrpc::WhoAmIResponse who;
  ASSERT_TRUE(who.ParseFromString(FromHex("30 06")));
  EXPECT_FALSE(who.has_authenticationsource());
  EXPECT_EQ(who.authenticationsource(), pbrpc::WhoAmIResponse::UNKNOWN);
}

TEST(MetadataEnums, AcceptExactlyTheDeclaredBits) {
  for (int value = -1; value <= 512; ++value) {
    const bool single_bit =
        value > 0 && value <= 256 && (value & (value - 1)) == 0;
    EXPECT_EQ(pbrpc::Setattrs_IsValid(value), single_bit) << value;
    EXPECT_EQ(pbrpc::ACCESS_FLAGS_IsValid(value), value == 0 || value == 1 ||
                                                      value == 2 ||
                                                      value == 4 || value == 8)
        << value;
    EXPECT_EQ(pbrpc::XATTR_FLAGS_IsValid(value), value == 1 || value == 2)
        << value;
    EXPECT_EQ(pbrpc::DirectoryEntryOrder_IsValid(value),
              value == 1 || value == 2)
        << value;
  }
}

TEST(ReaddirRequest, ObsoleteCountIsAFixed64OnTheWire) {
  pbrpc::ReaddirRequest request;
  const auto* field = pbrpc::ReaddirRequest::descriptor()->FindFieldByName(
      "OBSOLETE_seen_directory_entries_count");
  ASSERT_NE(field, nullptr);
  request.GetReflection()->SetUInt64(&request, field, 0);
  request.set_iteration_cursor("");
  EXPECT_EQ(Hex(request.SerializeAsString()),
            "31 00 00 00 00 00 00 00 00 3a 00");
}

}  // namespace
}  // namespace varnelo
