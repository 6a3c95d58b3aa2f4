// Defaults, presence and wire forms of the file data model and the other
// foundation records, as the layers above rely on them.

#include <string>

#include <gtest/gtest.h>

#include "base/Metrics.pb.h"
#include "foundation/RESOLVER.pb.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCDATAMODEL.pb.h"
#include "pbrpc/VERBS.pb.h"
#include "schema/wire_testing.h"

namespace varnelo {
namespace {

using schema_test::FromHex;
using schema_test::Hex;

TEST(DistributionSchema, AbsentStripingMethodReadsBlockLevelButIsAbsent) {
  pbrpc::DistributionSchema distribution;
  ASSERT_TRUE(distribution.ParseFromString(FromHex("08 04 10 02 18 02")));
  // The getter says BLOCK_LEVEL, yet an absent field means object-level
  // striping: readers must be able to tell the two apart.
  EXPECT_EQ(distribution.striping_method(),
            pbrpc::DistributionSchema::BLOCK_LEVEL);
  EXPECT_FALSE(distribution.has_striping_method());

  distribution.set_striping_method(pbrpc::DistributionSchema::BLOCK_LEVEL);
  EXPECT_TRUE(distribution.has_striping_method());
  EXPECT_EQ(Hex(distribution.SerializeAsString()), "08 04 10 02 18 02 28 01");
}

TEST(DistributionSchema, UndeclaredNumbersAreKeptAndWrittenBack) {
  // Field 4 is not declared; field 6 is the deprecated parity count.
  const std::string wire = FromHex("08 03 20 07 30 02");
  pbrpc::DistributionSchema distribution;
  ASSERT_TRUE(distribution.ParseFromString(wire));
  EXPECT_EQ(distribution.data_stripe_count(), 3);
  EXPECT_EQ(distribution.unknown_fields().field_count(), 1);
  EXPECT_EQ(distribution.SerializeAsString(), FromHex("08 03 30 02 20 07"));
}

TEST(OnDiskFormat, EmptyRecordReadsItsDefaultsWithNothingPresent) {
  pbrpc::OnDiskFormat format;
  EXPECT_EQ(format.crc_method(), pbrpc::OnDiskFormat::CRC_32C);
  EXPECT_EQ(format.persistent_format(), pbrpc::V1_METADATA_FILE);
  EXPECT_EQ(format.extensions(), pbrpc::OnDiskFormat::NONE);
  EXPECT_EQ(format.block_size_bytes(), 0);
  EXPECT_EQ(format.object_size_bytes(), 0);
  EXPECT_FALSE(format.has_crc_method());
  EXPECT_FALSE(format.has_persistent_format());
  EXPECT_FALSE(format.has_extensions());
  EXPECT_EQ(format.SerializeAsString(), "");

  const auto* descriptor = pbrpc::OnDiskFormat::descriptor();
  EXPECT_TRUE(
      descriptor->FindFieldByName("persistent_format")->has_default_value());
  EXPECT_TRUE(descriptor->FindFieldByName("extensions")->has_default_value());
  EXPECT_FALSE(descriptor->FindFieldByName("crc_method")->has_default_value());
}

TEST(FileAccessCapability, ModeDefaultsAndUndeclaredModesStayUnknown) {
  pbrpc::FileAccessCapability capability;
  EXPECT_EQ(capability.access_mode(), pbrpc::FileAccessCapability::READ_ONLY);
  EXPECT_FALSE(capability.has_access_mode());

  ASSERT_TRUE(capability.ParseFromString(FromHex("28 09")));
  EXPECT_FALSE(capability.has_access_mode());
  EXPECT_EQ(capability.access_mode(), pbrpc::FileAccessCapability::READ_ONLY);
  EXPECT_EQ(Hex(capability.SerializeAsString()), "28 09");
}

TEST(RepeatedDeviceIds, AreWrittenUnpackedAndReadInBothForms) {
  pbrpc::ReplicaSet replica_set;
  replica_set.add_device_id(1);
  replica_set.add_device_id(2);
  replica_set.add_device_id(300);
  EXPECT_EQ(Hex(replica_set.SerializeAsString()), "10 01 10 02 10 ac 02");
  pbrpc::ReplicaSet packed;
  ASSERT_TRUE(packed.ParseFromString(FromHex("12 04 01 02 ac 02")));
  EXPECT_EQ(packed.SerializeAsString(), replica_set.SerializeAsString());

  pbrpc::FileAccessCapability capability;
  capability.add_allowed_device_id(5);
  capability.add_allowed_device_id(-1);
  // A negative int64 takes ten bytes.
  EXPECT_EQ(Hex(capability.SerializeAsString()),
            "20 05 20 ff ff ff ff ff ff ff ff ff 01");
  pbrpc::FileAccessCapability from_packed;
  ASSERT_TRUE(from_packed.ParseFromString(
      FromHex("22 0b 05 ff ff ff ff ff ff ff ff ff 01")));
  EXPECT_EQ(from_packed.SerializeAsString(), capability.SerializeAsString());
}

TEST(ReplicaSet, ReservedNumberParsesAsUnknownField) {
  pbrpc::ReplicaSet replica_set;
  ASSERT_TRUE(replica_set.ParseFromString(FromHex("08 02 18 05")));
  EXPECT_EQ(replica_set.version(), 2);
  EXPECT_EQ(replica_set.unknown_fields().field_count(), 1);
  EXPECT_EQ(Hex(replica_set.SerializeAsString()), "08 02 18 05");
}

TEST(FileLayout, EmptyLayoutIsZeroBytesAndSegmentsNeedNoStripes) {
  pbrpc::FileLayout layout;
  EXPECT_EQ(layout.SerializeAsString(), "");
  layout.add_segment()->set_start_offset(4096);
  EXPECT_TRUE(layout.IsInitialized());
  EXPECT_EQ(Hex(layout.SerializeAsString()), "0a 03 08 80 20");
}

TEST(FileEncryptionContext, DefaultsAndKeyDerivationNumbers) {
  pbrpc::FileEncryptionContext context;
  EXPECT_EQ(context.key_owner(), pbrpc::FileEncryptionContext::USER);
  EXPECT_EQ(context.file_encryption_method(), pbrpc::AES_XTS_128);
  EXPECT_EQ(context.key_derivation_method(),
            pbrpc::FileEncryptionContext::HMAC_SHA256);
  EXPECT_EQ(context.SerializeAsString(), "");

  for (const char* wire : {"18 01", "18 02"}) {
    ASSERT_TRUE(context.ParseFromString(FromHex(wire)));
    EXPECT_FALSE(context.has_key_derivation_method()) << wire;
    EXPECT_EQ(Hex(context.SerializeAsString()), wire);
  }
  ASSERT_TRUE(context.ParseFromString(FromHex("18 40")));
  EXPECT_EQ(context.key_derivation_method(),
            pbrpc::FileEncryptionContext::HMAC_SHA512);
  EXPECT_EQ(Hex(context.SerializeAsString()), "18 40");
}

TEST(EncryptionStash, EntriesAreLengthDelimitedRecords) {
  pbrpc::EncryptionStash stash;
  stash.add_entry()->set_truncate_epoch(3);
  stash.add_entry()->set_index(1);
  EXPECT_EQ(Hex(stash.entry(0).SerializeAsString()), "20 03");
  EXPECT_EQ(Hex(stash.SerializeAsString()), "0a 02 20 03 0a 02 08 01");
}

TEST(IoPolicy, EmptyPolicyIsZeroBytesAndReadsTheGetterDefaults) {
  pbrpc::IoPolicy policy;
  EXPECT_EQ(policy.SerializeAsString(), "");
  EXPECT_EQ(policy.sync_writes(), pbrpc::ENABLE_ALWAYS);
  EXPECT_EQ(policy.direct_io(), pbrpc::ENABLE_ALWAYS);
  EXPECT_EQ(policy.fsync_behavior(), pbrpc::ENABLE_ALWAYS);
  EXPECT_EQ(policy.lost_lock_behavior(), pbrpc::LOST_LOCK_IO_ERROR);
  EXPECT_EQ(policy.implicit_locking_mode(), pbrpc::NO_LOCKING);
  EXPECT_EQ(policy.keep_page_cache_mode(), pbrpc::KEEP_ALWAYS);
  EXPECT_EQ(policy.rpc_retry_mode(), pbrpc::RETRY_FOREVER);
  EXPECT_EQ(policy.ec_required_parities(), pbrpc::IoPolicy::RELAXED);
  EXPECT_EQ(policy.lock_scope(), pbrpc::IoPolicy::GLOBAL);
  EXPECT_EQ(policy.io_priority(), pbrpc::IoPolicy::LOW_PRIORITY);
  EXPECT_EQ(policy.io_priority_override(), 0);
  EXPECT_FALSE(policy.enable_prefetching());
  // Readers that decide by presence must see nothing present.
  const auto* descriptor = pbrpc::IoPolicy::descriptor();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    EXPECT_FALSE(policy.GetReflection()->HasField(policy, descriptor->field(i)))
        << descriptor->field(i)->name();
  }
}

TEST(IoPolicy, WireFormsOfOneAndTwoByteTags) {
  struct Case {
    void (*set)(pbrpc::IoPolicy*);
    const char* wire;
  };
  const Case kCases[] = {
      {[](pbrpc::IoPolicy* p) { p->set_fsync_behavior(pbrpc::DISABLE_ALWAYS); },
       "e0 01 03"},
      {[](pbrpc::IoPolicy* p) { p->set_sync_writes(pbrpc::AS_REQUESTED); },
       "08 02"},
      {[](pbrpc::IoPolicy* p) { p->set_io_priority_override(-5); },
       "e8 01 fb ff ff ff ff ff ff ff ff 01"},
      {[](pbrpc::IoPolicy* p) { p->set_enable_prefetching(false); },
       "f0 01 00"},
  };
  for (const Case& c : kCases) {
    pbrpc::IoPolicy policy;
    c.set(&policy);
    EXPECT_EQ(Hex(policy.SerializeAsString()), c.wire);
    pbrpc::IoPolicy parsed;
    ASSERT_TRUE(parsed.ParseFromString(FromHex(c.wire)));
    EXPECT_EQ(parsed.SerializeAsString(), policy.SerializeAsString());
  }
}

TEST(IoPolicy, UndeclaredModeStaysUnknownAndMergingTouchesOnlyPresentFields) {
  pbrpc::IoPolicy policy;
  ASSERT_TRUE(policy.ParseFromString(FromHex("80 01 07")));
  EXPECT_FALSE(policy.has_implicit_locking_mode());
  EXPECT_EQ(policy.implicit_locking_mode(), pbrpc::NO_LOCKING);

  pbrpc::IoPolicy effective;
  effective.set_sync_writes(pbrpc::DISABLE_ALWAYS);
  effective.set_direct_io(pbrpc::DISABLE_ALWAYS);
  pbrpc::IoPolicy callers;
  callers.set_direct_io(pbrpc::ENABLE_ALWAYS);
  effective.MergeFrom(callers);
  EXPECT_EQ(effective.sync_writes(), pbrpc::DISABLE_ALWAYS);
  EXPECT_EQ(effective.direct_io(), pbrpc::ENABLE_ALWAYS);
}

TEST(OsdWriteResponse, EmptyReportReadsZerosAndHddWithNothingPresent) {
  pbrpc::OSDWriteResponse report;
  ASSERT_TRUE(report.ParseFromString(""));
  EXPECT_EQ(report.size_in_bytes(), 0);
  EXPECT_EQ(report.truncate_epoch(), 0);
  EXPECT_EQ(report.allocated_size_in_bytes(), 0);
  EXPECT_EQ(report.device_class(), pbrpc::HDD);
  EXPECT_FALSE(report.has_size_in_bytes());
  EXPECT_FALSE(report.has_truncate_epoch());
  EXPECT_FALSE(report.has_allocated_size_in_bytes());
  EXPECT_FALSE(report.has_device_class());
}

TEST(GlobalTypes, XAttrNeedsItsNameAndAclWithMasksOnlyRoundTrips) {
  pbrpc::XAttr xattr;
  EXPECT_FALSE(xattr.ParseFromString(FromHex("12 01 61")));
  EXPECT_TRUE(xattr.ParseFromString(FromHex("0a 00")));  // empty name

  pbrpc::AccessControlList acl;
  acl.set_posix_access_mask(pbrpc::AccessControlList::READ |
                            pbrpc::AccessControlList::WRITE);
  acl.set_posix_default_mask(0);
  const std::string wire = acl.SerializeAsString();
  EXPECT_EQ(Hex(wire), "10 03 18 00");
  pbrpc::AccessControlList parsed;
  ASSERT_TRUE(parsed.ParseFromString(wire));
  EXPECT_EQ(parsed.SerializeAsString(), wire);

  pbrpc::AccessControlList_AccessControlEntry entry;
  EXPECT_EQ(entry.type(), pbrpc::AccessControlList::ALLOW);
  EXPECT_EQ(pbrpc::SYSTEM_V_FCNTL_H_S_IFDIR, 0040000);
  EXPECT_EQ(pbrpc::SYSTEM_V_FCNTL_H_S_IFLNK, 0120000);
}

TEST(GlobalTypes, DeviceClassIsDistinctFromTheDatabaseModelsEnum) {
  const auto* wire = pbrpc::DeviceClass_descriptor();
  const auto* database = roriririzuduv::mrc::db::DeviceClass_descriptor();
  EXPECT_NE(wire, database);
  EXPECT_EQ(wire->full_name(), "varnelo.pbrpc.DeviceClass");
  EXPECT_EQ(database->full_name(), "roriririzuduv.mrc.db.DeviceClass");
}

TEST(Metrics, AbsentEnumsReadTheirFirstValuesAndUndeclaredOnesAreKept) {
  metrics::MetricDescription description;
  ASSERT_TRUE(description.ParseFromString(""));
  EXPECT_FALSE(description.has_value_type());
  EXPECT_EQ(description.value_type(), metrics::MetricDescription::COUNTER);
  EXPECT_EQ(description.unit(), metrics::MetricDescription::NO_UNIT);

  ASSERT_TRUE(description.ParseFromString(FromHex("18 03 20 06")));
  EXPECT_FALSE(description.has_value_type());
  EXPECT_FALSE(description.has_unit());
  EXPECT_EQ(Hex(description.SerializeAsString()), "18 03 20 06");
}

TEST(Metrics, RepeatedNumbersAreUnpackedAndFieldsGoInNumberOrder) {
  metrics::TimeSeries series;
  series.add_value(1.0);
  series.add_value(2.0);
  series.add_value(3.0);
  EXPECT_EQ(Hex(series.SerializeAsString()),
            "11 00 00 00 00 00 00 f0 3f 11 00 00 00 00 00 00 00 40 "
            "11 00 00 00 00 00 00 08 40");
  metrics::TimeSeries packed;
  ASSERT_TRUE(packed.ParseFromString(
      FromHex("12 18 00 00 00 00 00 00 f0 3f 00 00 00 00 00 00 00 40 "
              "00 00 00 00 00 00 08 40")));
  EXPECT_EQ(packed.SerializeAsString(), series.SerializeAsString());

  // Declared as 6, 5, 3, 4; written as 3, 4, 5, 6.
  metrics::CounterMap map;
  map.add_entry_label_definition(0);
  auto* entry = map.add_entry();
  entry->set_label(0);
  entry->set_count(1);
  map.set_sample_sum(2);
  map.set_sample_count(1);
  EXPECT_EQ(Hex(entry->SerializeAsString()), "10 01 18 00");
  EXPECT_EQ(Hex(map.SerializeAsString()),
            "18 02 20 01 2a 04 10 01 18 00 30 00");
}

TEST(Resolver, ExplicitResultDefaultAndUndeclaredNumbers) {
  resolver::ResolveTargetResponse response;
  EXPECT_EQ(response.result(), resolver::RESOLVED);
  EXPECT_TRUE(resolver::ResolveTargetResponse::descriptor()
                  ->FindFieldByName("result")
                  ->has_default_value());
  ASSERT_TRUE(response.ParseFromString(FromHex("10 02")));
  EXPECT_FALSE(response.has_result());
  EXPECT_EQ(response.result(), resolver::RESOLVED);

  resolver::NetworkEndpoint endpoint;
  ASSERT_TRUE(endpoint.ParseFromString(FromHex("38 05")));
  EXPECT_FALSE(endpoint.has_connection_type());
  EXPECT_EQ(endpoint.connection_type(), resolver::TCP);
  EXPECT_FALSE(endpoint.encrypt_traffic());
}

TEST(QosSettings, ThreeDistinctTypesOfTheSameShape) {
  const auto* rdma = pbrpc::QosSettings::descriptor();
  const auto* resolved = resolver::QosSettings::descriptor();
  EXPECT_NE(rdma, resolved);
  EXPECT_EQ(rdma->full_name(), "varnelo.pbrpc.QosSettings");
  EXPECT_EQ(resolved->full_name(), "varnelo.resolver.QosSettings");
  resolver::QosSettings from;
  from.set_ib_traffic_class(1);
  from.set_ib_service_level(2);
  from.set_roce_dscp(26);
  pbrpc::QosSettings to;
  ASSERT_TRUE(to.ParseFromString(from.SerializeAsString()));
  EXPECT_EQ(to.roce_dscp(), 26);
}

TEST(Verbs, FieldsFiveAndSixOfTheRequestAreKept) {
  pbrpc::ConnectQueuePairRequest request;
  ASSERT_TRUE(request.ParseFromString(FromHex("18 01 28 07 30 01")));
  EXPECT_EQ(request.priority(), 1);
  EXPECT_EQ(Hex(request.SerializeAsString()), "18 01 28 07 30 01");

  pbrpc::ConnectQueuePairResponse response;
  EXPECT_FALSE(response.has_address());
  EXPECT_FALSE(response.address().has_gid());
}

}  // namespace
}  // namespace varnelo
