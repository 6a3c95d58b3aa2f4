// Byte-exact encodings of the configuration, registry, user-management and
// metadata-database records, both ways: what a built message serialises to,
// and what the same bytes (or an equivalent packed or reordered form) parse
// back to. Peers written against these encodings must keep understanding
// the library, so each case is a known answer, not a round trip alone.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "metadata/MRCDATAMODEL.pb.h"
#include "registry/AUTOMATION.pb.h"
#include "registry/CONFIGURATION.pb.h"
#include "registry/DIRDATAMODEL.pb.h"
#include "registry/DIRREGISTRY.pb.h"
#include "registry/DIRVOLUMES.pb.h"
#include "registry/GLOBALCONFIGURATION.pb.h"
#include "registry/QUOTADATAMODEL.pb.h"
#include "registry/REMOTECONFIGURATION.pb.h"
#include "registry/USERMGMT.pb.h"
#include "registry/VOLUMECONFIGURATION.pb.h"

namespace varnelo {
namespace {

namespace gpb = google::protobuf;
namespace mrcdb = roriririzuduv::mrc::db;

// "0A 02" -> the two bytes 0x0A 0x02.
std::string Bytes(const std::string& hex) {
  std::string out;
  std::string digits;
  for (char c : hex) {
    if (c == ' ') continue;
    digits += c;
    if (digits.size() == 2) {
      out += static_cast<char>(std::stoi(digits, nullptr, 16));
      digits.clear();
    }
  }
  EXPECT_TRUE(digits.empty()) << hex;
  return out;
}

std::string UpperHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

template <typename T>
std::unique_ptr<gpb::Message> MakeMessage(const std::function<void(T*)>& fill) {
  auto message = std::make_unique<T>();
  fill(message.get());
  return message;
}

struct GoldenCase {
  const char* what;
  std::function<std::unique_ptr<gpb::Message>()> build;
  const char* hex;
};

const std::vector<GoldenCase>& GoldenCases() {
  static const auto* cases = new std::vector<GoldenCase>{
      {"set-up request of a client",
       [] {
         return MakeMessage<dir::SetupServiceRequest>([](auto* m) {
           m->set_service_type(dir::CLIENT);
           m->set_service_revision(1);
         });
       },
       "18 14 28 01"},
      {"minimal revision of the metadata service",
       [] {
         return MakeMessage<dir::SetupServiceResponse>([](auto* m) {
           auto* revision = m->add_minimal_revision();
           revision->set_service_type(dir::METADATA_SERVICE);
           revision->set_revision(3);
         });
       },
       "3A 04 08 01 10 03"},
      {"failure domain type set to its default",
       [] {
         return MakeMessage<dir::FailureDomainInfo>(
             [](auto* m) { m->set_domain_type(pbrpc::db::MACHINE); });
       },
       "10 00"},
      {"service filter, one tag per element",
       [] {
         return MakeMessage<dir::GetServicesRequest>([](auto* m) {
           m->add_service_type(
               dir::db::NetworkServiceRegistration::METADATA_SERVICE);
           m->add_service_type(dir::db::NetworkServiceRegistration::CLIENT);
         });
       },
       "08 01 08 04"},
      {"empty endpoints are present",
       [] {
         return MakeMessage<dir::ServiceDescription>([](auto* m) {
           m->add_network_addresses();
           m->mutable_status_server();
         });
       },
       "12 00 42 00"},
      {"deregistration flag true",
       [] {
         return MakeMessage<dir::DeleteServiceRequest>(
             [](auto* m) { m->set_deregister_available_service(true); });
       },
       "10 01"},
      {"deregistration flag false",
       [] {
         return MakeMessage<dir::DeregisterServiceRequest>(
             [](auto* m) { m->set_deregister_available_service(false); });
       },
       "10 00"},
      {"device state in number order",
       [] {
         return MakeMessage<dir::StorageDeviceState>([](auto* m) {
           m->set_detected_disk_type(dir::ROTATING_DISK);
           m->set_status(dir::db::StorageDevice::OFFLINE);
           m->set_device_id(1);
         });
       },
       "08 01 38 02 60 02"},
      {"two-byte tag of the device capacity",
       [] {
         return MakeMessage<dir::StorageDeviceState>(
             [](auto* m) { m->set_device_capacity(1); });
       },
       "C8 01 01"},
      {"empty device health",
       [] {
         return MakeMessage<dir::StorageDeviceState>(
             [](auto* m) { m->mutable_device_health(); });
       },
       "8A 01 00"},
      {"dynamic device figures",
       [] {
         return MakeMessage<dir::DynamicStorageDeviceInfo>([](auto* m) {
           m->set_object_loader_fetching_bytes(7);
           m->set_usedbytes(5);
         });
       },
       "10 05 E0 01 07"},
      {"utilisation as a little-endian double",
       [] {
         return MakeMessage<dir::DynamicStorageDeviceInfo>(
             [](auto* m) { m->set_current_utilization(0.5); });
       },
       "51 00 00 00 00 00 00 E0 3F"},
      {"camel-case flag",
       [] {
         return MakeMessage<dir::DynamicStorageDeviceInfo>(
             [](auto* m) { m->set_isempty(true); });
       },
       "18 01"},
      {"location flag",
       [] {
         return MakeMessage<dir::RegisterLocationRequest>([](auto* m) {
           m->set_deregister_all_other_device_locations(true);
         });
       },
       "68 01"},
      {"device ids unpacked",
       [] {
         return MakeMessage<dir::GetStorageDevicesRequest>([](auto* m) {
           m->add_device_id(1);
           m->add_device_id(300);
         });
       },
       "08 01 08 AC 02"},
      {"listed device ids unpacked",
       [] {
         return MakeMessage<dir::ListDevicesRequest>([](auto* m) {
           m->add_device(1);
           m->add_device(300);
         });
       },
       "08 01 08 AC 02"},
      {"target mount state",
       [] {
         return MakeMessage<dir::DeviceMountState>([](auto* m) {
           m->set_target_mount_state(dir::db::StorageDevice::UNMOUNTED);
         });
       },
       "18 02"},
      {"device count of zero is present",
       [] {
         return MakeMessage<dir::GetDeviceStatsResponse>(
             [](auto* m) { m->set_registered_device_count(0); });
       },
       "08 00"},
      {"empty mount state of a device",
       [] {
         return MakeMessage<dir::DeviceState>(
             [](auto* m) { m->mutable_device_mount_state(); });
       },
       "32 00"},
      {"audit log page size",
       [] {
         return MakeMessage<dir::GetAuditLogRequest>(
             [](auto* m) { m->set_logs_limit(10); });
       },
       "20 0A"},
      {"empty audit start key",
       [] {
         return MakeMessage<dir::GetAuditLogRequest>(
             [](auto* m) { m->mutable_start_at_key(); });
       },
       "32 00"},
      {"audit reset flag false",
       [] {
         return MakeMessage<dir::ResetAuditDatabaseRequest>(
             [](auto* m) { m->set_remove(false); });
       },
       "08 00"},
      {"device types unpacked",
       [] {
         return MakeMessage<dir::UpdateDeviceRequest>([](auto* m) {
           m->add_device_type(dir::DATA_DEVICE);
           m->add_device_type(dir::METADATA_DEVICE);
         });
       },
       "28 0A 28 0B"},
      {"user name of an import, empty but present",
       [] {
         return MakeMessage<dir::ImportAccessKeysRequest>(
             [](auto* m) { m->set_user_name(""); });
       },
       "0A 00"},
      {"volume replica",
       [] {
         return MakeMessage<dir::db::FilesystemVolumeReplica>(
             [](auto* m) { m->set_device_id(5); });
       },
       "08 05"},
      {"empty volume record",
       [] {
         return MakeMessage<dir::db::UuidRecord>(
             [](auto* m) { m->mutable_volume(); });
       },
       "1A 00"},
      {"configuration record of an empty volume configuration",
       [] {
         return MakeMessage<dir::db::ConfigurationRecord>([](auto* m) {
           m->mutable_volume_configuration()->mutable_volume_configuration();
         });
       },
       "0A 02 0A 00"},
      {"registered volume in number order",
       [] {
         return MakeMessage<dir::RegisteredVolume>([](auto* m) {
           m->set_replica_set_version(2);
           m->set_preferred_primary_replica_id(1);
           m->mutable_dynamic_info();
         });
       },
       "22 00 78 01 A0 01 02"},
      {"replica device ids unpacked",
       [] {
         return MakeMessage<dir::RegisteredVolume>([](auto* m) {
           m->add_replica_device_ids(5);
           m->add_replica_device_ids(7);
         });
       },
       "18 05 18 07"},
      {"preprocessing state set to its default",
       [] {
         return MakeMessage<dir::AsyncReplicationState>([](auto* m) {
           m->set_preprocessing_state(dir::AsyncReplicationState::NONE);
         });
       },
       "28 00"},
      {"tombstone reset flag false",
       [] {
         return MakeMessage<dir::ResetTombstonesRequest>(
             [](auto* m) { m->set_remove(false); });
       },
       "08 00"},
      {"resource unit at value 0",
       [] {
         return MakeMessage<pbrpc::db::Resource>(
             [](auto* m) { m->set_unit(pbrpc::db::Resource::SPINDLE_TIME); });
       },
       "08 00"},
      {"alert hours unpacked",
       [] {
         return MakeMessage<pbrpc::db::RestrictTime>([](auto* m) {
           m->add_restrict_to_hours(0);
           m->add_restrict_to_hours(12);
           m->add_restrict_to_hours(23);
         });
       },
       "08 00 08 0C 08 17"},
      {"policy engine switch false",
       [] {
         return MakeMessage<pbrpc::GetPolicyEngineEnabledResponse>(
             [](auto* m) { m->set_enabled(false); });
       },
       "08 00"},
      {"empty system configuration in a stream",
       [] {
         return MakeMessage<pbrpc::StreamSystemConfigurationResponse>(
             [](auto* m) { m->mutable_system_configuration(); });
       },
       "0A 00"},
      {"band fraction as a little-endian float",
       [] {
         return MakeMessage<pbrpc::db::SystemConfiguration_RebalanceDataPolicy>(
             [](auto* m) { m->set_keep_usage_within_band_fraction(0.5f); });
       },
       "15 00 00 00 3F"},
      {"remote client configuration present but empty",
       [] {
         return MakeMessage<dir::RemoteServiceConfiguration>(
             [](auto* m) { m->mutable_client_config(); });
       },
       "12 00"},
      {"volume configuration in number order",
       [] {
         return MakeMessage<pbrpc::VolumeConfiguration>([](auto* m) {
           m->mutable_prefetch_configuration();
           m->mutable_metadata_cache_configuration();
           m->mutable_io_policy();
           m->mutable_security_configuration();
         });
       },
       "0A 00 22 00 62 00 6A 00"},
      {"negative int32 sign-extended",
       [] {
         return MakeMessage<pbrpc::VolumePrefetchConfiguration>(
             [](auto* m) { m->set_regex_match_index(-1); });
       },
       "10 FF FF FF FF FF FF FF FF FF 01"},
      {"layout version zero",
       [] {
         return MakeMessage<mrcdb::FileLayout>(
             [](auto* m) { m->set_version(0); });
       },
       "10 00"},
      {"segment creation type set to its default",
       [] {
         return MakeMessage<mrcdb::FileMetadata>([](auto* m) {
           m->set_segment_creation_type(mrcdb::FileMetadata::UNKNOWN);
         });
       },
       "A0 01 00"},
      {"overlay file ids unpacked with two-byte tags",
       [] {
         return MakeMessage<mrcdb::FileMetadata>([](auto* m) {
           m->add_overlay_file_id(1);
           m->add_overlay_file_id(2);
         });
       },
       "90 01 01 90 01 02"},
      {"placeholder flag true",
       [] {
         return MakeMessage<mrcdb::FileErrorDetailsIndexValue>(
             [](auto* m) { m->set_dummy_field(true); });
       },
       "B8 3E 01"},
      {"placeholder flag false",
       [] {
         return MakeMessage<mrcdb::FileErrorDetailsIndexValue>(
             [](auto* m) { m->set_dummy_field(false); });
       },
       "B8 3E 00"},
      {"fetch order set to its default",
       [] {
         return MakeMessage<mrcdb::RemoteFileStub_MaterializerCommand>(
             [](auto* m) {
               m->set_fetch_order(
                   mrcdb::RemoteFileStub_MaterializerCommand::DONT_FETCH);
             });
       },
       "08 01"},
  };
  return *cases;
}

TEST(RegistryWireGolden, SerialisesToTheKnownBytesAndParsesBack) {
  for (const GoldenCase& c : GoldenCases()) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<gpb::Message> built = c.build();
    EXPECT_EQ(UpperHex(built->SerializeAsString()), c.hex);

    std::unique_ptr<gpb::Message> parsed(built->New());
    ASSERT_TRUE(parsed->ParseFromString(Bytes(c.hex)));
    EXPECT_TRUE(gpb::util::MessageDifferencer::Equals(*parsed, *built));
    EXPECT_EQ(UpperHex(parsed->SerializeAsString()), c.hex);
  }
}

// Input that is not in the canonical form: packed runs, values that the
// enums do not declare, and fields under numbers that are reserved or
// undeclared. The check says what the parsed message holds; the output is
// what serialising it again writes.
struct ParseCase {
  const char* what;
  const gpb::Message* prototype;
  const char* input;
  std::function<void(const gpb::Message&)> check;
  const char* output;
};

template <typename T>
std::function<void(const gpb::Message&)> Check(
    const std::function<void(const T&)>& check) {
  return [check](const gpb::Message& message) {
    check(static_cast<const T&>(message));
  };
}

const std::vector<ParseCase>& ParseCases() {
  static const auto* cases = new std::vector<ParseCase>{
      {"packed service filter", &dir::GetServicesRequest::default_instance(),
       "0A 02 01 04", Check<dir::GetServicesRequest>([](const auto& m) {
         ASSERT_EQ(m.service_type_size(), 2);
         EXPECT_EQ(m.service_type(1),
                   dir::db::NetworkServiceRegistration::CLIENT);
       }),
       "08 01 08 04"},
      {"undeclared element inside a packed run",
       &dir::GetServicesRequest::default_instance(), "0A 03 01 09 04",
       Check<dir::GetServicesRequest>(
           [](const auto& m) { EXPECT_EQ(m.service_type_size(), 2); }),
       "08 01 08 04 08 09"},
      {"packed device ids", &dir::GetStorageDevicesRequest::default_instance(),
       "0A 03 01 AC 02",
       Check<dir::GetStorageDevicesRequest>([](const auto& m) {
         ASSERT_EQ(m.device_id_size(), 2);
         EXPECT_EQ(m.device_id(1), 300);
       }),
       "08 01 08 AC 02"},
      {"undeclared device type inside a packed run",
       &dir::UpdateDeviceRequest::default_instance(), "2A 03 0A 63 0B",
       Check<dir::UpdateDeviceRequest>([](const auto& m) {
         ASSERT_EQ(m.device_type_size(), 2);
         EXPECT_EQ(m.device_type(0), dir::DATA_DEVICE);
         EXPECT_EQ(m.device_type(1), dir::METADATA_DEVICE);
       }),
       "28 0A 28 0B 28 63"},
      {"undeclared role among unpacked roles",
       &dir::GetMyRolesResponse::default_instance(), "08 08 08 07 08 01",
       Check<dir::GetMyRolesResponse>([](const auto& m) {
         ASSERT_EQ(m.role_size(), 2);
         EXPECT_EQ(m.role(0), pbrpc::db::FILESYSTEM_ADMIN);
         EXPECT_EQ(m.role(1), pbrpc::db::SUPER_USER);
       }),
       "08 08 08 01 08 07"},
      {"undeclared role among packed roles",
       &dir::GetMyRolesResponse::default_instance(), "0A 03 08 07 01",
       Check<dir::GetMyRolesResponse>(
           [](const auto& m) { EXPECT_EQ(m.role_size(), 2); }),
       "08 08 08 01 08 07"},
      {"undeclared service type stays unknown",
       &dir::SetupServiceRequest::default_instance(), "18 04 28 01",
       Check<dir::SetupServiceRequest>([](const auto& m) {
         EXPECT_FALSE(m.has_service_type());
         EXPECT_EQ(m.service_type(), dir::METADATA_SERVICE);
       }),
       "28 01 18 04"},
      {"undeclared failure domain type",
       &dir::FailureDomainInfo::default_instance(), "10 07",
       Check<dir::FailureDomainInfo>([](const auto& m) {
         EXPECT_FALSE(m.has_domain_type());
         EXPECT_EQ(m.domain_type(), pbrpc::db::MACHINE);
       }),
       "10 07"},
      {"undeclared role goes after the last known field",
       &dir::CreateUserRequest::default_instance(), "28 07 42 01 67",
       Check<dir::CreateUserRequest>([](const auto& m) {
         EXPECT_FALSE(m.has_role());
         EXPECT_EQ(m.role(), pbrpc::db::SUPER_USER);
         EXPECT_EQ(m.primary_group(), "g");
       }),
       "42 01 67 28 07"},
      {"reserved and undeclared numbers of a device state",
       &dir::StorageDeviceState::default_instance(), "28 01 80 01 02 08 07",
       Check<dir::StorageDeviceState>([](const auto& m) {
         EXPECT_EQ(m.device_id(), 7);
         EXPECT_EQ(m.GetReflection()->GetUnknownFields(m).field_count(), 2);
       }),
       "08 07 28 01 80 01 02"},
      {"reserved number of a volume configuration",
       &pbrpc::VolumeConfiguration::default_instance(), "10 05 0A 00",
       Check<pbrpc::VolumeConfiguration>(
           [](const auto& m) { EXPECT_TRUE(m.has_security_configuration()); }),
       "0A 00 10 05"},
      {"mapping policy outside its enum",
       &pbrpc::VolumeSecurityConfiguration::default_instance(), "18 00",
       Check<pbrpc::VolumeSecurityConfiguration>([](const auto& m) {
         EXPECT_FALSE(m.has_user_and_group_mapping_policy());
         EXPECT_EQ(m.user_and_group_mapping_policy(),
                   pbrpc::VolumeSecurityConfiguration::DENY_UNKNOWN);
       }),
       "18 00"},
      {"packed overlay file ids", &mrcdb::FileMetadata::default_instance(),
       "92 01 02 01 02", Check<mrcdb::FileMetadata>([](const auto& m) {
         EXPECT_EQ(m.overlay_file_id_size(), 2);
       }),
       "90 01 01 90 01 02"},
      {"undeclared segment creation type",
       &mrcdb::FileMetadata::default_instance(), "A0 01 03",
       Check<mrcdb::FileMetadata>([](const auto& m) {
         EXPECT_FALSE(m.has_segment_creation_type());
         EXPECT_EQ(m.segment_creation_type(), mrcdb::FileMetadata::UNKNOWN);
       }),
       "A0 01 03"},
      {"packed alert hours", &pbrpc::db::RestrictTime::default_instance(),
       "0A 03 00 0C 17 08 05",
       Check<pbrpc::db::RestrictTime>([](const auto& m) {
         ASSERT_EQ(m.restrict_to_hours_size(), 4);
         EXPECT_EQ(m.restrict_to_hours(3), 5);
       }),
       "08 00 08 0C 08 17 08 05"},
      {"empty response keeps whatever arrives",
       &dir::RegisterServiceResponse::default_instance(), "08 01 12 01 61",
       Check<dir::RegisterServiceResponse>([](const auto& m) {
         EXPECT_EQ(m.GetReflection()->GetUnknownFields(m).field_count(), 2);
       }),
       "08 01 12 01 61"},
      {"feature state keeps whatever arrives",
       &dir::SetupServiceResponse::default_instance(), "42 04 08 01 10 02",
       Check<dir::SetupServiceResponse>(
           [](const auto& m) { ASSERT_EQ(m.feature_state_size(), 1); }),
       "42 04 08 01 10 02"},
  };
  return *cases;
}

TEST(RegistryWireGolden, ParsesOtherFormsAndKeepsWhatItDoesNotKnow) {
  for (const ParseCase& c : ParseCases()) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<gpb::Message> parsed(c.prototype->New());
    ASSERT_TRUE(parsed->ParseFromString(Bytes(c.input)));
    c.check(*parsed);
    EXPECT_EQ(UpperHex(parsed->SerializeAsString()), c.output);
  }
}

TEST(RegistryWireGolden, UnsetEnumFieldsReadTheirFirstOrExplicitValue) {
  // Enums that begin above 0 read their first value; explicit defaults win.
  dir::StorageDeviceState state;
  EXPECT_EQ(state.status(), dir::db::StorageDevice::ONLINE);
  EXPECT_EQ(state.filesystem_check_before_mount(),
            dir::db::StorageDevice::ENABLED);
  EXPECT_EQ(state.latest_device_mode_change_owner(),
            dir::db::StorageDevice::USER);
  dir::db::StorageDevice device;
  EXPECT_EQ(device.filesystem_check_before_mount(),
            dir::db::StorageDevice::DISABLED);
  EXPECT_EQ(device.trim_device_method(),
            dir::db::StorageDevice::DISCARD_MOUNT_OPTION);
  pbrpc::db::UserConfiguration user;
  EXPECT_EQ(user.hash_method(), pbrpc::db::SALTED_SHA512);
  dir::db::S3Metadata_Bucket bucket;
  EXPECT_EQ(bucket.object_lock_default_mode(), dir::db::S3Metadata::GOVERNANCE);
  mrcdb::DynamicFileMetadata dynamic;
  EXPECT_EQ(dynamic.local_file_state(), mrcdb::DynamicFileMetadata::ONLINE);
  pbrpc::VolumeConfiguration configuration;
  EXPECT_EQ(configuration.security_configuration().windows_group_selection(),
            pbrpc::VolumeSecurityConfiguration::USERNAME);
  EXPECT_FALSE(configuration.has_security_configuration());
  EXPECT_TRUE(configuration.SerializeAsString().empty());
}

}  // namespace
}  // namespace varnelo
