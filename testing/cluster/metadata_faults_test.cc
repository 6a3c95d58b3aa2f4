// Copyright the libvarnelo authors.
//
// Faults of the test metadata service on demand: the words that name them,
// and what each does to the calls of its method.

#include "metadata_faults.h"

#include <chrono>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "metadata_calls_for_testing.h"

namespace varnelo::cluster {
namespace {

TEST(ParseMetadataFaultTest, ReadsSettingsAndRefusesOthers) {
  MetadataFault fault;
  std::string error;
  ASSERT_TRUE(ParseMetadataFault(
      "method=createOrOpen,skip=2 count=3 error=CONCURRENT_MODIFICATION "
      "errno=ENOENT delay_ms=40",
      &fault, &error))
      << error;
  EXPECT_EQ(fault.method, "createOrOpen");
  EXPECT_EQ(fault.skip, 2);
  EXPECT_EQ(fault.count, 3);
  EXPECT_EQ(fault.error, pbrpc::CONCURRENT_MODIFICATION);
  EXPECT_EQ(fault.posix_errno, pbrpc::POSIX_ERROR_ENOENT);
  EXPECT_EQ(fault.delay, std::chrono::milliseconds(40));
  ASSERT_TRUE(ParseMetadataFault(
      "error=44 errno=13 silent=1 drop_connection=1 drop_after_run=1", &fault,
      &error));
  EXPECT_EQ(fault.error, pbrpc::FILE_IS_FROZEN);
  EXPECT_EQ(fault.posix_errno, pbrpc::POSIX_ERROR_EACCES);
  EXPECT_TRUE(fault.silent);
  EXPECT_TRUE(fault.drop_connection);
  EXPECT_TRUE(fault.drop_after_run);
  for (const char* bad :
       {"nosuch=1", "count=-2", "error=7777", "errno=EWHAT", "silent=2",
        "delay_ms=-1", "method=", "skip", "drop_after_run=yes"}) {
    MetadataFault unchanged;
    EXPECT_FALSE(ParseMetadataFault(bad, &unchanged, &error)) << bad;
    EXPECT_NE(error.find("bad metadata fault setting"), std::string::npos);
  }
}

using MetadataFaultsTest = MetadataServiceFixture;

TEST_F(MetadataFaultsTest, ErrorAnswersLeaveTheCallUndone) {
  struct Case {
    pbrpc::ErrorType type;
    pbrpc::POSIXErrno posix_errno;
    const char* outcome;
  };
  const std::vector<Case> cases = {
      {pbrpc::CONCURRENT_MODIFICATION, pbrpc::POSIX_ERROR_NONE,
       "CONCURRENT_MODIFICATION"},
      {pbrpc::FILE_IS_FROZEN, pbrpc::POSIX_ERROR_NONE, "FILE_IS_FROZEN"},
      {pbrpc::ERRNO, pbrpc::POSIX_ERROR_ENOSPC, "POSIX_ERROR_ENOSPC"},
  };
  for (const Case& c : cases) {
    service_->AddFault({.method = "createOrOpen",
                        .count = 1,
                        .error = c.type,
                        .posix_errno = c.posix_errno});
    EXPECT_EQ(Open(kRootId, "f", kCreat | kExcl | kRdwr).Outcome(), c.outcome);
    EXPECT_EQ(Names(kRootId), (std::vector<std::string>{"."}));
  }
  // Skipped calls pass; the counted ones fail; then all pass.
  service_->AddFault({.method = "mkdir",
                      .skip = 1,
                      .count = 2,
                      .error = pbrpc::ERRNO,
                      .posix_errno = pbrpc::POSIX_ERROR_EAGAIN});
  EXPECT_EQ(Mkdir(kRootId, "a").Outcome(), "ok");
  EXPECT_EQ(Mkdir(kRootId, "b").Outcome(), "POSIX_ERROR_EAGAIN");
  EXPECT_EQ(Mkdir(kRootId, "b").Outcome(), "POSIX_ERROR_EAGAIN");
  EXPECT_EQ(Mkdir(kRootId, "b").Outcome(), "ok");
  EXPECT_EQ(service_->calls("mkdir"), 4);
}

TEST_F(MetadataFaultsTest, LateLostAndDroppedAnswers) {
  // A late answer is executed.
  service_->AddFault(
      {.method = "mkdir", .count = 1, .delay = std::chrono::milliseconds(200)});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Mkdir(kRootId, "late").Outcome(), "ok");
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(200));
  // No answer, and the call is not executed.
  service_->AddFault({.method = "mkdir", .count = 1, .silent = true});
  pbrpc::MkdirRequest request;
  request.set_volume_uuid(kVolume);
  request.set_parent_id(kRootId);
  request.set_name("lost");
  ASSERT_TRUE(client_->SendBytes(kPosixFileInterfaceId, kMkdirProc,
                                 request.SerializeAsString(), kAlice));
  EXPECT_FALSE(
      client_->Receive<pbrpc::MkdirResponse>(std::chrono::milliseconds(200))
          .received);
  // The connection reset instead of an answer.
  service_->AddFault(
      {.method = "getAttr", .count = 1, .drop_connection = true});
  client_->Reconnect();
  pbrpc::GetAttrRequest get;
  get.set_volume_uuid(kVolume);
  get.set_file_or_directory_id(kRootId);
  ASSERT_TRUE(client_->SendBytes(kPosixFileInterfaceId, kGetAttrProc,
                                 get.SerializeAsString(), kAlice));
  EXPECT_EQ(client_->raw()->WaitForEnd(std::chrono::seconds(5)),
            RawClient::End::kReset);
  // The call takes effect, then the connection is reset: an answer lost
  // on its way.
  service_->AddFault({.method = "mkdir", .count = 1, .drop_after_run = true});
  client_->Reconnect();
  request.set_name("ran");
  ASSERT_TRUE(client_->SendBytes(kPosixFileInterfaceId, kMkdirProc,
                                 request.SerializeAsString(), kAlice));
  EXPECT_EQ(client_->raw()->WaitForEnd(std::chrono::seconds(5)),
            RawClient::End::kReset);
  client_->Reconnect();
  EXPECT_EQ(Names(kRootId), (std::vector<std::string>{".", "late", "ran"}));
  service_->ClearFaults();
}

}  // namespace
}  // namespace varnelo::cluster
