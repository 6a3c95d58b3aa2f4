// Copyright the libvarnelo authors.
//
// Requests to the test metadata service (and the registry beside it) as a
// client frames them, built from the schema alone, sent by the raw client
// with the credentials of a test user; and their answers as the raw client
// receives them. The metadata service's tests share these.
//
// Thread-safety: a MetadataClient belongs to one thread.

#ifndef VARNELO_TESTING_CLUSTER_METADATA_CALLS_FOR_TESTING_H_
#define VARNELO_TESTING_CLUSTER_METADATA_CALLS_FOR_TESTING_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "metadata_service.h"
#include "raw_client_for_testing.h"
#include "scoped_temp_dir.h"

namespace varnelo::cluster {

struct TestUser {
  std::string name;
  std::vector<std::string> groups;
};

inline const TestUser kAlice{"alice", {"staff"}};
inline const TestUser kBob{"bob", {"staff"}};
inline const TestUser kCarol{"carol", {"guests"}};
inline const TestUser kRoot{"root", {"root"}};

// One answer; `received` is false when none came.
template <typename Response>
struct MetadataAnswer {
  bool received = false;
  bool ok = false;
  pbrpc::RPCHeader::ErrorResponse error;
  Response response;

  // "ok", the errno's name of an ERRNO answer ("POSIX_ERROR_ENOENT"), or
  // the error type's name: what a table of cases compares.
  std::string Outcome() const {
    if (!received) {
      return "no answer";
    }
    if (ok) {
      return "ok";
    }
    if (error.error_type() == pbrpc::ERRNO) {
      return pbrpc::POSIXErrno_Name(error.posix_errno());
    }
    return pbrpc::ErrorType_Name(error.error_type());
  }
};

class MetadataClient {
 public:
  explicit MetadataClient(uint16_t port) : port_(port) { Reconnect(); }
  // Over TLS, trusting the CA in `ca_file`.
  MetadataClient(uint16_t port, std::string ca_file)
      : port_(port), ca_file_(std::move(ca_file)) {
    Reconnect();
  }

  void Reconnect() {
    client_ = ca_file_.empty() ? RawClient::Connect(port_)
                               : RawClient::ConnectTls(port_, ca_file_);
    ASSERT_NE(client_, nullptr);
  }
  RawClient* raw() { return client_.get(); }
  // The request id of the calls sent from now on (0: none, as before).
  void set_request_id(int64_t request_id) { request_id_ = request_id; }

  // Sends raw message bytes as `user`.
  bool SendBytes(uint32_t interface_id, uint32_t proc_id,
                 const std::string& message, const TestUser& user) {
    pbrpc::RPCHeader header = RequestHeader(++call_id_, interface_id, proc_id);
    pbrpc::UserCredentials* credentials =
        header.mutable_request_header()->mutable_delegation_credentials();
    credentials->set_username(user.name);
    for (const std::string& group : user.groups) {
      credentials->add_groups(group);
    }
    if (request_id_ != 0) {
      header.mutable_request_header()->set_request_id(request_id_);
    }
    return client_->Send(header, message);
  }

  template <typename Response>
  MetadataAnswer<Response> Receive(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    MetadataAnswer<Response> answer;
    std::optional<Frame> frame = client_->ReadFrame(timeout);
    if (!frame.has_value()) {
      return answer;
    }
    EXPECT_EQ(frame->header.call_id(), call_id_);
    answer.received = true;
    answer.ok = frame->header.message_type() == pbrpc::RPC_RESPONSE_SUCCESS;
    answer.error = frame->header.error_response();
    EXPECT_TRUE(answer.response.ParseFromString(frame->message));
    return answer;
  }

  template <typename Response>
  MetadataAnswer<Response> Call(uint32_t interface_id, uint32_t proc_id,
                                const google::protobuf::MessageLite& request,
                                const TestUser& user = kAlice) {
    if (!SendBytes(interface_id, proc_id, request.SerializePartialAsString(),
                   user)) {
      return {};
    }
    return Receive<Response>();
  }

  // pbrpc::PosixFileService.
  template <typename Response>
  MetadataAnswer<Response> Posix(uint32_t proc_id,
                                 const google::protobuf::MessageLite& request,
                                 const TestUser& user = kAlice) {
    return Call<Response>(kPosixFileInterfaceId, proc_id, request, user);
  }

  // pbrpc::MRCService.
  template <typename Response>
  MetadataAnswer<Response> Mrc(uint32_t proc_id,
                               const google::protobuf::MessageLite& request,
                               const TestUser& user = kAlice) {
    return Call<Response>(kMrcInterfaceId, proc_id, request, user);
  }

 private:
  const uint16_t port_;
  const std::string ca_file_;  // empty: plain
  std::unique_ptr<RawClient> client_;
  uint32_t call_id_ = 0;
  int64_t request_id_ = 0;
};

template <typename R>
using Answer = MetadataAnswer<R>;

inline constexpr char kKey[] = "the cluster's capability key";
inline constexpr char kVolume[] = "uuid-v";
inline constexpr char kCodedVolume[] = "uuid-ec";
inline constexpr uint32_t kRdwr = pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;
inline constexpr uint32_t kRdonly = pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY;
inline constexpr uint32_t kWronly = pbrpc::SYSTEM_V_FCNTL_H_O_WRONLY;
inline constexpr uint32_t kCreat = pbrpc::SYSTEM_V_FCNTL_H_O_CREAT;
inline constexpr uint32_t kExcl = pbrpc::SYSTEM_V_FCNTL_H_O_EXCL;
inline constexpr uint32_t kTrunc = pbrpc::SYSTEM_V_FCNTL_H_O_TRUNC;

// Serves volume "v" (uuid-v: one stripe on devices 1, 2 and 3) and
// volume "ec" (uuid-ec: Reed-Solomon 4+2 on devices 1 to 6) on a peer of
// its own, with a global clock that the test moves (now_ms_).
class MetadataServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    StartService();
    VolumeLayout replicated;
    replicated.replicas = 3;
    service_->AddVolume(MakeVolume("v", replicated, {1, 2, 3}));
    VolumeLayout coded;
    coded.data_stripes = 4;
    coded.code_stripes = 2;
    coded.object_size = 64 << 10;
    service_->AddVolume(MakeVolume("ec", coded, {1, 2, 3, 4, 5, 6}));
  }

  void TearDown() override { StopService(); }

  void StartService() {
    PeerOptions options;
    options.udp = false;
    options.tcp_port = port_;
    peer_ = std::make_unique<RpcPeer>(options);
    service_ = std::make_unique<MetadataService>(
        peer_.get(),
        MetadataServiceOptions{.directory = dir_.path(),
                               .capability_key = kKey,
                               .global_time_ms = [this] { return now_ms_; }});
    peer_->Start();
    port_ = peer_->tcp_port();
    client_ = std::make_unique<MetadataClient>(port_);
  }

  void StopService() {
    client_.reset();
    peer_->Stop();
    service_.reset();
    peer_.reset();
  }

  Answer<pbrpc::openResponse> Open(int64_t parent, const std::string& name,
                                   uint32_t flags, uint32_t mode = 0644,
                                   const TestUser& user = kAlice,
                                   const std::string& volume = kVolume) {
    pbrpc::CreateOrOpenRequest request;
    request.set_volume_uuid(volume);
    request.set_parent_id(parent);
    request.set_file_name(name);
    request.set_flags(flags);
    request.set_mode(mode);
    return client_->Posix<pbrpc::openResponse>(kCreateOrOpenProc, request,
                                               user);
  }

  Answer<pbrpc::openResponse> OpenById(int64_t id, uint32_t flags,
                                       const TestUser& user = kAlice) {
    pbrpc::CreateOrOpenRequest request;
    request.set_volume_uuid(kVolume);
    request.set_open_file_id(id);
    request.set_flags(flags);
    return client_->Posix<pbrpc::openResponse>(kCreateOrOpenProc, request,
                                               user);
  }

  // A new file's id; fails the test when it cannot be made.
  int64_t Create(int64_t parent, const std::string& name, uint32_t mode = 0644,
                 const TestUser& user = kAlice) {
    const auto answer = Open(parent, name, kCreat | kExcl | kRdwr, mode, user);
    EXPECT_EQ(answer.Outcome(), "ok") << answer.error.error_message();
    return answer.response.stat().file_id();
  }

  Answer<pbrpc::MkdirResponse> Mkdir(int64_t parent, const std::string& name,
                                     uint32_t mode = 0755,
                                     const TestUser& user = kAlice) {
    pbrpc::MkdirRequest request;
    request.set_volume_uuid(kVolume);
    request.set_parent_id(parent);
    request.set_name(name);
    request.set_mode(mode);
    return client_->Posix<pbrpc::MkdirResponse>(kMkdirProc, request, user);
  }

  int64_t Directory(int64_t parent, const std::string& name,
                    uint32_t mode = 0755, const TestUser& user = kAlice) {
    const auto answer = Mkdir(parent, name, mode, user);
    EXPECT_EQ(answer.Outcome(), "ok") << answer.error.error_message();
    return answer.response.stat().file_id();
  }

  Answer<pbrpc::GetAttrResponse> GetAttr(int64_t id,
                                         const TestUser& user = kAlice) {
    pbrpc::GetAttrRequest request;
    request.set_volume_uuid(kVolume);
    request.set_file_or_directory_id(id);
    return client_->Posix<pbrpc::GetAttrResponse>(kGetAttrProc, request, user);
  }

  pbrpc::PosixAttributes Attrs(int64_t id) {
    const auto answer = GetAttr(id);
    EXPECT_EQ(answer.Outcome(), "ok") << answer.error.error_message();
    return answer.response.stat().posix_attrs();
  }

  Answer<pbrpc::UnlinkResponse> Unlink(int64_t parent, const std::string& name,
                                       const TestUser& user = kAlice) {
    pbrpc::UnlinkRequest request;
    request.set_volume_uuid(kVolume);
    request.set_parent_id(parent);
    request.set_name(name);
    return client_->Posix<pbrpc::UnlinkResponse>(kUnlinkProc, request, user);
  }

  Answer<pbrpc::RenameResponse> Rename(int64_t parent, const std::string& name,
                                       int64_t new_parent,
                                       const std::string& new_name,
                                       const TestUser& user = kAlice) {
    pbrpc::RenameRequest request;
    request.set_volume_uuid(kVolume);
    request.set_parent_id(parent);
    request.set_name(name);
    request.set_new_parent_id(new_parent);
    request.set_new_name(new_name);
    return client_->Posix<pbrpc::RenameResponse>(kRenameProc, request, user);
  }

  Answer<pbrpc::ReaddirResponse> Readdir(int64_t id, uint32_t limit,
                                         const std::string& cursor = "",
                                         bool names_only = true) {
    pbrpc::ReaddirRequest request;
    request.set_volume_uuid(kVolume);
    request.set_directory_id(id);
    request.set_limit_directory_entries_count(limit);
    request.set_iteration_cursor(cursor);
    request.set_names_only(names_only);
    return client_->Posix<pbrpc::ReaddirResponse>(kReaddirProc, request);
  }

  std::vector<std::string> Names(int64_t id) {
    std::vector<std::string> names;
    const auto answer = Readdir(id, 0);
    EXPECT_EQ(answer.Outcome(), "ok");
    for (const auto& entry : answer.response.entries()) {
      names.push_back(entry.name());
    }
    return names;
  }

  ScopedTempDir dir_;
  uint16_t port_ = 0;
  int64_t now_ms_ = 1'700'000'000'000;
  std::unique_ptr<RpcPeer> peer_;
  std::unique_ptr<MetadataService> service_;
  std::unique_ptr<MetadataClient> client_;
};

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_METADATA_CALLS_FOR_TESTING_H_
