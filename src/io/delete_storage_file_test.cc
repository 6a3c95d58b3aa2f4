// Copyright the libvarnelo authors.

#include "io/delete_storage_file.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "cache/base_file.h"
#include "cache/credentials_holder.h"
#include "cache/osd_client_factory.h"
#include "cache/storage_file_fixture_for_testing.h"
#include "data/STORAGESERVICE.pb.h"
#include "data_service.h"
#include "io/delete_file_limiter.h"

namespace varnelo {
namespace {

constexpr char kSignature[] = "delete-capability-signature";

// Storage file F#0,0 of a one-stripe segment replicated on devices 1, 2
// and 3, served by a real data service on loopback.
class DeleteStorageFileTest : public testing::Test {
 protected:
  DeleteStorageFileTest() : client_(AddDevices(&service_), ClientOptions()) {}

  void SetUp() override {
    client_.Open(testing_storage::MakeLayout({{1, 2, 3}}),
                 pbrpc::FileAccessCapability::READ_WRITE, kSignature);
    file_.reset(
        client_.Factory().CreateBaseFile("F#0,0", 0, 0, false, nullptr));
  }
  void TearDown() override { file_.reset(); }

  static uint16_t AddDevices(testing_storage::LocalDataService* service) {
    for (int device = 1; device <= 3; ++device) service->AddDevice(device);
    return service->port();
  }
  static testing_storage::StorageClientOptions ClientOptions() {
    testing_storage::StorageClientOptions options;
    options.max_attempts = 2;
    options.policy = pbrpc::IoPolicy();
    return options;
  }

  std::vector<cluster::RecordedRequest> Deletes() {
    std::vector<cluster::RecordedRequest> deletes;
    for (cluster::RecordedRequest& sent : data_.recorded_requests()) {
      if (sent.method == "deleteFile") deletes.push_back(std::move(sent));
    }
    return deletes;
  }

  testing_storage::LocalDataService service_;
  testing_storage::StorageClient client_;
  cluster::DataService& data_ = service_.data();
  CredentialsHolder& credentials_ = client_.credentials();
  OsdClientFactory* const clients_ = client_.clients();
  std::unique_ptr<BaseFile> file_;
};

// Each replica gets its own delete, sent to that device alone and carrying
// the file's credentials as any request of the stripe would.
TEST_F(DeleteStorageFileTest, EveryReplicaGetsOneDelete) {
  {
    DeleteFileLimiter limiter;
    DeleteStorageFile(file_.get(), clients_, &limiter);
  }  // waits for every accepted delete
  const std::vector<cluster::RecordedRequest> deletes = Deletes();
  ASSERT_EQ(deletes.size(), 3u);
  std::set<int64_t> devices;
  for (const cluster::RecordedRequest& sent : deletes) {
    EXPECT_EQ(sent.device, sent.request.device_id());
    EXPECT_EQ(sent.request.storage_file_id(), "F#0,0");
    EXPECT_EQ(sent.request.access_capability().signature(), kSignature);
    EXPECT_THAT(sent.request.replica_set().device_id(),
                testing::ElementsAre(1, 2, 3));
    devices.insert(sent.device);
  }
  EXPECT_EQ(devices, (std::set<int64_t>{1, 2, 3}));
}

// Without credentials there is nothing a delete could be sent with: the
// caller learns of it and nothing is queued.
TEST_F(DeleteStorageFileTest, RefusedCredentialsQueueNothing) {
  credentials_.MarkVolumeDeleted();
  {
    DeleteFileLimiter limiter;
    EXPECT_THROW(DeleteStorageFile(file_.get(), clients_, &limiter),
                 VarneloException);
    EXPECT_EQ(limiter.pending(), 0);
  }
  EXPECT_TRUE(Deletes().empty());
}

}  // namespace
}  // namespace varnelo
