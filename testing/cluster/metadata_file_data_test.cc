// Copyright the libvarnelo authors.
//
// The test metadata service's data-path calls (pbrpc::MRCService) and the
// volume configuration, through the raw client: segments on demand, file
// sizes by truncate epoch, capability renewal; and hostile requests, which
// must get an error answer and leave the service serving (run under ASan).

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "file_capability.h"
#include "gtest/gtest.h"
#include "metadata/MRCMANAGEMENT.pb.h"
#include "metadata_calls_for_testing.h"
#include "metadata_service.h"

namespace varnelo::cluster {
namespace {

class MetadataFileDataTest : public MetadataServiceFixture {
 protected:
  // A new file of alice, opened read-write.
  pbrpc::openResponse NewFile(const std::string& name) {
    const auto answer = Open(kRootId, name, kCreat | kRdwr);
    EXPECT_EQ(answer.Outcome(), "ok") << answer.error.error_message();
    return answer.response;
  }

  static const pbrpc::FileAccessCapability& CapOf(
      const pbrpc::openResponse& open) {
    return open.file_storage_descriptor().access_capability();
  }

  Answer<pbrpc::GetOrCreateSegmentResponse> Segment(
      const pbrpc::FileAccessCapability& cap, std::optional<int64_t> offset) {
    pbrpc::GetOrCreateSegmentRequest request;
    *request.mutable_access_capability() = cap;
    if (offset.has_value()) {
      request.set_offset(*offset);
    }
    return client_->Mrc<pbrpc::GetOrCreateSegmentResponse>(
        kGetOrCreateSegmentProc, request);
  }

  std::string UpdateSize(const pbrpc::FileAccessCapability& cap, int64_t size,
                         int64_t epoch) {
    pbrpc::UpdateFileSizeRequest request;
    *request.mutable_access_capability() = cap;
    request.mutable_file_size_record()->set_logical_size_in_bytes(size);
    request.mutable_file_size_record()->set_truncate_epoch(epoch);
    return client_
        ->Mrc<pbrpc::UpdateFileSizeResponse>(kUpdateFileSizeProc, request)
        .Outcome();
  }

  std::pair<int64_t, int64_t> SizeAndEpoch(
      const pbrpc::FileAccessCapability& cap) {
    pbrpc::GetFileSizeAndTruncateEpochRequest request;
    *request.mutable_access_capability() = cap;
    const auto answer =
        client_->Mrc<pbrpc::GetFileSizeAndTruncateEpochResponse>(
            kGetFileSizeAndTruncateEpochProc, request);
    EXPECT_EQ(answer.Outcome(), "ok");
    return {answer.response.file_size(), answer.response.truncate_epoch()};
  }

  Answer<pbrpc::RenewMultipleCredentialsResponse> Renew(
      const std::vector<pbrpc::FileAccessCapability>& caps) {
    pbrpc::RenewMultipleCredentialsRequest request;
    for (const auto& cap : caps) {
      *request.add_file_access_capability() = cap;
    }
    return client_->Mrc<pbrpc::RenewMultipleCredentialsResponse>(
        kRenewMultipleCredentialsProc, request);
  }
};

TEST_F(MetadataFileDataTest, SegmentsAreAllocatedOnDemand) {
  const pbrpc::openResponse open = NewFile("f");
  const pbrpc::FileAccessCapability& cap = CapOf(open);
  const int64_t length =
      open.file_storage_descriptor().file_layout().segment(0).length();
  const auto known = Segment(cap, std::nullopt);
  ASSERT_EQ(known.Outcome(), "ok");
  EXPECT_EQ(known.response.file_layout().segment_size(), 1);

  const auto allocated = Segment(cap, 2 * length + length / 2);
  ASSERT_EQ(allocated.Outcome(), "ok");
  const pbrpc::FileLayout& layout = allocated.response.file_layout();
  ASSERT_EQ(layout.segment_size(), 2);
  EXPECT_EQ(layout.segment(0).start_offset(), 0);
  EXPECT_EQ(layout.segment(1).start_offset(), 2 * length);
  EXPECT_EQ(layout.segment(1).length(), length);
  EXPECT_EQ(layout.segment(1).stripe(0).device_id_size(), 3);
  EXPECT_GT(layout.version(),
            open.file_storage_descriptor().file_layout().version());
  const pbrpc::FileAccessCapability& renewed =
      allocated.response.access_capability();
  EXPECT_TRUE(SignatureHolds(kKey, renewed));
  EXPECT_EQ(renewed.file_layout_version(), layout.version());
  // A segment in between goes in its place; asking again adds nothing.
  ASSERT_EQ(Segment(cap, length).Outcome(), "ok");
  const auto three = Segment(cap, length + 1);
  ASSERT_EQ(three.response.file_layout().segment_size(), 3);
  EXPECT_EQ(three.response.file_layout().segment(1).start_offset(), length);
  // The layout is the file's: a later open shows it.
  EXPECT_EQ(OpenById(open.stat().file_id(), kRdonly)
                .response.file_storage_descriptor()
                .file_layout()
                .segment_size(),
            3);

  pbrpc::FileAccessCapability reader =
      CapOf(OpenById(open.stat().file_id(), kRdonly).response);
  EXPECT_EQ(Segment(reader, 10 * length).Outcome(), "POSIX_ERROR_EACCES");
  pbrpc::FileAccessCapability forged = cap;
  forged.set_global_expiration_timestamp_ms(
      cap.global_expiration_timestamp_ms() + 1);
  EXPECT_EQ(Segment(forged, std::nullopt).Outcome(), "POSIX_ERROR_EACCES");
  EXPECT_EQ(Segment(cap, -1).Outcome(), "POSIX_ERROR_EINVAL");
  EXPECT_EQ(Segment(cap, std::numeric_limits<int64_t>::max()).Outcome(),
            "POSIX_ERROR_EINVAL");
}

TEST_F(MetadataFileDataTest, FileSizesFollowTruncateEpochs) {
  const pbrpc::openResponse open = NewFile("f");
  const pbrpc::FileAccessCapability& cap = CapOf(open);
  EXPECT_EQ(SizeAndEpoch(cap), std::make_pair(int64_t{0}, int64_t{0}));
  ASSERT_EQ(UpdateSize(cap, 100, 0), "ok");
  ASSERT_EQ(UpdateSize(cap, 50, 0), "ok");  // within an epoch: only grows
  EXPECT_EQ(SizeAndEpoch(cap), std::make_pair(int64_t{100}, int64_t{0}));

  pbrpc::FTruncateRequest truncate;
  *truncate.mutable_access_capability() = cap;
  truncate.set_new_file_size(10);
  const auto cut =
      client_->Mrc<pbrpc::FTruncateResponse>(kFTruncateProc, truncate);
  ASSERT_EQ(cut.Outcome(), "ok");
  EXPECT_EQ(cut.response.truncate_epoch(), 1);
  EXPECT_EQ(SizeAndEpoch(cap), std::make_pair(int64_t{10}, int64_t{1}));
  ASSERT_EQ(UpdateSize(cap, 500, 0), "ok");  // a stale epoch is ignored
  EXPECT_EQ(SizeAndEpoch(cap), std::make_pair(int64_t{10}, int64_t{1}));
  ASSERT_EQ(UpdateSize(cap, 30, 1), "ok");
  EXPECT_EQ(SizeAndEpoch(cap), std::make_pair(int64_t{30}, int64_t{1}));
  EXPECT_EQ(GetAttr(open.stat().file_id()).response.stat().posix_attrs().size(),
            30);

  // An open with O_TRUNC issues the next epoch.
  const auto reopened = OpenById(open.stat().file_id(), kWronly | kTrunc);
  ASSERT_EQ(reopened.Outcome(), "ok");
  EXPECT_EQ(reopened.response.issued_truncate_epoch(), 2);
  EXPECT_EQ(reopened.response.stat().system_attrs().truncate_epoch(), 2);
  EXPECT_EQ(reopened.response.stat().posix_attrs().size(), 0);
  // Created by an open with O_TRUNC: no epoch issued.
  EXPECT_EQ(Open(kRootId, "new", kCreat | kTrunc | kRdwr)
                .response.issued_truncate_epoch(),
            0);

  pbrpc::UpdateFileSizeRequest mtime;
  *mtime.mutable_access_capability() = cap;
  mtime.mutable_file_size_record()->set_logical_size_in_bytes(0);
  mtime.mutable_file_size_record()->set_truncate_epoch(2);
  mtime.set_new_mtime_s(4242);
  EXPECT_EQ(
      client_->Mrc<pbrpc::UpdateFileSizeResponse>(kUpdateFileSizeProc, mtime)
          .response.new_mtime_s(),
      4242);

  // A truncation that confirms the freeze of a file no snapshot froze is
  // refused and cuts nothing (the confirmed cut of a frozen file: the
  // snapshot tests).
  truncate.set_new_file_size(0);
  truncate.set_confirm_freeze_and_create_overlay(true);
  EXPECT_EQ(client_->Mrc<pbrpc::FTruncateResponse>(kFTruncateProc, truncate)
                .Outcome(),
            "POSIX_ERROR_EINVAL");
  EXPECT_EQ(SizeAndEpoch(cap), std::make_pair(int64_t{0}, int64_t{2}));
  truncate.clear_confirm_freeze_and_create_overlay();

  // A reader neither truncates nor does an expired capability.
  pbrpc::FTruncateRequest by_reader;
  *by_reader.mutable_access_capability() =
      CapOf(OpenById(open.stat().file_id(), kRdonly).response);
  EXPECT_EQ(client_->Mrc<pbrpc::FTruncateResponse>(kFTruncateProc, by_reader)
                .Outcome(),
            "POSIX_ERROR_EACCES");
  now_ms_ = cap.global_expiration_timestamp_ms();
  EXPECT_EQ(client_->Mrc<pbrpc::FTruncateResponse>(kFTruncateProc, truncate)
                .Outcome(),
            "POSIX_ERROR_EACCES");
}

TEST_F(MetadataFileDataTest, CredentialsAreRenewed) {
  const pbrpc::openResponse open = NewFile("f");
  const pbrpc::openResponse unlinked_open = NewFile("gone-but-open");
  const pbrpc::openResponse forgotten = NewFile("forgotten");
  ASSERT_EQ(Unlink(kRootId, "gone-but-open").Outcome(), "ok");
  ASSERT_EQ(Unlink(kRootId, "forgotten").Outcome(), "ok");
  pbrpc::ForgetRequest forget;
  forget.set_volume_uuid(kVolume);
  forget.add_file_or_directory_id(forgotten.stat().file_id());
  forget.add_parent_id(kRootId);
  forget.add_name("forgotten");
  ASSERT_EQ(
      client_->Posix<pbrpc::ForgetResponse>(kForgetEntryProc, forget).Outcome(),
      "ok");
  pbrpc::FileAccessCapability forged = CapOf(open);
  forged.set_access_mode(pbrpc::FileAccessCapability::READ_WRITE_NO_EXTEND);
  pbrpc::FileAccessCapability elsewhere = CapOf(open);
  elsewhere.set_global_file_id("uuid-none:5");
  SignCapability(kKey, &elsewhere);

  now_ms_ += 1'000'000;  // every capability has expired
  const auto renewed = Renew(
      {CapOf(open), CapOf(unlinked_open), CapOf(forgotten), forged, elsewhere});
  ASSERT_EQ(renewed.Outcome(), "ok");
  ASSERT_EQ(renewed.response.renewed_credentials_size(), 5);
  const auto& fresh = renewed.response.renewed_credentials(0);
  EXPECT_EQ(fresh.file_id(), CapOf(open).global_file_id());
  EXPECT_FALSE(fresh.has_permanent_error());
  EXPECT_TRUE(SignatureHolds(kKey, fresh.file_access_capability()));
  EXPECT_GT(fresh.file_access_capability().global_expiration_timestamp_ms(),
            now_ms_);
  EXPECT_EQ(fresh.file_layout().segment_size(), 1);
  EXPECT_FALSE(renewed.response.renewed_credentials(1).has_permanent_error());
  EXPECT_EQ(renewed.response.renewed_credentials(2).permanent_error(),
            pbrpc::DELETED_FILE);
  EXPECT_EQ(renewed.response.renewed_credentials(3).permanent_error(),
            pbrpc::INVALID_SIGNATURE);
  EXPECT_EQ(renewed.response.renewed_credentials(4).permanent_error(),
            pbrpc::INVALID_GLOBAL_FILE_ID);

  std::vector<pbrpc::FileAccessCapability> too_many(kMaxRenewals + 1,
                                                    CapOf(open));
  EXPECT_EQ(Renew(too_many).Outcome(), "INVALID_ARGUMENTS");
}

TEST_F(MetadataFileDataTest, EffectiveVolumeConfiguration) {
  mrc::GetEffectiveVolumeConfigurationRequest request;
  request.set_volume_uuid(kVolume);
  const auto plain =
      client_->Call<mrc::GetEffectiveVolumeConfigurationResponse>(
          kMrcManagementInterfaceId, kGetEffectiveVolumeConfigurationProcId,
          request);
  ASSERT_EQ(plain.Outcome(), "ok");
  EXPECT_FALSE(
      plain.response.configuration().has_metadata_cache_configuration());

  Volume volume = service_->volumes().back();
  ASSERT_EQ(volume.uuid, kVolume);
  volume.configuration.mutable_metadata_cache_configuration()->set_cache_ttl_ms(
      5000);
  volume.configuration.mutable_io_policy()->set_rpc_retry_mode(
      pbrpc::RETRY_INTERACTIVE);
  volume.configuration.mutable_prefetch_configuration()->set_file_name_regex(
      "(.*)\\.jpg");
  service_->AddVolume(volume);
  const auto configured =
      client_->Call<mrc::GetEffectiveVolumeConfigurationResponse>(
          kMrcManagementInterfaceId, kGetEffectiveVolumeConfigurationProcId,
          request);
  ASSERT_EQ(configured.Outcome(), "ok");
  EXPECT_EQ(configured.response.configuration()
                .metadata_cache_configuration()
                .cache_ttl_ms(),
            5000);
  // Opens answer the volume's policy as the effective one.
  EXPECT_EQ(NewFile("f").effective_io_policy().rpc_retry_mode(),
            pbrpc::RETRY_INTERACTIVE);
  request.set_volume_uuid("uuid-none");
  EXPECT_EQ(client_
                ->Call<mrc::GetEffectiveVolumeConfigurationResponse>(
                    kMrcManagementInterfaceId,
                    kGetEffectiveVolumeConfigurationProcId, request)
                .Outcome(),
            "ENTITY_NOT_FOUND");
}

// A volume's id mapping policy comes from its layout text and reaches the
// client with the volume's configuration; a volume without one answers no
// security configuration (the client's default applies).
TEST_F(MetadataFileDataTest, LayoutTextSetsTheIdMappingPolicy) {
  VolumeLayout layout;
  ASSERT_TRUE(ParseVolumeLayout(
      "replicated=1,mapping=USE_NUMERIC_ID_FOR_UNKNOWN", &layout));
  service_->AddVolume(MakeVolume("numeric", layout, {1}));
  ASSERT_TRUE(ParseVolumeLayout("mapping=DENY_UNKNOWN", &layout));
  service_->AddVolume(MakeVolume("deny", layout, {1}));
  struct Case {
    std::string uuid;
    bool has_policy;
    pbrpc::VolumeSecurityConfiguration::MappingPolicy policy;
  };
  const std::vector<Case> cases = {
      {"uuid-numeric", true,
       pbrpc::VolumeSecurityConfiguration::USE_NUMERIC_ID_FOR_UNKNOWN},
      {"uuid-deny", true, pbrpc::VolumeSecurityConfiguration::DENY_UNKNOWN},
      {kVolume, false, pbrpc::VolumeSecurityConfiguration::DENY_UNKNOWN},
  };
  for (const Case& c : cases) {
    mrc::GetEffectiveVolumeConfigurationRequest request;
    request.set_volume_uuid(c.uuid);
    const auto answer =
        client_->Call<mrc::GetEffectiveVolumeConfigurationResponse>(
            kMrcManagementInterfaceId, kGetEffectiveVolumeConfigurationProcId,
            request);
    ASSERT_EQ(answer.Outcome(), "ok") << c.uuid;
    const pbrpc::VolumeSecurityConfiguration& security =
        answer.response.configuration().security_configuration();
    EXPECT_EQ(security.has_user_and_group_mapping_policy(), c.has_policy)
        << c.uuid;
    if (c.has_policy) {
      EXPECT_EQ(security.user_and_group_mapping_policy(), c.policy) << c.uuid;
    }
  }
  for (const char* bad :
       {"mapping=", "mapping=NUMERIC", "mapping=2", "replicated=1,mapping"}) {
    EXPECT_FALSE(ParseVolumeLayout(bad, &layout)) << bad;
  }
}

// Every served method gets bytes that are no message of its type, and
// requests whose values are absurd; each is answered with an error and the
// service keeps serving.
TEST_F(MetadataFileDataTest, HostileRequestsGetErrorAnswers) {
  const std::vector<std::pair<uint32_t, uint32_t>> methods = {
      {kPosixFileInterfaceId, kSetAttrProc},
      {kPosixFileInterfaceId, kGetAttrProc},
      {kPosixFileInterfaceId, kReadlinkProc},
      {kPosixFileInterfaceId, kMkdirProc},
      {kPosixFileInterfaceId, kUnlinkProc},
      {kPosixFileInterfaceId, kRmdirProc},
      {kPosixFileInterfaceId, kSymlinkProc},
      {kPosixFileInterfaceId, kRenameProc},
      {kPosixFileInterfaceId, kLinkProc},
      {kPosixFileInterfaceId, kCreateOrOpenProc},
      {kPosixFileInterfaceId, kReaddirProc},
      {kPosixFileInterfaceId, kSetXattrProc},
      {kPosixFileInterfaceId, kSetXattrsProc},
      {kPosixFileInterfaceId, kGetXattrProc},
      {kPosixFileInterfaceId, kListXattrProc},
      {kPosixFileInterfaceId, kRemoveXattrProc},
      {kPosixFileInterfaceId, kLookupEntryProc},
      {kPosixFileInterfaceId, kForgetEntryProc},
      {kPosixFileInterfaceId, kAccessProc},
      {kPosixFileInterfaceId, kSetAclProc},
      {kPosixFileInterfaceId, kGetAclProc},
      {kPosixFileInterfaceId, kCreateSpecialFileProc},
      {kMrcInterfaceId, kFTruncateProc},
      {kMrcInterfaceId, kUpdateFileSizeProc},
      {kMrcInterfaceId, kGetOrCreateSegmentProc},
      {kMrcInterfaceId, kRenewMultipleCredentialsProc},
      {kMrcInterfaceId, kGetFileSizeAndTruncateEpochProc},
      {kMrcManagementInterfaceId, kGetEffectiveVolumeConfigurationProcId},
  };
  // A truncated length-delimited field, a field of a wrong wire type, and a
  // length of 2 GiB.
  const std::vector<std::string> garbage = {
      std::string("\x0a\x05"
                  "ab",
                  4),
      std::string("\x0b", 1), std::string("\x0a\xff\xff\xff\xff\x07", 6)};
  for (const auto& [interface_id, proc_id] : methods) {
    for (const std::string& bytes : garbage) {
      ASSERT_TRUE(client_->SendBytes(interface_id, proc_id, bytes, kAlice));
      const auto answer = client_->Receive<pbrpc::GetAttrResponse>();
      EXPECT_EQ(answer.Outcome(), "INVALID_ARGUMENTS")
          << interface_id << ":" << proc_id;
    }
  }
  const int64_t dir = Directory(kRootId, "d");
  struct Case {
    const char* what;
    std::function<std::string()> run;
    const char* outcome;
  };
  const std::string long_name(kMaxNameBytes + 1, 'n');
  const std::vector<Case> cases = {
      {"negative id", [&] { return GetAttr(-5).Outcome(); },
       "POSIX_ERROR_ENOENT"},
      {"largest id",
       [&] { return GetAttr(std::numeric_limits<int64_t>::max()).Outcome(); },
       "POSIX_ERROR_ENOENT"},
      {"name too long",
       [&] { return Open(dir, long_name, kCreat | kRdwr).Outcome(); },
       "POSIX_ERROR_EINVAL"},
      {"name with a NUL",
       [&] { return Mkdir(dir, std::string("a\0b", 3)).Outcome(); },
       "POSIX_ERROR_EINVAL"},
      {"empty name", [&] { return Mkdir(dir, "").Outcome(); },
       "POSIX_ERROR_EINVAL"},
      {"cursor of 8 bytes only",
       [&] { return Readdir(dir, 10, std::string(8, '\0')).Outcome(); },
       "POSIX_ERROR_EINVAL"},
      {"cursor of an absurd directory",
       [&] { return Readdir(dir, 10, std::string(8, '\xff') + "x").Outcome(); },
       "POSIX_ERROR_EINVAL"},
      {"snapshot version of no snapshot",
       [&] {
         pbrpc::GetAttrRequest request;
         request.set_volume_uuid(kVolume);
         request.set_file_or_directory_id(dir);
         request.set_snapshot_version(7);
         return client_->Posix<pbrpc::GetAttrResponse>(kGetAttrProc, request)
             .Outcome();
       },
       "POSIX_ERROR_ENOENT"},
      {"oversized extended attribute",
       [&] {
         pbrpc::SetXattrRequest request;
         request.set_volume_uuid(kVolume);
         request.set_file_or_directory_id(dir);
         request.set_name("user.big");
         request.set_value(std::string(kMaxXattrValueBytes + 1, 'v'));
         return client_->Posix<pbrpc::SetXattrResponse>(kSetXattrProc, request)
             .Outcome();
       },
       "POSIX_ERROR_EINVAL"},
      {"capability without a file id",
       [&] {
         pbrpc::FileAccessCapability cap;
         cap.set_global_file_id(kVolume);
         SignCapability(kKey, &cap);
         pbrpc::GetFileSizeAndTruncateEpochRequest request;
         *request.mutable_access_capability() = cap;
         return client_
             ->Mrc<pbrpc::GetFileSizeAndTruncateEpochResponse>(
                 kGetFileSizeAndTruncateEpochProc, request)
             .Outcome();
       },
       "POSIX_ERROR_EINVAL"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.run(), c.outcome) << c.what;
  }
  // A huge limit is bounded; unknown fields are ignored.
  for (int i = 0; i < 3; ++i) Create(dir, "f" + std::to_string(i));
  EXPECT_EQ(Readdir(dir, 0xffffffffu).response.entries_size(), 5);
  pbrpc::GetAttrRequest request;
  request.set_volume_uuid(kVolume);
  request.set_file_or_directory_id(dir);
  std::string bytes =
      request.SerializeAsString() + std::string("\xf8\x7f\x01", 3);
  ASSERT_TRUE(
      client_->SendBytes(kPosixFileInterfaceId, kGetAttrProc, bytes, kAlice));
  EXPECT_EQ(client_->Receive<pbrpc::GetAttrResponse>().Outcome(), "ok");
}

}  // namespace
}  // namespace varnelo::cluster
