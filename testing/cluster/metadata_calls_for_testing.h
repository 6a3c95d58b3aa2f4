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
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "metadata_service.h"
#include "raw_client_for_testing.h"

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

  void Reconnect() {
    client_ = RawClient::Connect(port_);
    ASSERT_NE(client_, nullptr);
  }
  RawClient* raw() { return client_.get(); }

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
    if (!SendBytes(interface_id, proc_id, request.SerializeAsString(), user)) {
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
  std::unique_ptr<RawClient> client_;
  uint32_t call_id_ = 0;
};

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_METADATA_CALLS_FOR_TESTING_H_
