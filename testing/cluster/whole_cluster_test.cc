// Copyright the libvarnelo authors.
//
// varnelo_test_cluster started as a whole cluster by one command:
// registry, metadata service and data services on one loopback port. A
// file is opened at the metadata service and written at the data service
// with the capability the open answered; the data service refuses forged,
// expired and read-only capabilities; the metadata service's faults come
// on demand and its namespace survives a kill.

#include <signal.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "block_crc.h"
#include "cluster_process.h"
#include "foundation/RESOLVER.pb.h"
#include "foundation/SERVICEPING.pb.h"
#include "frame.h"
#include "raw_client_for_testing.h"
#include "gtest/gtest.h"
#include "metadata_calls_for_testing.h"
#include "registry_services.h"
#include "scoped_temp_dir.h"
#include "storage_calls_for_testing.h"
#include "test_certificates.h"
#include "test_registry.h"

namespace varnelo::cluster {
namespace {

class WholeClusterTest : public ::testing::Test {
 protected:
  WholeClusterTest()
      : cluster_({"--registry", "--no-udp", "--control-stdin",
                  "--metadata-service=" + metadata_dir_.path(),
                  "--data-service=1:" + data_dir_[0].path(),
                  "--data-service=2:" + data_dir_[1].path(),
                  "--data-service=3:" + data_dir_[2].path(),
                  // Replicas share a store; stripes keep one each.
                  "--data-service=4:" + data_dir_[0].path(),
                  "--data-service=5:" + data_dir_[0].path(),
                  "--volume=v:replicated=3@1,4,5",
                  "--volume=ec:rs=2+1,object=65536@1,2,3",
                  "--capability-ttl-ms=5000"}) {
    client_ = std::make_unique<MetadataClient>(cluster_.metadata_port());
    registry_ = std::make_unique<MetadataClient>(cluster_.tcp_port());
  }

  pbrpc::openResponse OpenFile(const std::string& name, uint32_t flags) {
    pbrpc::CreateOrOpenRequest request;
    request.set_volume_uuid("uuid-v");
    request.set_parent_id(kRootId);
    request.set_file_name(name);
    request.set_flags(flags);
    request.set_mode(0644);
    const auto answer =
        client_->Posix<pbrpc::openResponse>(kCreateOrOpenProc, request);
    EXPECT_EQ(answer.Outcome(), "ok") << answer.error.error_message();
    return answer.response;
  }

  // Writes one block to stripe 0 of the file's first segment on device 1.
  StorageAnswer WriteBlock(const pbrpc::FileAccessCapability& cap) {
    const std::string file = cap.global_file_id() + "#0,0";
    osd::StorageServiceRequest request = StorageRequest(file, 4096, 128 << 10);
    request.set_device_id(1);
    *request.mutable_access_capability() = cap;
    const std::string data(4096, 'x');
    request.mutable_write_request()->set_object_number(0);
    AddBlockChecksums(request.mutable_write_request(), 0, data, 4096,
                      pbrpc::OnDiskFormat::CRC_32C);
    auto storage = RawClient::Connect(cluster_.data_port(1));
    EXPECT_TRUE(SendStorageCall(storage.get(), 1, kStorageWriteProcId,
                                request.SerializeAsString(), data));
    return ReceiveStorageAnswer(storage.get(), 1);
  }

  ScopedTempDir metadata_dir_;
  ScopedTempDir data_dir_[3];
  ClusterProcess cluster_;
  std::unique_ptr<MetadataClient> client_;    // the metadata service
  std::unique_ptr<MetadataClient> registry_;  // the registry
};

TEST_F(WholeClusterTest, OneCommandServesVolumesAndTheirTargets) {
  resolver::ResolveTargetRequest resolve;
  resolve.set_target("volume:uuid-v");
  const auto resolved = registry_->Call<resolver::ResolveTargetResponse>(
      kResolverInterfaceId, kResolveTargetProcId, resolve);
  ASSERT_EQ(resolved.Outcome(), "ok");
  ASSERT_EQ(resolved.response.result(), resolver::RESOLVED);
  ASSERT_EQ(resolved.response.address_size(), 1);
  EXPECT_EQ(resolved.response.address(0).port(), cluster_.metadata_port());
  const auto listed = registry_->Call<dir::GetVolumeListResponse>(
      kVolumeRegistryInterfaceId, kGetVolumeListProcId,
      dir::GetVolumeListRequest());
  ASSERT_EQ(listed.response.volume_size(), 2);
  EXPECT_EQ(listed.response.volume(0).name(), "ec");
  EXPECT_EQ(listed.response.volume(1).uuid(), "uuid-v");

  const pbrpc::openResponse open = OpenFile(
      "f", pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_RDWR);
  const auto& layout = open.file_storage_descriptor().file_layout();
  ASSERT_EQ(layout.segment_size(), 1);
  EXPECT_EQ(layout.segment(0).stripe(0).device_id_size(), 3);
  EXPECT_TRUE(
      WriteBlock(open.file_storage_descriptor().access_capability()).ok);

  cluster_.Control(
      "registry-setup cluster_uuid=c-9 failure_domain=/dc/r1 "
      "minimal_revision=4 constant=volume_list_ttl_s:7");
  EXPECT_THROW(cluster_.Control("registry-setup minimal_revision=x"),
               std::runtime_error);
  dir::SetupServiceRequest setup;
  setup.set_service_uuid("client");
  const auto set_up = registry_->Call<dir::SetupServiceResponse>(
      kServiceRegistryInterfaceId, kSetupServiceProcId, setup);
  ASSERT_EQ(set_up.Outcome(), "ok");
  EXPECT_EQ(set_up.response.cluster_uuid(), "c-9");
  EXPECT_EQ(set_up.response.failure_domain_path(), "/dc/r1");
  ASSERT_EQ(set_up.response.minimal_revision_size(), 1);
  EXPECT_EQ(set_up.response.minimal_revision(0).revision(), 4);
  ASSERT_EQ(set_up.response.global_constant_size(), 1);
  EXPECT_EQ(set_up.response.global_constant(0).value(), "7");

  cluster_.Control("registry-streaming 0");
  dir::StreamVolumeMappingsRequest stream;
  stream.set_stream_id("s");
  EXPECT_EQ(
      registry_
          ->Call<dir::StreamVolumeMappingsResponse>(
              kVolumeRegistryInterfaceId, kStreamVolumeMappingsProcId, stream)
          .Outcome(),
      "INVALID_PROC_ID");
}

TEST_F(WholeClusterTest, DataServiceChecksCapabilities) {
  const pbrpc::openResponse open = OpenFile(
      "f", pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_RDWR);
  const pbrpc::FileAccessCapability cap =
      open.file_storage_descriptor().access_capability();
  ASSERT_TRUE(WriteBlock(cap).ok);
  struct Case {
    const char* what;
    std::function<void(pbrpc::FileAccessCapability*)> spoil;
  };
  const std::vector<Case> cases = {
      {"no capability", [](auto* c) { c->Clear(); }},
      {"forged expiry",
       [](auto* c) {
         c->set_global_expiration_timestamp_ms(
             c->global_expiration_timestamp_ms() + 100000);
       }},
      {"another file's id",
       [](auto* c) { c->set_global_file_id("uuid-v:999"); }},
      {"bad signature", [](auto* c) { c->set_signature("not a signature"); }},
  };
  for (const Case& c : cases) {
    pbrpc::FileAccessCapability spoiled = cap;
    c.spoil(&spoiled);
    const StorageAnswer answer = WriteBlock(spoiled);
    EXPECT_EQ(answer.Outcome(), "CAPABILITY_INVALID") << c.what;
  }
  pbrpc::CreateOrOpenRequest reader;
  reader.set_volume_uuid("uuid-v");
  reader.set_open_file_id(open.stat().file_id());
  reader.set_flags(pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY);
  const auto read_only =
      client_->Posix<pbrpc::openResponse>(kCreateOrOpenProc, reader);
  EXPECT_EQ(
      WriteBlock(
          read_only.response.file_storage_descriptor().access_capability())
          .Outcome(),
      "CAPABILITY_INVALID");

  // Once cluster time passes the expiry, the capability is refused until
  // it is renewed.
  cluster_.Control("time-offset 6000");
  EXPECT_EQ(WriteBlock(cap).Outcome(), "CAPABILITY_INVALID");
  pbrpc::RenewMultipleCredentialsRequest renew;
  *renew.add_file_access_capability() = cap;
  const auto renewed = client_->Mrc<pbrpc::RenewMultipleCredentialsResponse>(
      kRenewMultipleCredentialsProc, renew);
  ASSERT_EQ(renewed.Outcome(), "ok");
  ASSERT_EQ(renewed.response.renewed_credentials_size(), 1);
  EXPECT_TRUE(
      WriteBlock(
          renewed.response.renewed_credentials(0).file_access_capability())
          .ok);

  // Unlinked and forgotten, the file's data goes with the capability of
  // the deleted file that forgetEntry answered.
  pbrpc::UnlinkRequest unlink;
  unlink.set_volume_uuid("uuid-v");
  unlink.set_parent_id(kRootId);
  unlink.set_name("f");
  ASSERT_EQ(
      client_->Posix<pbrpc::UnlinkResponse>(kUnlinkProc, unlink).Outcome(),
      "ok");
  pbrpc::ForgetRequest forget;
  forget.set_volume_uuid("uuid-v");
  forget.add_file_or_directory_id(open.stat().file_id());
  forget.add_parent_id(kRootId);
  forget.add_name("f");
  const auto forgotten =
      client_->Posix<pbrpc::ForgetResponse>(kForgetEntryProc, forget);
  ASSERT_EQ(forgotten.response.file_storage_descriptor_size(), 1);
  const auto deleted =
      forgotten.response.file_storage_descriptor(0).access_capability();
  osd::StorageServiceRequest request =
      StorageRequest(deleted.global_file_id() + "#0,0", 4096, 128 << 10);
  request.set_device_id(1);
  *request.mutable_access_capability() = deleted;
  auto storage = RawClient::Connect(cluster_.data_port(1));
  ASSERT_TRUE(SendStorageCall(storage.get(), 1, kStorageDeleteFileProcId,
                              request.SerializeAsString()));
  EXPECT_EQ(ReceiveStorageAnswer(storage.get(), 1).Outcome(), "ok");
  // A write with it is refused.
  EXPECT_EQ(WriteBlock(deleted).Outcome(), "CAPABILITY_INVALID");
}

TEST_F(WholeClusterTest, MetadataFaultsOnDemandAndRestart) {
  pbrpc::MkdirRequest mkdir;
  mkdir.set_volume_uuid("uuid-v");
  mkdir.set_parent_id(kRootId);
  mkdir.set_name("kept");
  mkdir.set_mode(0755);
  const auto made = client_->Posix<pbrpc::MkdirResponse>(kMkdirProc, mkdir);
  ASSERT_EQ(made.Outcome(), "ok");
  pbrpc::GetAttrRequest get;
  get.set_volume_uuid("uuid-v");
  get.set_file_or_directory_id(made.response.stat().file_id());

  cluster_.Control(
      "metadata-fault method=getAttr error=ERRNO errno=EAGAIN count=1");
  EXPECT_EQ(client_->Posix<pbrpc::GetAttrResponse>(kGetAttrProc, get).Outcome(),
            "POSIX_ERROR_EAGAIN");
  EXPECT_EQ(client_->Posix<pbrpc::GetAttrResponse>(kGetAttrProc, get).Outcome(),
            "ok");
  cluster_.Control(
      "metadata-fault method=update_file_size error=INCONSISTENT_FILESIZE "
      "count=1");
  EXPECT_EQ(client_
                ->Mrc<pbrpc::UpdateFileSizeResponse>(
                    kUpdateFileSizeProc, pbrpc::UpdateFileSizeRequest())
                .Outcome(),
            "INCONSISTENT_FILESIZE");
  cluster_.Control("metadata-fault method=getAttr delay_ms=300 count=1");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client_->Posix<pbrpc::GetAttrResponse>(kGetAttrProc, get).Outcome(),
            "ok");
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(300));
  cluster_.Control("metadata-fault method=getAttr silent=1 count=1");
  ASSERT_TRUE(client_->SendBytes(kPosixFileInterfaceId, kGetAttrProc,
                                 get.SerializeAsString(), kAlice));
  EXPECT_FALSE(client_->raw()->ReadFrame(std::chrono::milliseconds(200)));
  cluster_.Control("metadata-fault method=getAttr drop_connection=1 count=1");
  client_->Reconnect();
  ASSERT_TRUE(client_->SendBytes(kPosixFileInterfaceId, kGetAttrProc,
                                 get.SerializeAsString(), kAlice));
  EXPECT_EQ(client_->raw()->WaitForEnd(std::chrono::seconds(5)),
            RawClient::End::kReset);

  client_->Reconnect();
  pbrpc::SetXattrRequest xattr;
  xattr.set_volume_uuid("uuid-v");
  xattr.set_file_or_directory_id(made.response.stat().file_id());
  xattr.set_name("user.kept");
  xattr.set_value("yes");
  ASSERT_EQ(
      client_->Posix<pbrpc::SetXattrResponse>(kSetXattrProc, xattr).Outcome(),
      "ok");

  // Killed and started again, it finds what it answered.
  cluster_.Restart();
  client_ = std::make_unique<MetadataClient>(cluster_.metadata_port());
  EXPECT_EQ(client_->Posix<pbrpc::GetAttrResponse>(kGetAttrProc, get)
                .response.stat()
                .posix_attrs()
                .mode(),
            040755);
  pbrpc::GetXattrRequest read_xattr;
  read_xattr.set_volume_uuid("uuid-v");
  read_xattr.set_file_or_directory_id(made.response.stat().file_id());
  read_xattr.set_name("user.kept");
  EXPECT_EQ(client_->Posix<pbrpc::GetXattrResponse>(kGetXattrProc, read_xattr)
                .response.value(),
            "yes");
  cluster_.Control("metadata-restart");
  client_->Reconnect();
  EXPECT_EQ(client_->Posix<pbrpc::GetAttrResponse>(kGetAttrProc, get).Outcome(),
            "ok");
  EXPECT_THROW(cluster_.Control("metadata-fault nosuch=1"), std::runtime_error);
}

// A connection's calls are served in order although one that cuts files
// leaves the I/O thread: the read sent behind a truncate, before its
// answer came, finds the file as the truncate left it, and the write
// behind that read waits for it.
TEST_F(WholeClusterTest, CallsBehindAWriteToDiskWaitForIt) {
  const pbrpc::openResponse open =
      OpenFile("ordered", pbrpc::SYSTEM_V_FCNTL_H_O_CREAT |
                              pbrpc::SYSTEM_V_FCNTL_H_O_RDWR);
  const pbrpc::FileAccessCapability& cap =
      open.file_storage_descriptor().access_capability();
  auto storage = RawClient::Connect(cluster_.data_port(2));
  ASSERT_NE(storage, nullptr);
  const auto request = [&] {
    osd::StorageServiceRequest r =
        StorageRequest(cap.global_file_id() + "#0,0", 4096, 128 << 10);
    *r.mutable_access_capability() = cap;
    return r;
  };
  const auto send_write = [&](uint32_t call_id, const std::string& data) {
    osd::StorageServiceRequest write = request();
    write.mutable_write_request()->set_object_number(0);
    AddBlockChecksums(write.mutable_write_request(), 0, data, 4096,
                      pbrpc::OnDiskFormat::CRC_32C);
    return SendStorageCall(storage.get(), call_id, kStorageWriteProcId,
                           write.SerializeAsString(), data);
  };
  uint32_t call_id = 0;
  ASSERT_TRUE(send_write(++call_id, Bytes(4096, 0)));
  ASSERT_EQ(ReceiveStorageAnswer(storage.get(), call_id).Outcome(), "ok");
  for (int64_t round = 1; round <= 20; ++round) {
    osd::StorageServiceRequest cut = request();
    cut.mutable_truncate_request()->set_new_file_size(100 * round);
    cut.mutable_truncate_request()->set_truncate_epoch(round);
    osd::StorageServiceRequest read = request();
    read.mutable_read_request()->set_object_number(0);
    read.mutable_read_request()->set_bytes_to_read(4096);
    const std::string data = Bytes(4096, static_cast<uint32_t>(round));
    const uint32_t cut_id = ++call_id;
    ASSERT_TRUE(SendStorageCall(storage.get(), cut_id, kStorageTruncateProcId,
                                cut.SerializeAsString()));
    ASSERT_TRUE(SendStorageCall(storage.get(), ++call_id, kStorageReadProcId,
                                read.SerializeAsString()));
    ASSERT_TRUE(send_write(++call_id, data));
    EXPECT_EQ(ReceiveStorageAnswer(storage.get(), cut_id).Outcome(), "ok");
    const StorageAnswer answer =
        ReceiveStorageAnswer(storage.get(), cut_id + 1);
    ASSERT_EQ(answer.Outcome(), "ok");
    // The bytes the last write left, cut where the truncate cut them.
    EXPECT_TRUE(SameBytes(
        answer.data,
        Bytes(4096, static_cast<uint32_t>(round - 1)).substr(0, 100 * round)))
        << "round " << round;
    EXPECT_EQ(ReceiveStorageAnswer(storage.get(), cut_id + 2).Outcome(), "ok");
  }
}

pbrpc::ServicePingResponse PingServiceAt(uint16_t port) {
  pbrpc::ServicePingRequest ping;
  ping.set_token("endpoint test");
  pbrpc::RPCHeader header = RequestHeader(3, kPingInterfaceId, kPingProcId);
  const std::optional<std::string> answer =
      ExchangeDatagram(port, EncodeFrame(header, ping.SerializeAsString()),
                       std::chrono::milliseconds(5000));
  pbrpc::ServicePingResponse response;
  Frame frame;
  if (answer.has_value() &&
      DecodeSingleFrame(*answer, FrameLimits(), &frame) == FrameStatus::kOk) {
    response.ParseFromString(frame.message);
  }
  return response;
}

// Every service has an endpoint of its own, which the port file lists, the
// registry resolves, pings reach over UDP on its TCP port's number, and a
// restart keeps; none serves another's interface.
TEST(WholeClusterEndpointTest, EveryServiceListensOnItsOwnEndpoint) {
  ScopedTempDir metadata_dir;
  ScopedTempDir data_dir;
  ClusterProcess cluster(
      {"--registry", "--metadata-service=" + metadata_dir.path(),
       "--data-service=1:" + data_dir.path(),
       "--data-service=2:" + data_dir.path(), "--volume=v:replicated=2"});
  const std::map<std::string, uint16_t> ports = cluster.service_ports();
  ASSERT_EQ(ports.size(), 4u);
  EXPECT_EQ(cluster.service_port("registry"), cluster.tcp_port());
  std::set<uint16_t> distinct;
  for (const auto& [name, port] : ports) {
    EXPECT_NE(port, 0) << name;
    distinct.insert(port);
    // The registry's pings go to the program's UDP port.
    EXPECT_EQ(
        PingServiceAt(name == "registry" ? cluster.udp_port() : port).token(),
        "endpoint test")
        << name;
  }
  EXPECT_EQ(distinct.size(), ports.size());

  MetadataClient registry(cluster.tcp_port());
  for (const std::string target :
       {"volume:uuid-v", "storage_device:1", "storage_device:2"}) {
    resolver::ResolveTargetRequest resolve;
    resolve.set_target(target);
    const auto resolved = registry.Call<resolver::ResolveTargetResponse>(
        kResolverInterfaceId, kResolveTargetProcId, resolve);
    ASSERT_EQ(resolved.Outcome(), "ok") << target;
    ASSERT_EQ(resolved.response.address_size(), 1) << target;
    EXPECT_EQ(resolved.response.address(0).port(),
              target == "volume:uuid-v" ? cluster.metadata_port()
                                        : cluster.service_port(target))
        << target;
  }

  // Each endpoint serves its own interface only.
  struct Case {
    const char* endpoint;
    uint32_t interface_id;
  };
  for (const Case& c : {Case{"registry", kStorageInterfaceId},
                        Case{"registry", kPosixFileInterfaceId},
                        Case{"metadata", kStorageInterfaceId},
                        Case{"metadata", kResolverInterfaceId},
                        Case{"storage_device:1", kPosixFileInterfaceId},
                        Case{"storage_device:2", kResolverInterfaceId}}) {
    MetadataClient client(cluster.service_port(c.endpoint));
    const auto answer = client.Call<pbrpc::openResponse>(
        c.interface_id, 1, pbrpc::CreateOrOpenRequest());
    EXPECT_EQ(answer.Outcome(), "INVALID_INTERFACE_ID")
        << c.endpoint << " " << c.interface_id;
  }

  cluster.Restart();
  EXPECT_EQ(cluster.service_ports(), ports);
  EXPECT_EQ(PingServiceAt(cluster.data_port(2)).token(), "endpoint test");
}

// Given a certificate and key, every service serves TLS on a port of its
// own as well: the registry answers a resolve that came over TLS with the
// services' TLS endpoints (encrypted), one that came in plain with their
// plain ones, and a file is opened, written and read back over TLS alone.
TEST(WholeClusterEndpointTest, TlsReachesEveryServiceThroughTheRegistry) {
  ScopedTempDir certificate_dir;
  const TestCertificates certificates =
      MakeTestCertificates(certificate_dir.path());
  ScopedTempDir metadata_dir;
  ScopedTempDir data_dir;
  ClusterProcess cluster(
      {"--registry", "--no-udp", "--metadata-service=" + metadata_dir.path(),
       "--data-service=1:" + data_dir.path(),
       "--data-service=2:" + data_dir.path(), "--volume=v:replicated=2",
       "--tls-port=0", "--certificate=" + certificates.server.certificate,
       "--key=" + certificates.server.key});
  ASSERT_NE(cluster.tls_port(), 0);
  const std::map<std::string, std::string> services = {
      {"volume:uuid-v", "metadata"},
      {"storage_device:1", "storage_device:1"},
      {"storage_device:2", "storage_device:2"}};
  for (const auto& [target, service] : services) {
    const uint16_t tls_port = cluster.service_port(service + ".tls");
    ASSERT_NE(tls_port, 0) << service;
    EXPECT_NE(tls_port, cluster.service_port(service)) << service;
    struct Way {
      const char* name;
      bool tls;
    };
    for (const Way way : {Way{"over TLS", true}, Way{"in plain", false}}) {
      SCOPED_TRACE(target + " resolved " + way.name);
      MetadataClient registry =
          way.tls ? MetadataClient(cluster.tls_port(), certificates.ca)
                  : MetadataClient(cluster.tcp_port());
      resolver::ResolveTargetRequest resolve;
      resolve.set_target(target);
      const auto resolved = registry.Call<resolver::ResolveTargetResponse>(
          kResolverInterfaceId, kResolveTargetProcId, resolve);
      ASSERT_EQ(resolved.Outcome(), "ok");
      ASSERT_EQ(resolved.response.address_size(), 1);
      EXPECT_EQ(resolved.response.address(0).port(),
                way.tls ? tls_port : cluster.service_port(service));
      EXPECT_EQ(resolved.response.address(0).encrypt_traffic(), way.tls);
    }
  }

  MetadataClient metadata(cluster.service_port("metadata.tls"),
                          certificates.ca);
  pbrpc::CreateOrOpenRequest open_request;
  open_request.set_volume_uuid("uuid-v");
  open_request.set_parent_id(kRootId);
  open_request.set_file_name("over-tls");
  open_request.set_flags(pbrpc::SYSTEM_V_FCNTL_H_O_CREAT |
                         pbrpc::SYSTEM_V_FCNTL_H_O_RDWR);
  open_request.set_mode(0644);
  const auto opened =
      metadata.Posix<pbrpc::openResponse>(kCreateOrOpenProc, open_request);
  ASSERT_EQ(opened.Outcome(), "ok") << opened.error.error_message();
  const pbrpc::FileAccessCapability& cap =
      opened.response.file_storage_descriptor().access_capability();

  auto storage = RawClient::ConnectTls(
      cluster.service_port("storage_device:2.tls"), certificates.ca);
  ASSERT_NE(storage, nullptr);
  const std::string file = cap.global_file_id() + "#0,0";
  const std::string data = Bytes(4096, 13);
  osd::StorageServiceRequest write = StorageRequest(file, 4096, 128 << 10);
  write.set_device_id(2);
  *write.mutable_access_capability() = cap;
  write.mutable_write_request()->set_object_number(0);
  AddBlockChecksums(write.mutable_write_request(), 0, data, 4096,
                    pbrpc::OnDiskFormat::CRC_32C);
  ASSERT_TRUE(SendStorageCall(storage.get(), 1, kStorageWriteProcId,
                              write.SerializeAsString(), data));
  EXPECT_EQ(ReceiveStorageAnswer(storage.get(), 1).Outcome(), "ok");
  osd::StorageServiceRequest read = StorageRequest(file, 4096, 128 << 10);
  read.set_device_id(2);
  *read.mutable_access_capability() = cap;
  read.mutable_read_request()->set_object_number(0);
  read.mutable_read_request()->set_bytes_to_read(4096);
  read.mutable_read_request()->set_verify_crc(true);
  ASSERT_TRUE(SendStorageCall(storage.get(), 2, kStorageReadProcId,
                              read.SerializeAsString()));
  const StorageAnswer answer = ReceiveStorageAnswer(storage.get(), 2);
  ASSERT_EQ(answer.Outcome(), "ok");
  EXPECT_TRUE(SameBytes(answer.data, data));

  // A restart serves TLS on the same ports.
  const std::map<std::string, uint16_t> ports = cluster.service_ports();
  cluster.Restart();
  EXPECT_EQ(cluster.service_ports(), ports);
  EXPECT_NE(RawClient::ConnectTls(cluster.service_port("storage_device:1.tls"),
                                  certificates.ca),
            nullptr);
}

TEST_F(WholeClusterTest, SnapshotOnDemandReadsAsTheVolumeWas) {
  const int64_t file = OpenFile("f", kCreat | kRdwr).stat().file_id();
  cluster_.Control("metadata-snapshot v s1");
  for (const char* bad :
       {"metadata-snapshot v s1", "metadata-snapshot nosuch s1",
        "metadata-snapshot v", "metadata-snapshot v a/b",
        "metadata-snapshot v s2 extra"}) {
    EXPECT_THROW(cluster_.Control(bad), std::runtime_error) << bad;
  }
  pbrpc::LookupRequest lookup;
  lookup.set_volume_uuid("uuid-v");
  lookup.set_parent_id(kRootId);
  lookup.set_name(".snapshots");
  const auto directory =
      client_->Posix<pbrpc::LookupResponse>(kLookupEntryProc, lookup);
  ASSERT_EQ(directory.Outcome(), "ok");
  lookup.set_parent_id(directory.response.stat().file_id());
  lookup.set_name("s1");
  const auto snapshot =
      client_->Posix<pbrpc::LookupResponse>(kLookupEntryProc, lookup);
  ASSERT_EQ(snapshot.Outcome(), "ok");
  lookup.set_snapshot_version(snapshot.response.stat().snapshot_version());
  lookup.set_parent_id(snapshot.response.stat().file_id());
  lookup.set_name("f");
  EXPECT_EQ(client_->Posix<pbrpc::LookupResponse>(kLookupEntryProc, lookup)
                .response.stat()
                .file_id(),
            file);
  // The live file moves on to a new version.
  EXPECT_NE(OpenFile("f", kRdwr).stat().file_id(), file);
}

}  // namespace
}  // namespace varnelo::cluster
