// Copyright the libvarnelo authors.

#include "cache/base_file.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "base/openssl_aes_crypt.h"
#include "cache/common/cache_configuration.h"
#include "cache/common/file_size_sink.h"
#include "cache/common/read_result.h"
#include "cache/credentials_holder.h"
#include "cache/object_cache_io.h"
#include "cache/storage_file_fixture_for_testing.h"
#include "data/STORAGESERVICE.stub.h"
#include "data_service.h"
#include "rpc/rpc_control.h"
#include "rpc_peer.h"
#include "threads/mutex.h"

namespace varnelo {
namespace {

using pbrpc::FileAccessCapability;
using testing::HasSubstr;

constexpr char kSignature[] = "the-capability-signature";
constexpr auto kDeadline = std::chrono::seconds(60);

// Storage file F#0,<stripe> of a two-stripe segment at 0; stripe 0 on
// device 1, stripe 1 on device 2, each of its own directory.
class BaseFileTest : public testing::Test {
 protected:
  BaseFileTest() : client_(AddDevices(&service_), ClientOptions(&renewals_)) {}

  void SetUp() override { Open(FileAccessCapability::READ_WRITE); }
  void TearDown() override {
    for (const auto& file : files_) {
      if (file->GetObjectCacheIO() != nullptr) file->CloseCache();
    }
    files_.clear();
  }

  // Devices 1 to 3 of their own; three replicas of one stripe on devices
  // 4 to 6, which share their data.
  static uint16_t AddDevices(testing_storage::LocalDataService* service) {
    for (int device = 1; device <= 3; ++device) service->AddDevice(device);
    for (int device = 4; device <= 6; ++device)
      service->AddDevice(device, "replicas");
    return service->port();
  }
  static testing_storage::StorageClientOptions ClientOptions(
      std::atomic<int>* renewals) {
    testing_storage::StorageClientOptions options;
    options.renewal = [renewals](const FileAccessCapability&) { ++*renewals; };
    return options;
  }

  // Stripe 0 on device 1, stripe 1 on device 2.
  void Open(FileAccessCapability::Mode mode) {
    Open(mode, Layout(1, {{1}, {2}}));
  }
  // The capability allows every device, whatever the layout.
  void Open(FileAccessCapability::Mode mode, const pbrpc::FileLayout& layout) {
    pbrpc::openResponse response =
        testing_storage::StorageClient::OpenResponse(layout, mode, kSignature);
    FileAccessCapability* capability =
        response.mutable_file_storage_descriptor()->mutable_access_capability();
    capability->clear_allowed_device_id();
    for (int device = 1; device <= 6; ++device)
      capability->add_allowed_device_id(device);
    credentials_.UpdateFromOpenResponse(response);
  }

  static pbrpc::FileLayout Layout(int64_t version,
                                  const testing_storage::StripeDevices& stripes,
                                  int64_t replica_set_version = 1) {
    return testing_storage::MakeLayout(stripes, version, replica_set_version);
  }

  static std::unique_ptr<CacheConfiguration> MakeConfig(
      const pbrpc::OnDiskFormat& format, bool encrypted) {
    return testing_storage::MakeConfig(format, encrypted);
  }

  BaseFile* File(int stripe, CacheConfiguration* config = nullptr,
                 BlockCryptoSource crypto = nullptr) {
    BaseFileFactory factory = client_.Factory(std::move(crypto), config);
    files_.emplace_back(factory.CreateBaseFile("F#0," + std::to_string(stripe),
                                               0, stripe, false, nullptr));
    return files_.back().get();
  }

  // The stripe's cache as a segment builds it for an existing file; size
  // reports go nowhere.
  ObjectCacheIO* Cache(BaseFile* file) {
    file->CreateObjectCacheIO(
        &sink_, [](const auto&) {}, [](int64_t) {}, {});
    file->UpdateCurrentFileSizeFromStorage();
    return file->GetObjectCacheIO();
  }

  // A direct write through the file's cache; waits for its completion.
  static void WriteThroughCache(ObjectCacheIO* cache, int64_t object_no,
                                const std::string& data) {
    std::promise<int64_t> written;
    cache->Write(object_no, Range(0, data.size()), data.data(),
                 WriteOptions{.sync = true,
                              .direct = true,
                              .pattern = AccessPattern::kSequential},
                 [&](int64_t n) { written.set_value(n); });
    std::future<int64_t> result = written.get_future();
    ASSERT_EQ(result.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(result.get(), static_cast<int64_t>(data.size()));
  }

  static std::string ReadThroughCache(ObjectCacheIO* cache, int64_t object_no,
                                      int64_t size) {
    std::string out(size, '\x55');
    ReadResultCollector collector(size, out.data());
    const int64_t n = cache->Read(
        object_no, Range(0, size), collector.GetView(),
        ReadOptions{.direct = true, .pattern = AccessPattern::kSequential}, 0,
        {});
    out.resize(n < 0 ? 0 : n);
    return out;
  }

  // What `device` stores for object 0 of the stripe file.
  std::string Stored(int64_t device, const std::string& storage_file_id,
                     int64_t size) {
    osd::StorageServiceRequest request;
    request.set_storage_file_id(storage_file_id);
    *request.mutable_on_disk_format() = client_.format();
    request.mutable_read_request()->set_object_number(0);
    request.mutable_read_request()->set_bytes_to_read(size);
    std::string data;
    data_.store(device)->Read(request, &data);
    return data;
  }

  // One getFileSize through the file's stub; throws what the call throws.
  static void GetFileSize(BaseFile* file) {
    osd::StorageServiceRequest request;
    request.mutable_get_file_size_request();
    osd::StorageServiceResponse response;
    RpcControl control;
    control.SetResponseMessage(&response);
    file->GetOsdClient()->getFileSize(&control, &request, &response);
    control.Wait();
  }

  // A one-block write at the start of object 0.
  static void WriteBlock(BaseFile* file, bool only_padding = false) {
    osd::StorageServiceRequest request;
    osd::WriteRequest* write = request.mutable_write_request();
    write->set_object_number(0);
    write->set_overwrite_only_padding_blocks(only_padding);
    osd::StorageServiceResponse response;
    RpcControl control;
    control.SetResponseMessage(&response);
    file->GetOsdClient()->write(&control, &request, &response, {});
    control.Wait();
  }

  cluster::RecordedRequest LastRequest() {
    return data_.recorded_requests().back();
  }

  // Methods of the requests received since `first` (an index into the
  // recorded requests).
  std::vector<std::string> MethodsSince(size_t first) {
    std::vector<std::string> methods;
    const std::vector<cluster::RecordedRequest> sent =
        data_.recorded_requests();
    for (size_t i = first; i < sent.size(); ++i)
      methods.push_back(sent[i].method);
    return methods;
  }

  std::atomic<int> renewals_{0};
  testing_storage::LocalDataService service_;
  testing_storage::StorageClient client_;
  cluster::DataService& data_ = service_.data();
  cluster::RpcPeer& peer_ = service_.peer();
  CredentialsHolder& credentials_ = client_.credentials();
  testing_storage::NullSink sink_;
  std::vector<std::unique_ptr<BaseFile>> files_;
};

TEST_F(BaseFileTest, RequestsCarryTheFilesCredentialsToTheStripesDevice) {
  GetFileSize(File(1));
  const cluster::RecordedRequest sent = LastRequest();
  EXPECT_EQ(sent.method, "getFileSize");
  EXPECT_EQ(sent.device, 2);
  EXPECT_EQ(sent.request.device_id(), 2);
  EXPECT_EQ(sent.request.storage_file_id(), "F#0,1");
  EXPECT_EQ(sent.request.access_capability().signature(), kSignature);
  EXPECT_EQ(sent.request.replica_set().version(), 1);
  EXPECT_THAT(sent.request.replica_set().device_id(), testing::ElementsAre(2));
  EXPECT_EQ(sent.request.on_disk_format().block_size_bytes(), 1024);
  EXPECT_FALSE(sent.request.initial_rpc_after_creation());
}

TEST_F(BaseFileTest, TargetsFollowNewerReplicaSetsOnly) {
  BaseFile* file = File(0);
  GetFileSize(file);
  EXPECT_EQ(LastRequest().device, 1);
  // The stripe moved to device 3 with a newer replica set.
  FileAccessCapability capability;
  credentials_.GetFileAccessCapability(&capability);
  credentials_.UpdateFromRenewal(capability, Layout(2, {{3}, {2}}, 2), false);
  GetFileSize(file);
  EXPECT_EQ(LastRequest().device, 3);
  EXPECT_EQ(LastRequest().request.replica_set().version(), 2);
  // A request that carries an older replica set leaves the targets alone.
  pbrpc::ReplicaSet older;
  older.set_version(1);
  older.add_device_id(1);
  file->UpdateTargets(older);
  EXPECT_FALSE(file->RaiseStoredValue(2));
  EXPECT_TRUE(file->RaiseStoredValue(3));
}

TEST_F(BaseFileTest, RefusalsOfTheCredentialsHolderAreNotSent) {
  BaseFile* file = File(0);
  const int64_t before = data_.calls("getFileSize");
  credentials_.MarkVolumeDeleted();
  try {
    GetFileSize(file);
    ADD_FAILURE() << "a request of a deleted volume went out";
  } catch (const VarneloException& e) {
    EXPECT_THAT(e.what(), HasSubstr("as volume has been deleted."));
  }
  EXPECT_EQ(data_.calls("getFileSize"), before);
}

TEST_F(BaseFileTest, FrozenFilesRefuseWritesButNotReads) {
  Open(FileAccessCapability::READ_ONLY_FROZEN);
  BaseFile* file = File(0);
  const int64_t writes_before = data_.calls("write");
  try {
    WriteBlock(file);
    ADD_FAILURE() << "a write to a frozen file went out";
  } catch (const ErrorResponseException& e) {
    EXPECT_EQ(e.error_type(), pbrpc::FILE_IS_FROZEN);
    EXPECT_THAT(e.what(), HasSubstr("is immutable"));
  } catch (const VarneloException& e) {
    EXPECT_THAT(e.what(), HasSubstr("is immutable"));
  }
  EXPECT_EQ(data_.calls("write"), writes_before);
  // Rewriting padding blocks is allowed: the request reaches the service
  // (which may refuse it for its own reasons).
  try {
    WriteBlock(file, /*only_padding=*/true);
  } catch (const VarneloException& e) {
    EXPECT_THAT(e.what(), testing::Not(HasSubstr("is immutable")));
  }
  EXPECT_EQ(data_.calls("write"), writes_before + 1);
  EXPECT_NO_THROW(GetFileSize(file));
}

TEST_F(BaseFileTest, RefusedCapabilitiesTriggerARenewal) {
  BaseFile* file = File(0);
  cluster::DataFault fault;
  fault.method = "getFileSize";
  fault.error = pbrpc::IO_ERROR;
  fault.count = 3;  // every attempt
  data_.AddFault(fault);
  EXPECT_THROW(GetFileSize(file), VarneloException);
  EXPECT_EQ(renewals_.load(), 0) << "an I/O error is no reason to renew";
  fault.count = 1;

  fault.error = pbrpc::CAPABILITY_INVALID;
  data_.AddFault(fault);
  // The retry after the refusal succeeds; the renewal was asked for.
  GetFileSize(file);
  EXPECT_EQ(renewals_.load(), 1);
  credentials_.RenewalFinished();
}

// A data service refuses a request of stripe 1 while the metadata
// service moves the file to a layout without that stripe: the refusal
// triggers no renewal and the call fails; the process goes on.
TEST_F(BaseFileTest, ARefusalForAStripeANewerLayoutDroppedFailsTheCall) {
  BaseFile* file = File(1);
  GetFileSize(file);
  std::promise<void> arrived;
  std::atomic<bool> first_poll{true};
  std::atomic<bool> release{false};
  peer_.Script(cluster::kStorageInterfaceId, cluster::kStorageGetFileSizeProcId,
               {cluster::Reply::Later(
                   [&]() -> std::optional<cluster::Reply> {
                     if (first_poll.exchange(false)) arrived.set_value();
                     if (!release.load()) return std::nullopt;
                     return cluster::Reply::Error(pbrpc::REPLICA_SET_OUTDATED,
                                                  "replica set outdated");
                   },
                   std::chrono::milliseconds(2))});
  std::future<void> call =
      std::async(std::launch::async, [file] { GetFileSize(file); });
  ASSERT_EQ(arrived.get_future().wait_for(kDeadline),
            std::future_status::ready);
  FileAccessCapability capability;
  credentials_.GetFileAccessCapability(&capability);
  capability.set_file_layout_version(2);
  credentials_.UpdateFromRenewal(capability, Layout(2, {{1}}, 2), false);
  release.store(true);
  ASSERT_EQ(call.wait_for(kDeadline), std::future_status::ready);
  try {
    call.get();
    ADD_FAILURE() << "the request of a dropped stripe succeeded";
  } catch (const VarneloException& e) {
    EXPECT_THAT(e.what(), HasSubstr("holds no stripe 1"));
  }
  EXPECT_EQ(renewals_.load(), 0);
}

// The first request after creation is marked; the others wait until it
// ended, and go unmarked.
TEST_F(BaseFileTest, InitialRequestAfterCreationGoesFirst) {
  BaseFile* file = File(0);
  Cache(file);
  file->SetJustCreatedAndResetSize();
  ASSERT_TRUE(file->IsJustCreated());
  const bool first = file->RequestStartOrWait();
  ASSERT_TRUE(first);
  std::promise<bool> second_started;
  std::thread second([&] {
    const bool initial = file->RequestStartOrWait();
    second_started.set_value(initial);
    GetFileSize(file);
    file->RequestFinished(initial);
  });
  std::future<bool> second_initial = second_started.get_future();
  GetFileSize(file);
  EXPECT_TRUE(LastRequest().request.initial_rpc_after_creation());
  // The initial request is prepared, not finished: the second one waits.
  EXPECT_EQ(second_initial.wait_for(std::chrono::milliseconds(100)),
            std::future_status::timeout);
  file->RequestFinished(first);
  ASSERT_EQ(second_initial.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(second_initial.get());
  second.join();
  EXPECT_FALSE(LastRequest().request.initial_rpc_after_creation());
  EXPECT_FALSE(file->IsJustCreated());
}

// When the initial request is retried, the retry goes unmarked and the
// waiting requests go ahead before the initial one has finished.
TEST_F(BaseFileTest, RetryOfTheInitialRequestReleasesTheWaiters) {
  BaseFile* file = File(0);
  Cache(file);
  file->SetJustCreatedAndResetSize();
  const bool first = file->RequestStartOrWait();
  ASSERT_TRUE(first);
  std::promise<bool> second_started;
  std::thread second(
      [&] { second_started.set_value(file->RequestStartOrWait()); });

  cluster::DataFault fault;
  fault.method = "getFileSize";
  fault.error = pbrpc::IO_ERROR;
  fault.count = 1;
  data_.AddFault(fault);
  const size_t before = data_.recorded_requests().size();
  GetFileSize(file);
  std::vector<cluster::RecordedRequest> sent = data_.recorded_requests();
  ASSERT_EQ(sent.size(), before + 2);
  EXPECT_TRUE(sent[before].request.initial_rpc_after_creation());
  EXPECT_FALSE(sent[before + 1].request.initial_rpc_after_creation());

  std::future<bool> second_initial = second_started.get_future();
  ASSERT_EQ(second_initial.wait_for(kDeadline), std::future_status::ready)
      << "the retry did not release the waiting request";
  EXPECT_FALSE(second_initial.get());
  second.join();
  file->RequestFinished(first);
  EXPECT_FALSE(file->RequestStartOrWait());
}

// The cache the file builds sends its transfers through the file's
// channel (so with the file's credentials), and keeps the stored data
// encrypted when the file is: the cipher comes from the file layer for the
// segment's start.
TEST_F(BaseFileTest, CacheTransfersGoThroughTheFilesChannel) {
  const std::string data(4096, 'q');
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    pbrpc::OnDiskFormat format = client_.format();
    if (encrypted)
      format.set_persistent_format(pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH);
    client_.set_format(format);
    std::unique_ptr<CacheConfiguration> config = MakeConfig(format, encrypted);
    std::vector<int64_t> cipher_requests;
    // Stripe 0 is on device 1, stripe 1 on device 2.
    const int stripe = encrypted ? 1 : 0;
    BaseFile* file = File(stripe, config.get(), [&](int64_t segment_start) {
      cipher_requests.push_back(segment_start);
      return std::make_unique<OpenSslAesCrypt>(
          std::string(32, '\x11') + std::string(32, '\x22'),
          pbrpc::AES_XTS_256);
    });
    ObjectCacheIO* cache = Cache(file);
    EXPECT_EQ(cipher_requests,
              encrypted ? std::vector<int64_t>{0} : std::vector<int64_t>{});
    WriteThroughCache(cache, 0, data);
    const cluster::RecordedRequest sent = LastRequest();
    EXPECT_EQ(sent.method, "write");
    EXPECT_EQ(sent.request.storage_file_id(), file->storage_file_id());
    EXPECT_EQ(sent.request.access_capability().signature(), kSignature);
    EXPECT_EQ(ReadThroughCache(cache, 0, data.size()), data);
    const std::string stored =
        Stored(stripe + 1, file->storage_file_id(), data.size());
    if (encrypted) {
      EXPECT_NE(stored, data);
      EXPECT_EQ(stored.size(), data.size());
    } else {
      EXPECT_EQ(stored, data);
    }
    file->CloseCache();
  }
}

// Objects 1 and 3 of the stripe changed; with first bit 2 and stride 4
// they are bits 6 and 14 of the caller's bitmap.
TEST_F(BaseFileTest, ChangedObjectsSetTheirBitsAndTheLargestVersion) {
  BaseFile* file = File(0);
  ObjectCacheIO* cache = Cache(file);
  WriteThroughCache(cache, 1, std::string(1024, 'a'));
  int64_t after_first = 0;
  uint8_t unused[2] = {};
  Mutex bitmap_mutex;
  file->GetChangedObjects(2, 4, 0, &after_first, &bitmap_mutex, unused,
                          sizeof(unused));
  EXPECT_GT(after_first, 0);
  WriteThroughCache(cache, 3, std::string(1024, 'b'));

  uint8_t bitmap[2] = {};
  int64_t max_version = -1;
  file->GetChangedObjects(2, 4, 0, &max_version, &bitmap_mutex, bitmap,
                          sizeof(bitmap));
  EXPECT_EQ(bitmap[0], 1u << 6);
  EXPECT_EQ(bitmap[1], 1u << 6);
  EXPECT_GT(max_version, after_first);

  // Only object 3 is newer than the first write.
  uint8_t newer[2] = {};
  int64_t newest = -1;
  file->GetChangedObjects(2, 4, after_first, &newest, &bitmap_mutex, newer,
                          sizeof(newer));
  EXPECT_EQ(newer[0], 0);
  EXPECT_EQ(newer[1], 1u << 6);
  EXPECT_EQ(newest, max_version);

  // Nothing changed since: the minimum comes back.
  int64_t none = -1;
  uint8_t empty[2] = {};
  file->GetChangedObjects(2, 4, max_version, &none, &bitmap_mutex, empty,
                          sizeof(empty));
  EXPECT_EQ(none, max_version);

  uint8_t small[1] = {};
  try {
    file->GetChangedObjects(2, 4, 0, &none, &bitmap_mutex, small,
                            sizeof(small));
    ADD_FAILURE() << "bit 14 fit into one byte";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EINVAL);
    EXPECT_THAT(e.what(), HasSubstr("Bitmap too small"));
  }
}

// Answers that would set bits nobody asked for, or none at all, fail the
// call and leave the process and the bitmap's other bytes alone.
TEST_F(BaseFileTest, HostileObjectVersionAnswersFailTheCall) {
  struct Case {
    const char* name;
    int64_t object_number;
    int64_t object_version;
  };
  const Case cases[] = {
      {"version not above the minimum", 0, 5},
      {"negative object number", -1, 9},
      {"object number that overflows the bit index",
       std::numeric_limits<int64_t>::max() / 2, 9},
  };
  BaseFile* file = File(0);
  Mutex bitmap_mutex;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    osd::StorageServiceResponse forged;
    auto* version =
        forged.mutable_get_object_versions_response()->add_object_version();
    version->set_object_number(c.object_number);
    version->set_object_version(c.object_version);
    peer_.Script(cluster::kStorageInterfaceId,
                 cluster::kStorageGetObjectVersionsProcId,
                 {cluster::Reply::Success(forged)});
    uint8_t bitmap[4] = {};
    int64_t max_version = -1;
    EXPECT_THROW(file->GetChangedObjects(2, 4, 5, &max_version, &bitmap_mutex,
                                         bitmap, sizeof(bitmap)),
                 VarneloException);
    EXPECT_EQ(bitmap[0] | bitmap[1] | bitmap[2] | bitmap[3], 0);
  }
  // A message that does not parse.
  peer_.Script(cluster::kStorageInterfaceId,
               cluster::kStorageGetObjectVersionsProcId,
               {cluster::Reply::Raw(std::string("\xff\xff\xff", 3))});
  uint8_t bitmap[4] = {};
  int64_t max_version = -1;
  EXPECT_ANY_THROW(file->GetChangedObjects(2, 4, 0, &max_version, &bitmap_mutex,
                                           bitmap, sizeof(bitmap)));
}

// A small file of three replicas: the size refresh of its first stripe
// reads the first object from two replicas at once and keeps the data; no
// size query goes out.
TEST_F(BaseFileTest, SizeRefreshOfThreeReplicasReadsTheSmallFileAtOnce) {
  Open(FileAccessCapability::READ_WRITE, Layout(2, {{4, 5, 6}}, 2));
  const std::string data(3072, 'z');
  {
    BaseFile* writer = File(0);
    WriteThroughCache(Cache(writer), 0, data);
    writer->CloseCache();
  }
  BaseFile* file = File(0);
  file->CreateObjectCacheIO(
      &sink_, [](const auto&) {}, [](int64_t) {}, {});
  const size_t before = data_.recorded_requests().size();
  file->UpdateCurrentFileSizeFromStorage();
  EXPECT_EQ(MethodsSince(before),
            (std::vector<std::string>{"inconsistentRead", "inconsistentRead"}));
  EXPECT_EQ(file->GetCurrentLocalFileSize().logical_size_in_bytes(), 3072);

  std::string out(data.size(), '\0');
  ReadResultCollector collector(data.size(), out.data());
  EXPECT_EQ(file->GetObjectCacheIO()->Read(
                0, Range(0, data.size()), collector.GetView(),
                ReadOptions{.pattern = AccessPattern::kSequential}, 0, {}),
            static_cast<int64_t>(data.size()));
  EXPECT_EQ(out, data);
}

// A quorum read that fails or brings bad data falls back to the size
// query: the size is right and no corrupted byte reaches the cache.
TEST_F(BaseFileTest, FailedQuorumReadsFallBackToTheSizeQuery) {
  Open(FileAccessCapability::READ_WRITE, Layout(2, {{4, 5, 6}}, 2));
  const std::string data(4000, 'k');
  {
    BaseFile* writer = File(0);
    WriteThroughCache(Cache(writer), 0, data);
    writer->CloseCache();
  }
  struct Case {
    const char* name;
    std::string fault;
  };
  const Case cases[] = {
      {"error answer", "method=inconsistentRead error=IO_ERROR count=1"},
      {"corrupted data", "method=inconsistentRead corrupt_data=1 count=2"},
      {"wrong checksum", "method=inconsistentRead bad_crc=1 count=2"},
      {"short data", "method=inconsistentRead short_bytes=100 count=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cluster::DataFault fault;
    std::string error;
    ASSERT_TRUE(cluster::ParseDataFault(c.fault, &fault, &error)) << error;
    data_.ClearFaults();
    data_.AddFault(fault);
    BaseFile* file = File(0);
    file->CreateObjectCacheIO(
        &sink_, [](const auto&) {}, [](int64_t) {}, {});
    const size_t before = data_.recorded_requests().size();
    file->UpdateCurrentFileSizeFromStorage();
    const std::vector<std::string> methods = MethodsSince(before);
    ASSERT_FALSE(methods.empty());
    EXPECT_EQ(methods.back(), "getFileSize");
    EXPECT_EQ(file->GetCurrentLocalFileSize().logical_size_in_bytes(), 4000);
    data_.ClearFaults();
    std::string out(data.size(), '\0');
    ReadResultCollector collector(data.size(), out.data());
    file->GetObjectCacheIO()->Read(
        0, Range(0, data.size()), collector.GetView(),
        ReadOptions{.pattern = AccessPattern::kSequential}, 0, {});
    EXPECT_EQ(out, data);
    file->CloseCache();
  }
}

TEST_F(BaseFileTest, DescribesRequestsWithTheHeldReplicaSet) {
  BaseFile* file = File(1);
  osd::StorageServiceRequest request;
  request.set_storage_file_id("F#0,1");
  EXPECT_EQ(file->DescribeRequest(request),
            "File F#0,1 with current replica set v: 1; [2]");
}

}  // namespace
}  // namespace varnelo
