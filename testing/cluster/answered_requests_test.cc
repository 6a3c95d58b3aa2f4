// Copyright the libvarnelo authors.
//
// The answers of mutating metadata calls kept by request id: their bounds,
// and a retry of a call whose first answer was lost getting that answer
// instead of running again.

#include "answered_requests.h"

#include <chrono>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "metadata_calls_for_testing.h"

namespace varnelo::cluster {
namespace answered_requests_test {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

RequestKey Key(int64_t request_id, uint32_t proc_id = kRenameProc) {
  return RequestKey{request_id, kPosixFileInterfaceId, proc_id};
}

Reply Success(std::string message) { return Reply::Raw(std::move(message)); }

TEST(AnsweredRequestsTest, KeepsSuccessesWithinItsBounds) {
  const AnsweredRequests::TimePoint t0{};
  AnsweredRequests answered(
      {.max_entries = 3, .max_bytes = 10, .max_age = minutes(1)});
  answered.Remember(Key(1), "", Success("one"), t0);
  ASSERT_TRUE(answered.Find(Key(1), "", t0).has_value());
  EXPECT_EQ(answered.Find(Key(1), "", t0)->message(), "one");
  EXPECT_EQ(answered.Find(Key(1), "", t0)->kind(), Reply::Kind::kSuccess);
  // Another method under the same request id is another call.
  EXPECT_FALSE(answered.Find(Key(1, kUnlinkProc), "", t0).has_value());
  // Neither errors, nor calls without a request id, nor what cannot fit.
  answered.Remember(Key(2), "", Reply::Error(pbrpc::ERRNO, "gone"), t0);
  answered.Remember(Key(0), "", Success("zero"), t0);
  answered.Remember(Key(3), "", Success("eleven byte"), t0);
  EXPECT_FALSE(answered.Find(Key(2), "", t0).has_value());
  EXPECT_FALSE(answered.Find(Key(0), "", t0).has_value());
  EXPECT_FALSE(answered.Find(Key(3), "", t0).has_value());
  // The first answer of a request id stays.
  answered.Remember(Key(1), "", Success("uno"), t0);
  EXPECT_EQ(answered.Find(Key(1), "", t0)->message(), "one");
  // The oldest go once there are too many, or too many bytes.
  answered.Remember(Key(4), "", Success("four"), t0 + seconds(1));
  answered.Remember(Key(5), "", Success("5"), t0 + seconds(2));
  answered.Remember(Key(6), "", Success("6"), t0 + seconds(3));
  EXPECT_EQ(answered.size(), 3u);
  EXPECT_FALSE(answered.Find(Key(1), "", t0 + seconds(3)).has_value());
  EXPECT_TRUE(answered.Find(Key(4), "", t0 + seconds(3)).has_value());
  answered.Remember(Key(7), "", Success("seven"), t0 + seconds(4));
  EXPECT_FALSE(answered.Find(Key(4), "", t0 + seconds(4)).has_value());
  EXPECT_TRUE(answered.Find(Key(5), "", t0 + seconds(4)).has_value());
  answered.Remember(Key(8), "", Success("eight"), t0 + seconds(5));
  EXPECT_EQ(answered.size(), 2u);  // "seven" and "eight": 10 bytes
  EXPECT_FALSE(answered.Find(Key(6), "", t0 + seconds(5)).has_value());
  // And once they are too old.
  EXPECT_TRUE(answered.Find(Key(7), "", t0 + seconds(64)).has_value());
  EXPECT_FALSE(answered.Find(Key(7), "", t0 + seconds(65)).has_value());
  EXPECT_TRUE(answered.Find(Key(8), "", t0 + seconds(65)).has_value());
  EXPECT_FALSE(answered.Find(Key(8), "", t0 + minutes(2)).has_value());
  EXPECT_EQ(answered.size(), 0u);
}

TEST(AnsweredRequestsTest, AnotherRequestUnderTheSameIdIsAnotherCall) {
  const AnsweredRequests::TimePoint t0{};
  AnsweredRequests answered(AnsweredRequestsOptions{});
  answered.Remember(Key(9), "rename a b", Success("done"), t0);
  EXPECT_TRUE(answered.Find(Key(9), "rename a b", t0).has_value());
  EXPECT_FALSE(answered.Find(Key(9), "rename a c", t0).has_value());
  EXPECT_FALSE(answered.Find(Key(9), "", t0).has_value());
  // Bytes count with their requests.
  AnsweredRequests small({.max_bytes = 10});
  small.Remember(Key(9), "rename a b", Success("done"), t0);
  EXPECT_EQ(small.size(), 0u);
}

class RetriedRequestsTest : public MetadataServiceFixture {
 protected:
  // Sends the request with `request_id`; its first answer is lost (the
  // call took effect, then the connection was reset), and the client sends
  // it again on a new connection with the same request id.
  template <typename Response>
  Answer<Response> CallTwice(int64_t request_id, const std::string& method,
                             uint32_t interface_id, uint32_t proc_id,
                             const google::protobuf::MessageLite& request) {
    service_->AddFault({.method = method, .count = 1, .drop_after_run = true});
    client_->set_request_id(request_id);
    EXPECT_TRUE(client_->SendBytes(interface_id, proc_id,
                                   request.SerializeAsString(), kAlice));
    EXPECT_EQ(client_->raw()->WaitForEnd(std::chrono::seconds(5)),
              RawClient::End::kReset);
    client_->Reconnect();
    Answer<Response> answer =
        client_->Call<Response>(interface_id, proc_id, request);
    client_->set_request_id(0);
    return answer;
  }
};

TEST_F(RetriedRequestsTest, ARetryGetsTheAnswerItsFirstAttemptGot) {
  const int64_t file = Create(kRootId, "a");
  Create(kRootId, "gone");
  pbrpc::RenameRequest rename;
  rename.set_volume_uuid(kVolume);
  rename.set_parent_id(kRootId);
  rename.set_name("a");
  rename.set_new_parent_id(kRootId);
  rename.set_new_name("b");
  EXPECT_EQ(CallTwice<pbrpc::RenameResponse>(
                11, "rename", kPosixFileInterfaceId, kRenameProc, rename)
                .Outcome(),
            "ok");
  pbrpc::UnlinkRequest unlink;
  unlink.set_volume_uuid(kVolume);
  unlink.set_parent_id(kRootId);
  unlink.set_name("gone");
  EXPECT_EQ(CallTwice<pbrpc::UnlinkResponse>(
                12, "unlink", kPosixFileInterfaceId, kUnlinkProc, unlink)
                .Outcome(),
            "ok");
  EXPECT_EQ(service_->replayed_calls(), 2);
  EXPECT_EQ(Names(kRootId), (std::vector<std::string>{".", "b"}));

  // A truncation starts one epoch, however often its answer is asked for.
  const auto open = Open(kRootId, "b", kRdwr);
  ASSERT_EQ(open.Outcome(), "ok");
  pbrpc::FTruncateRequest truncate;
  *truncate.mutable_access_capability() =
      open.response.file_storage_descriptor().access_capability();
  truncate.set_new_file_size(5);
  const int64_t epoch = open.response.stat().system_attrs().truncate_epoch();
  const auto cut = CallTwice<pbrpc::FTruncateResponse>(
      13, "ftruncate", kMrcInterfaceId, kFTruncateProc, truncate);
  ASSERT_EQ(cut.Outcome(), "ok");
  EXPECT_EQ(cut.response.truncate_epoch(), epoch + 1);
  EXPECT_EQ(
      Open(kRootId, "b", kRdwr).response.stat().system_attrs().truncate_epoch(),
      epoch + 1);
  EXPECT_EQ(Attrs(file).size(), 5);
  EXPECT_EQ(service_->replayed_calls(), 3);
}

TEST_F(RetriedRequestsTest, OnlyARetryOfASuccessIsAnsweredFromMemory) {
  Create(kRootId, "a");
  // Another request id, or none, is another call.
  ASSERT_EQ(Unlink(kRootId, "a").Outcome(), "ok");
  EXPECT_EQ(Unlink(kRootId, "a").Outcome(), "POSIX_ERROR_ENOENT");
  client_->set_request_id(21);
  EXPECT_EQ(Unlink(kRootId, "a").Outcome(), "POSIX_ERROR_ENOENT");
  // An error changed nothing and is not kept: the retry runs.
  Create(kRootId, "a");
  EXPECT_EQ(Unlink(kRootId, "a").Outcome(), "ok");
  // A reading call runs each time.
  client_->set_request_id(22);
  EXPECT_EQ(GetAttr(kRootId).Outcome(), "ok");
  EXPECT_EQ(GetAttr(kRootId).Outcome(), "ok");
  EXPECT_EQ(service_->replayed_calls(), 0);
  // The same request id on another method is another call too.
  client_->set_request_id(23);
  EXPECT_EQ(Mkdir(kRootId, "d").Outcome(), "ok");
  EXPECT_EQ(Rename(kRootId, "d", kRootId, "e").Outcome(), "ok");
  EXPECT_EQ(Names(kRootId), (std::vector<std::string>{".", "e"}));
  // The answers outlive a restart of the service.
  client_->set_request_id(0);
  Create(kRootId, "f");
  client_->set_request_id(24);
  ASSERT_EQ(Unlink(kRootId, "f").Outcome(), "ok");
  service_->Restart();
  client_->Reconnect();
  EXPECT_EQ(Unlink(kRootId, "f").Outcome(), "ok");
  EXPECT_EQ(service_->replayed_calls(), 1);
}

}  // namespace
}  // namespace answered_requests_test
}  // namespace varnelo::cluster
