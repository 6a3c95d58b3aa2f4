// The data service's envelopes and sub-messages on the wire.

#include <string>

#include <gtest/gtest.h>

#include "data/STORAGESERVICE.pb.h"
#include "schema/wire_testing.h"

namespace varnelo {
namespace {

using schema_test::FromHex;
using schema_test::Hex;

osd::EcState SampleEcState() {
  osd::EcState state;
  state.set_dirty(true);
  state.set_commit_id(5);
  state.add_object_commit_ids(3);
  state.add_object_commit_ids(5);
  return state;
}

TEST(StorageServiceRequest,
     HeaderFieldsUseTwoByteTagsAndPresentFalseIsWritten) {
  osd::StorageServiceRequest request;
  request.set_device_id(7);
  request.set_initial_rpc_after_creation(false);
  EXPECT_EQ(Hex(request.SerializeAsString()), "a8 01 00 d0 01 07");
}

TEST(StorageServiceRequest, EmptySubRequestsArePresentWithLengthZero) {
  struct Case {
    void (*create)(osd::StorageServiceRequest*);
    const char* wire;
  };
  const Case kCases[] = {
      {[](osd::StorageServiceRequest* r) {
         r->mutable_get_file_size_request();
       },
       "6a 00"},
      {[](osd::StorageServiceRequest* r) { r->mutable_sync_file_request(); },
       "9a 01 00"},
      {[](osd::StorageServiceRequest* r) { r->mutable_notify_close_request(); },
       "ca 01 00"},
      {[](osd::StorageServiceRequest* r) { r->mutable_set_lock_request(); },
       "7a 00"},
      {[](osd::StorageServiceRequest* r) { r->mutable_freeze_file_request(); },
       "8a 02 00"},
  };
  for (const Case& c : kCases) {
    osd::StorageServiceRequest request;
    c.create(&request);
    EXPECT_EQ(Hex(request.SerializeAsString()), c.wire);
    osd::StorageServiceRequest parsed;
    ASSERT_TRUE(parsed.ParseFromString(FromHex(c.wire)));
    EXPECT_EQ(parsed.SerializeAsString(), request.SerializeAsString());
  }
  // A lease acquisition carries both sub-requests of getFileSize.
  osd::StorageServiceRequest lease;
  lease.mutable_get_file_size_request();
  osd::Lock* lock = lease.mutable_set_lock_request()->add_lock();
  lock->set_lock_namespace(osd::Lock::EC_LEASE);
  EXPECT_EQ(Hex(lease.SerializeAsString()), "6a 00 7a 04 12 02 30 03");
}

TEST(StorageServiceRequest, UndeclaredAndObsoleteFieldsSurviveARoundTrip) {
  struct Case {
    const char* wire;
    bool operation_class_present;
  };
  const Case kCases[] = {
      // OBSOLETE_operation_class 3 and 0 are undeclared values.
      {"b0 01 03", false},
      {"b0 01 00", false},
      {"b0 01 02", true},
      // Field 2 is not declared; field 1 is the obsolete device id.
      {"0a 01 39 12 01 78", false},
  };
  for (const Case& c : kCases) {
    osd::StorageServiceRequest request;
    ASSERT_TRUE(request.ParseFromString(FromHex(c.wire))) << c.wire;
    EXPECT_EQ(request.GetReflection()->HasField(
                  request, request.GetDescriptor()->FindFieldByName(
                               "OBSOLETE_operation_class")),
              c.operation_class_present)
        << c.wire;
    EXPECT_FALSE(request.has_device_id());
    EXPECT_EQ(Hex(request.SerializeAsString()), c.wire);
  }
}

TEST(StorageServiceResponse, EmptyBytesParseToDefaultsEverywhere) {
  osd::StorageServiceResponse response;
  ASSERT_TRUE(response.ParseFromString(""));
  EXPECT_FALSE(response.has_file_size_update());
  EXPECT_EQ(response.file_size_update().size_in_bytes(), 0);
  EXPECT_EQ(response.file_size_update().truncate_epoch(), 0);
  EXPECT_EQ(response.read_response().block_metadata_size(), 0);
  EXPECT_FALSE(response.get_file_size_response().has_ec_state());
  // Field 20 is not declared.
  ASSERT_TRUE(response.ParseFromString(FromHex("a0 01 01")));
  EXPECT_EQ(Hex(response.SerializeAsString()), "a0 01 01");
}

TEST(EcState, GoldenBytesStandaloneAndInsideBothAnswers) {
  const std::string state = "08 01 10 05 18 03 18 05";
  EXPECT_EQ(Hex(SampleEcState().SerializeAsString()), state);

  osd::GetEcStateResponse ec_response;
  *ec_response.mutable_ec_state() = SampleEcState();
  EXPECT_EQ(Hex(ec_response.SerializeAsString()), "2a 08 " + state);

  osd::GetFileSizeResponse size_response;
  *size_response.mutable_ec_state() = SampleEcState();
  EXPECT_EQ(Hex(size_response.SerializeAsString()), "12 08 " + state);

  osd::EcState packed;
  ASSERT_TRUE(packed.ParseFromString(FromHex("08 01 10 05 1a 02 03 05")));
  EXPECT_EQ(Hex(packed.SerializeAsString()), state);
}

TEST(EcState, PresenceNegativeIdsAndWrongWireTypes) {
  osd::EcState state;
  state.set_dirty(false);
  EXPECT_EQ(Hex(state.SerializeAsString()), "08 00");
  osd::EcState parsed;
  ASSERT_TRUE(parsed.ParseFromString(FromHex("08 00")));
  EXPECT_TRUE(parsed.has_dirty());
  EXPECT_FALSE(parsed.dirty());

  state.Clear();
  state.set_commit_id(-1);
  EXPECT_EQ(Hex(state.SerializeAsString()), "10 ff ff ff ff ff ff ff ff ff 01");

  // commit_id arriving length-delimited is kept as an unknown field.
  ASSERT_TRUE(parsed.ParseFromString(FromHex("12 01 05")));
  EXPECT_FALSE(parsed.has_commit_id());
  EXPECT_EQ(parsed.commit_id(), 0);
  EXPECT_EQ(Hex(parsed.SerializeAsString()), "12 01 05");

  // Merging appends the ids; copying replaces them.
  osd::EcState merged = SampleEcState();
  merged.MergeFrom(SampleEcState());
  EXPECT_EQ(merged.object_commit_ids_size(), 4);
  merged.CopyFrom(SampleEcState());
  EXPECT_EQ(merged.object_commit_ids_size(), 2);
}

TEST(GetFileSizeResponse, FieldsGoInNumberOrderNotDeclarationOrder) {
  osd::GetFileSizeResponse response;
  ASSERT_TRUE(response.ParseFromString(FromHex("18 01 12 00 08 01")));
  EXPECT_TRUE(response.has_ec_state());
  EXPECT_TRUE(response.frozen());
  EXPECT_EQ(Hex(response.SerializeAsString()), "08 01 12 00 18 01");
}

TEST(GetEcStateResponse, DeprecatedInlineStateIsKeptAndWrittenBack) {
  const std::string wire = "08 01 10 07 18 01 18 02 20 01";
  osd::GetEcStateResponse response;
  ASSERT_TRUE(response.ParseFromString(FromHex(wire)));
  EXPECT_FALSE(response.has_ec_state());
  EXPECT_EQ(response.ec_state().commit_id(), 0);
  EXPECT_EQ(response.unknown_fields().field_count(), 0);
  EXPECT_EQ(Hex(response.SerializeAsString()), wire);
}

TEST(EcRequests, GoldenBytes) {
  osd::UpdateEcObjectCommitIdRequest update;
  update.set_object_number(4);
  update.set_new_object_commit_id(9);
  update.set_expected_object_commit_id(8);
  EXPECT_EQ(Hex(update.SerializeAsString()), "08 04 10 09 18 08");

  osd::FreezeFileRequest freeze;
  EXPECT_EQ(freeze.SerializeAsString(), "");
  freeze.set_expected_ec_commit_id(300);
  EXPECT_EQ(Hex(freeze.SerializeAsString()), "08 ac 02");

  for (const google::protobuf::Message* empty :
       std::initializer_list<const google::protobuf::Message*>{
           &osd::GetFileSizeRequest::default_instance(),
           &osd::CommitEcStateResponse::default_instance(),
           &osd::ResetEcFileResponse::default_instance(),
           &osd::UpdateEcObjectCommitIdResponse::default_instance(),
           &osd::FreezeFileResponse::default_instance()}) {
    EXPECT_EQ(empty->SerializeAsString(), "") << empty->GetTypeName();
  }

  osd::CommitEcStateRequest commit;
  commit.add_expected_object_commit_id(1);
  commit.add_expected_object_commit_id(2);
  EXPECT_EQ(Hex(commit.SerializeAsString()), "20 01 20 02");
}

TEST(Lock, NamespaceDefaultsToPosixAndPresenceIsKept) {
  osd::Lock lock;
  EXPECT_EQ(lock.lock_namespace(), osd::Lock::POSIX);
  EXPECT_TRUE(osd::Lock::descriptor()
                  ->FindFieldByName("lock_namespace")
                  ->has_default_value());
  EXPECT_EQ(lock.SerializeAsString(), "");
  lock.set_lock_namespace(osd::Lock::POSIX);
  EXPECT_EQ(Hex(lock.SerializeAsString()), "30 00");

  lock.Clear();
  lock.set_length(-1);
  EXPECT_EQ(Hex(lock.SerializeAsString()), "18 ff ff ff ff ff ff ff ff ff 01");
  osd::Lock parsed;
  ASSERT_TRUE(parsed.ParseFromString(lock.SerializeAsString()));
  EXPECT_EQ(parsed.length(), -1);

  ASSERT_TRUE(parsed.ParseFromString(FromHex("30 04")));
  EXPECT_FALSE(parsed.has_lock_namespace());
  EXPECT_EQ(parsed.lock_namespace(), osd::Lock::POSIX);
  EXPECT_EQ(Hex(parsed.SerializeAsString()), "30 04");
}

TEST(WriteRequest, ReservedNumbersParseAsUnknownAndCommitIdsAreUnpacked) {
  osd::WriteRequest write;
  ASSERT_TRUE(write.ParseFromString(FromHex("10 01 30 01")));
  EXPECT_EQ(write.object_number(), 1);
  EXPECT_EQ(write.unknown_fields().field_count(), 1);
  EXPECT_EQ(Hex(write.SerializeAsString()), "10 01 30 01");

  osd::TruncateEcOptions truncate;
  ASSERT_TRUE(truncate.ParseFromString(FromHex("10 01 30 02 08 05")));
  EXPECT_EQ(truncate.ec_commit_id(), 5);
  EXPECT_EQ(Hex(truncate.SerializeAsString()), "08 05 10 01 30 02");

  osd::WriteEcOptions options;
  ASSERT_TRUE(options.ParseFromString(FromHex("2a 02 07 09")));
  EXPECT_EQ(Hex(options.SerializeAsString()), "28 07 28 09");
}

TEST(BlockMetadata, NegativeCrcTakesTenBytesAndFieldsGoInNumberOrder) {
  osd::BlockMetadata block;
  block.set_block_version(2);
  block.set_padding_block(true);
  block.set_crc(static_cast<int32_t>(0x80000000u));
  EXPECT_EQ(Hex(block.SerializeAsString()),
            "08 80 80 80 80 f8 ff ff ff ff 01 18 01 20 02");
  osd::BlockMetadata parsed;
  ASSERT_TRUE(parsed.ParseFromString(block.SerializeAsString()));
  EXPECT_EQ(static_cast<uint32_t>(parsed.crc()), 0x80000000u);
}

TEST(InconsistentReadRequest, ExpectedFilesizeIsWrittenLast) {
  osd::InconsistentReadRequest request;
  request.mutable_expected_filesize()->set_truncate_epoch(1);
  request.set_trigger_primary_election(true);
  request.set_object_number(0);
  EXPECT_EQ(Hex(request.SerializeAsString()), "10 00 38 01 4a 02 10 01");
}

}  // namespace
}  // namespace varnelo
