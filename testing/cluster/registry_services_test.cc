// Copyright the libvarnelo authors.
//
// The registry's service, volume and user calls through the raw client,
// with the held-open volume-mapping stream read frame by frame.

#include "registry_services.h"

#include <memory>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "metadata_calls_for_testing.h"
#include "registry/DIRTYPES.pb.h"
#include "registry/USERMGMT.pb.h"

namespace varnelo::cluster {
namespace {

class RegistryServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PeerOptions options;
    options.udp = false;
    peer_ = std::make_unique<RpcPeer>(options);
    registry_ = std::make_unique<RegistryServices>(peer_.get());
    registry_->SetVolume({"uuid-a", "a", "t1", "tenant-one"});
    registry_->SetVolume({"uuid-b", "b", "t2", "tenant-two"});
    peer_->Start();
    client_ = std::make_unique<MetadataClient>(peer_->tcp_port());
  }

  void TearDown() override {
    client_.reset();
    peer_->Stop();
  }

  template <typename Response>
  Answer<Response> Volumes(uint32_t proc,
                           const google::protobuf::MessageLite& request) {
    return client_->Call<Response>(kVolumeRegistryInterfaceId, proc, request);
  }

  // The next frame of a stream: its mappings, and whether it was interim.
  struct StreamFrame {
    bool received = false;
    bool interim = false;
    dir::StreamVolumeMappingsResponse response;
  };
  static StreamFrame ReadStream(MetadataClient* client) {
    StreamFrame frame;
    std::optional<Frame> raw =
        client->raw()->ReadFrame(std::chrono::seconds(5));
    if (!raw.has_value()) {
      return frame;
    }
    frame.received = true;
    frame.interim = raw->header.interim_response();
    EXPECT_EQ(raw->header.message_type(), pbrpc::RPC_RESPONSE_SUCCESS);
    EXPECT_TRUE(frame.response.ParseFromString(raw->message));
    return frame;
  }

  std::unique_ptr<RpcPeer> peer_;
  std::unique_ptr<RegistryServices> registry_;
  std::unique_ptr<MetadataClient> client_;
};

TEST_F(RegistryServicesTest, ServiceRegistration) {
  dir::SetupServiceResponse answer;
  answer.set_cluster_uuid("cluster-7");
  answer.set_failure_domain_path("/dc1/rack2");
  auto* constant = answer.add_global_constant();
  constant->set_name("volume_list_ttl_s");
  constant->set_value("5");
  auto* revision = answer.add_minimal_revision();
  revision->set_service_type(dir::METADATA_SERVICE);
  revision->set_revision(3);
  registry_->SetSetupAnswer(answer);

  dir::SetupServiceRequest setup;
  setup.set_service_uuid("client-1");
  setup.set_service_type(dir::CLIENT);
  const auto set_up = client_->Call<dir::SetupServiceResponse>(
      kServiceRegistryInterfaceId, kSetupServiceProcId, setup);
  ASSERT_EQ(set_up.Outcome(), "ok");
  EXPECT_EQ(set_up.response.cluster_uuid(), "cluster-7");
  EXPECT_EQ(set_up.response.failure_domain_path(), "/dc1/rack2");
  ASSERT_EQ(set_up.response.minimal_revision_size(), 1);
  EXPECT_EQ(set_up.response.minimal_revision(0).revision(), 3);
  EXPECT_EQ(set_up.response.global_constant(0).value(), "5");
  ASSERT_EQ(registry_->setups().size(), 1u);

  dir::RegisterServiceRequest registration;
  registration.set_service_uuid("client-1");
  registration.mutable_status_server()->set_port(8080);
  EXPECT_EQ(
      client_
          ->Call<dir::RegisterServiceResponse>(
              kServiceRegistryInterfaceId, kRegisterServiceProcId, registration)
          .Outcome(),
      "ok");
  EXPECT_EQ(registry_->registrations().at("client-1").status_server().port(),
            8080);
  dir::DeleteServiceRequest removal;
  removal.set_service_uuid("client-1");
  removal.set_deregister_available_service(true);
  EXPECT_EQ(client_
                ->Call<dir::DeleteServiceResponse>(
                    kServiceRegistryInterfaceId, kDeleteServiceProcId, removal)
                .Outcome(),
            "ok");
  EXPECT_TRUE(registry_->registrations().empty());
  EXPECT_EQ(client_
                ->Call<dir::DeleteServiceResponse>(
                    kServiceRegistryInterfaceId, kDeleteServiceProcId, removal)
                .Outcome(),
            "ENTITY_NOT_FOUND");
}

TEST_F(RegistryServicesTest, VolumesAndUsers) {
  dir::GetVolumeListRequest list;
  EXPECT_EQ(Volumes<dir::GetVolumeListResponse>(kGetVolumeListProcId, list)
                .response.volume_size(),
            2);
  list.set_tenant_domain("tenant-two");
  const auto two =
      Volumes<dir::GetVolumeListResponse>(kGetVolumeListProcId, list);
  ASSERT_EQ(two.response.volume_size(), 1);
  EXPECT_EQ(two.response.volume(0).uuid(), "uuid-b");
  EXPECT_EQ(two.response.volume(0).tenant_id(), "t2");

  dir::StatVolumeRequest stat;
  stat.add_volume_uuid("uuid-a");
  const auto stated = Volumes<dir::StatVolumeResponse>(kStatVolumeProcId, stat);
  ASSERT_EQ(stated.Outcome(), "ok");
  ASSERT_EQ(stated.response.stat_record_size(), 1);
  EXPECT_EQ(stated.response.stat_record(0).fsid(), "uuid-a");
  EXPECT_EQ(stated.response.stat_record(0).bsize(), 4096);
  EXPECT_GT(stated.response.stat_record(0).bavail(), 0);
  stat.add_volume_uuid("uuid-none");
  EXPECT_EQ(Volumes<dir::StatVolumeResponse>(kStatVolumeProcId, stat).Outcome(),
            "ENTITY_NOT_FOUND");

  dir::GetVolumeTenantRequest tenant;
  tenant.set_volume_uuid("uuid-a");
  EXPECT_EQ(
      Volumes<dir::GetVolumeTenantResponse>(kGetVolumeTenantProcId, tenant)
          .response.tenant_domain(),
      "tenant-one");

  registry_->SetTenantOfUser("t1");
  const auto me = client_->Call<dir::WhoAmIResponse>(
      kUserManagementInterfaceId, kWhoAmIProcId, dir::WhoAmIRequest(), kBob);
  ASSERT_EQ(me.Outcome(), "ok");
  EXPECT_EQ(me.response.username(), "bob");
  ASSERT_EQ(me.response.group_size(), 1);
  EXPECT_EQ(me.response.group(0), "staff");
  EXPECT_EQ(me.response.tenant_id(), "t1");

  registry_->AddFault({.method = "statVolume",
                       .count = 1,
                       .error = pbrpc::ERRNO,
                       .posix_errno = pbrpc::POSIX_ERROR_EAGAIN});
  EXPECT_EQ(
      Volumes<dir::StatVolumeResponse>(kStatVolumeProcId, tenant).Outcome(),
      "POSIX_ERROR_EAGAIN");
}

TEST_F(RegistryServicesTest, MappingStreamStaysOpenWithChanges) {
  dir::StreamVolumeMappingsRequest request;
  request.set_stream_id("volumeList#t#client#7");
  ASSERT_TRUE(client_->SendBytes(kVolumeRegistryInterfaceId,
                                 kStreamVolumeMappingsProcId,
                                 request.SerializeAsString(), kAlice));
  const StreamFrame full = ReadStream(client_.get());
  ASSERT_TRUE(full.received);
  EXPECT_TRUE(full.interim);
  EXPECT_TRUE(full.response.full_update());
  EXPECT_EQ(full.response.volume_name_mapping_size(), 2);
  // Nothing more while nothing changes.
  EXPECT_FALSE(client_->raw()->ReadFrame(std::chrono::milliseconds(100)));
  EXPECT_EQ(registry_->open_streams(), 1u);

  registry_->SetVolume({"uuid-c", "c", "t1", "tenant-one"});
  const StreamFrame added = ReadStream(client_.get());
  ASSERT_TRUE(added.received);
  EXPECT_TRUE(added.interim);
  EXPECT_FALSE(added.response.full_update());
  ASSERT_EQ(added.response.volume_name_mapping_size(), 1);
  EXPECT_EQ(added.response.volume_name_mapping(0).name(), "c");
  registry_->RemoveVolume("uuid-a");
  const StreamFrame removed = ReadStream(client_.get());
  ASSERT_EQ(removed.response.volume_name_mapping_size(), 1);
  EXPECT_TRUE(removed.response.volume_name_mapping(0).deleted());

  MetadataClient other(peer_->tcp_port());
  dir::TerminateStreamVolumeMappingsRequest terminate;
  terminate.set_stream_id(request.stream_id());
  EXPECT_EQ(other
                .Call<dir::TerminateStreamVolumeMappingsResponse>(
                    kVolumeRegistryInterfaceId,
                    kTerminateStreamVolumeMappingsProcId, terminate)
                .Outcome(),
            "ok");
  const StreamFrame last = ReadStream(client_.get());
  ASSERT_TRUE(last.received);
  EXPECT_FALSE(last.interim);
  EXPECT_EQ(registry_->open_streams(), 0u);
}

TEST_F(RegistryServicesTest, MappingStreamOfAClosedConnectionGoes) {
  dir::StreamVolumeMappingsRequest request;
  request.set_stream_id("abandoned");
  ASSERT_TRUE(client_->SendBytes(kVolumeRegistryInterfaceId,
                                 kStreamVolumeMappingsProcId,
                                 request.SerializeAsString(), kAlice));
  ASSERT_TRUE(ReadStream(client_.get()).received);
  EXPECT_EQ(registry_->open_streams(), 1u);
  client_.reset();
  // Its poll stops with the connection; the stream is no longer held.
  for (int i = 0; i < 200 && registry_->open_streams() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(registry_->open_streams(), 0u);
  registry_->SetVolume({"uuid-c", "c", "", ""});
}

TEST_F(RegistryServicesTest, MappingStreamsAreBounded) {
  dir::StreamVolumeMappingsRequest request;
  for (size_t i = 0; i <= kMaxVolumeStreams; ++i) {
    request.set_stream_id("stream-" + std::to_string(i));
    ASSERT_TRUE(client_->SendBytes(kVolumeRegistryInterfaceId,
                                   kStreamVolumeMappingsProcId,
                                   request.SerializeAsString(), kAlice));
  }
  size_t held = 0;
  size_t refused = 0;
  for (size_t i = 0; i <= kMaxVolumeStreams; ++i) {
    std::optional<Frame> frame =
        client_->raw()->ReadFrame(std::chrono::seconds(5));
    ASSERT_TRUE(frame.has_value());
    if (frame->header.interim_response()) {
      ++held;
    } else if (frame->header.error_response().error_type() ==
               pbrpc::NOT_ENOUGH_RESOURCES) {
      ++refused;
    }
  }
  EXPECT_EQ(held, kMaxVolumeStreams);
  EXPECT_EQ(refused, 1u);
  EXPECT_EQ(registry_->open_streams(), kMaxVolumeStreams);
}

TEST_F(RegistryServicesTest, MappingStreamSwitchedOff) {
  registry_->SetStreamingSupported(false);
  dir::StreamVolumeMappingsRequest request;
  request.set_stream_id("s");
  EXPECT_EQ(Volumes<dir::StreamVolumeMappingsResponse>(
                kStreamVolumeMappingsProcId, request)
                .Outcome(),
            "INVALID_PROC_ID");
  // The polled list still answers.
  EXPECT_EQ(Volumes<dir::GetVolumeListResponse>(kGetVolumeListProcId,
                                                dir::GetVolumeListRequest())
                .Outcome(),
            "ok");
  // Hostile: a stream without id, and garbage.
  registry_->SetStreamingSupported(true);
  request.clear_stream_id();
  EXPECT_EQ(Volumes<dir::StreamVolumeMappingsResponse>(
                kStreamVolumeMappingsProcId, request)
                .Outcome(),
            "INVALID_ARGUMENTS");
  ASSERT_TRUE(client_->SendBytes(kVolumeRegistryInterfaceId, kStatVolumeProcId,
                                 std::string("\x0a\x09", 2), kAlice));
  EXPECT_EQ(client_->Receive<dir::StatVolumeResponse>().Outcome(),
            "INVALID_ARGUMENTS");
}

}  // namespace
}  // namespace varnelo::cluster
