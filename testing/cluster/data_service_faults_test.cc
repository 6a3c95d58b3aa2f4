// Copyright the libvarnelo authors.
//
// The test data service's faults on demand, its answers to hostile
// requests (which must get an error answer and leave the service serving;
// run under ASan), its record of calls, and the program with its flags,
// controls and restarts.

#include "data_service.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "block_crc.h"
#include "cluster_process.h"
#include "data_service_test_support.h"
#include "foundation/RESOLVER.pb.h"
#include "gtest/gtest.h"
#include "raw_client_for_testing.h"
#include "scoped_temp_dir.h"
#include "storage_calls_for_testing.h"
#include "test_registry.h"

namespace varnelo::cluster {
// Its own namespace: the tests of a folder compile in batches.
namespace data_service_faults_test {
namespace {

using data_service_testing::Answer;
using data_service_testing::DataServiceTest;
using data_service_testing::kBlock;
using data_service_testing::kFile;
using data_service_testing::kObject;
using pbrpc::OnDiskFormat;

TEST_F(DataServiceTest, FaultsOnDemand) {
  const std::string data = Bytes(2 * kBlock, 18);
  ASSERT_TRUE(Write(0, 0, data).ok);
  const uint32_t crc0 =
      BlockCrc(OnDiskFormat::CRC_32C, std::string_view(data).substr(0, kBlock));

  struct Case {
    const char* name;
    const char* fault;
    // Checks the one faulty read answer.
    std::function<void(const Answer&)> check;
  };
  const std::vector<Case> cases = {
      {"error with errno", "method=read error=ERRNO errno=EIO count=1",
       [](const Answer& a) {
         ASSERT_TRUE(a.received);
         EXPECT_FALSE(a.ok);
         EXPECT_EQ(a.error.error_type(), pbrpc::ERRNO);
         EXPECT_EQ(a.error.posix_errno(), pbrpc::POSIX_ERROR_EIO);
       }},
      {"corrupt data", "method=read corrupt_data=1 count=1",
       [&](const Answer& a) {
         ASSERT_TRUE(a.ok);
         EXPECT_EQ(static_cast<uint32_t>(
                       a.response.read_response().block_metadata(0).crc()),
                   crc0);
         EXPECT_NE(BlockCrc(OnDiskFormat::CRC_32C,
                            std::string_view(a.data).substr(0, kBlock)),
                   crc0);
       }},
      {"bad crc", "method=read bad_crc=1 count=1",
       [&](const Answer& a) {
         ASSERT_TRUE(a.ok);
         EXPECT_TRUE(SameBytes(a.data, data));
         EXPECT_NE(static_cast<uint32_t>(
                       a.response.read_response().block_metadata(0).crc()),
                   crc0);
       }},
      {"short data", "method=read short_bytes=100 count=1",
       [&](const Answer& a) {
         ASSERT_TRUE(a.ok);
         EXPECT_EQ(a.response.read_response().block_metadata_size(), 2);
         EXPECT_TRUE(SameBytes(a.data, data.substr(0, data.size() - 100)));
       }},
      {"short stored block", "method=read block_length=100 count=1",
       [&](const Answer& a) {
         ASSERT_TRUE(a.ok);
         EXPECT_EQ(a.response.read_response().block_metadata(0).block_length(),
                   100);
         EXPECT_EQ(static_cast<uint32_t>(
                       a.response.read_response().block_metadata(0).crc()),
                   crc0);
         EXPECT_TRUE(SameBytes(a.data, data));
       }},
      {"blocks left out", "method=read drop_blocks=1 count=1",
       [&](const Answer& a) {
         ASSERT_TRUE(a.ok);
         EXPECT_EQ(a.response.read_response().block_metadata_size(), 1);
         EXPECT_TRUE(SameBytes(a.data, data.substr(0, kBlock)));
       }},
      {"empty block entries", "method=read empty_block_entries=1000 count=1",
       [&](const Answer& a) {
         ASSERT_TRUE(a.ok);
         const auto& blocks = a.response.read_response().block_metadata();
         ASSERT_EQ(blocks.size(), 2 + 1000);
         EXPECT_EQ(static_cast<uint32_t>(blocks.Get(0).crc()), crc0);
         EXPECT_EQ(blocks.Get(1).block_number(), 1);
         EXPECT_EQ(blocks.Get(2).ByteSizeLong(), 0u);
         EXPECT_EQ(blocks.Get(2 + 999).ByteSizeLong(), 0u);
         EXPECT_TRUE(SameBytes(a.data, data));
       }},
      {"another device", "device=2 method=read error=ERRNO count=1",
       [&](const Answer& a) {
         ASSERT_TRUE(a.ok);
         EXPECT_TRUE(SameBytes(a.data, data));
       }},
      {"another method", "method=write error=ERRNO count=1",
       [&](const Answer& a) {
         ASSERT_TRUE(a.ok);
         EXPECT_TRUE(SameBytes(a.data, data));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_->ClearFaults();
    DataFault fault;
    std::string error;
    ASSERT_TRUE(ParseDataFault(c.fault, &fault, &error)) << error;
    service_->AddFault(fault);
    c.check(Read(0, 0, kObject));
    // Counted down, or not matching: the next read is good.
    service_->ClearFaults();
    const Answer good = Read(0, 0, kObject);
    ASSERT_TRUE(good.ok);
    EXPECT_TRUE(SameBytes(good.data, data));
  }
}

// Interim answers go ahead of the final one under the call's id, each
// with the final answer's message and no data; the call is executed once.
TEST_F(DataServiceTest, FaultsSendInterimAnswersFirst) {
  DataFault fault;
  std::string error;
  ASSERT_TRUE(ParseDataFault("method=write interim=2 count=1", &fault, &error))
      << error;
  service_->AddFault(fault);
  const std::string data = Bytes(kBlock, 19);
  osd::StorageServiceRequest request = Request();
  request.mutable_write_request()->set_object_number(0);
  AddBlockChecksums(request.mutable_write_request(), 0, data, kBlock,
                    OnDiskFormat::CRC_32C);
  const uint32_t call_id = ++call_id_;
  ASSERT_TRUE(SendStorageCall(client_.get(), call_id, kStorageWriteProcId,
                              request.SerializeAsString(), data));
  std::vector<Frame> frames;
  for (int i = 0; i < 3; ++i) {
    std::optional<Frame> frame = client_->ReadFrame();
    ASSERT_TRUE(frame.has_value()) << i;
    frames.push_back(std::move(*frame));
  }
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].header.call_id(), call_id) << i;
    EXPECT_EQ(frames[i].header.interim_response(), i < 2) << i;
    EXPECT_EQ(frames[i].header.message_type(), pbrpc::RPC_RESPONSE_SUCCESS)
        << i;
    EXPECT_EQ(frames[i].message, frames.back().message) << i;
    EXPECT_TRUE(frames[i].data.empty()) << i;
  }
  EXPECT_EQ(service_->calls("write"), 1);
  EXPECT_TRUE(SameBytes(ReadChecked(0), data));

  for (const char* bad : {"interim=-1", "interim=65", "empty_block_entries=-1",
                          "empty_block_entries=16777217"}) {
    DataFault ignored;
    EXPECT_FALSE(ParseDataFault(bad, &ignored, &error)) << bad;
  }
}

TEST_F(DataServiceTest, FaultsSkipCountAndAnswerLateOrNever) {
  DataFault fault;
  std::string error;
  // The second and third writes fail; the first and fourth pass.
  ASSERT_TRUE(
      ParseDataFault("method=write,skip=1,count=2,error=3", &fault, &error))
      << error;
  service_->AddFault(fault);
  EXPECT_TRUE(Write(0, 0, Bytes(kBlock, 1)).ok);
  EXPECT_FALSE(Write(0, 1, Bytes(kBlock, 2)).ok);
  EXPECT_FALSE(Write(0, 2, Bytes(kBlock, 3)).ok);
  EXPECT_TRUE(Write(0, 3, Bytes(kBlock, 4)).ok);

  // An answer lost after the write was done: the data is there.
  fault = DataFault();
  ASSERT_TRUE(
      ParseDataFault("method=write count=1 drop_answer=1", &fault, &error));
  service_->AddFault(fault);
  const std::string lost_answer = Bytes(kBlock, 5);
  osd::StorageServiceRequest request = Request();
  EXPECT_FALSE(Send(
                   kStorageWriteProcId,
                   [&] {
                     request.mutable_write_request()->set_object_number(1);
                     request.mutable_write_request()
                         ->add_block_metadata()
                         ->set_block_number(0);
                     return request.SerializeAsString();
                   }(),
                   lost_answer, std::chrono::milliseconds(300))
                   .received);
  Reconnect();
  EXPECT_TRUE(SameBytes(ReadChecked(1), lost_answer));

  // Silent: nothing done, nothing answered.
  fault = DataFault();
  ASSERT_TRUE(
      ParseDataFault("method=truncate count=1 silent=1", &fault, &error));
  service_->AddFault(fault);
  EXPECT_FALSE(Send(
                   kStorageTruncateProcId,
                   [&] {
                     osd::StorageServiceRequest t = Request();
                     t.mutable_truncate_request()->set_new_file_size(0);
                     t.mutable_truncate_request()->set_truncate_epoch(1);
                     return t.SerializeAsString();
                   }(),
                   {}, std::chrono::milliseconds(300))
                   .received);
  Reconnect();
  EXPECT_EQ(SizeOf(), kObject + kBlock);

  fault = DataFault();
  ASSERT_TRUE(ParseDataFault("method=getFileSize count=1 delay_ms=200", &fault,
                             &error));
  service_->AddFault(fault);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SizeOf(), kObject + kBlock);
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(200));

  for (const char* bad : {"method=dance", "error=12345", "count=-2",
                          "delay_ms=x", "nokey", "errno=EWHAT"}) {
    DataFault ignored;
    EXPECT_FALSE(ParseDataFault(bad, &ignored, &error)) << bad;
  }
}

TEST_F(DataServiceTest, StoredCorruptionIsFoundByVerifiedReads) {
  const std::string data = Bytes(kBlock, 19);
  ASSERT_TRUE(Write(0, 0, data).ok);
  ASSERT_TRUE(service_->store(1)->CorruptStoredByte(kFile, 0, 10));
  const Answer plain = Read(0, 0, kObject);
  ASSERT_TRUE(plain.ok);
  EXPECT_NE(BlockCrc(OnDiskFormat::CRC_32C, plain.data),
            static_cast<uint32_t>(
                plain.response.read_response().block_metadata(0).crc()));
  const Answer verified = Read(0, 0, kObject, true);
  ASSERT_TRUE(verified.received);
  EXPECT_FALSE(verified.ok);
  EXPECT_EQ(verified.error.error_type(), pbrpc::OBJECT_CHECKSUM_MISMATCH);
}

TEST_F(DataServiceTest, HostileRequestsGetErrorsAndTheServiceServesOn) {
  auto with = [&](auto change) {
    osd::StorageServiceRequest request = Request();
    request.mutable_read_request()->set_object_number(0);
    request.mutable_read_request()->set_bytes_to_read(kBlock);
    change(&request);
    return request.SerializeAsString();
  };
  using R = osd::StorageServiceRequest;
  struct Case {
    const char* name;
    uint32_t proc;
    std::string message;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"not protobuf", kStorageReadProcId, "\xff\xff\xff\xff garbage", ""},
      {"no storage file", kStorageReadProcId,
       with([](R* r) { r->clear_storage_file_id(); }), ""},
      {"storage file id too long", kStorageReadProcId,
       with([](R* r) { r->set_storage_file_id(std::string(100000, 'x')); }),
       ""},
      {"negative object", kStorageReadProcId,
       with([](R* r) { r->mutable_read_request()->set_object_number(-1); }),
       ""},
      {"object near INT64_MAX", kStorageReadProcId, with([](R* r) {
         r->mutable_read_request()->set_object_number(
             std::numeric_limits<int64_t>::max());
       }),
       ""},
      {"negative offset", kStorageReadProcId, with([](R* r) {
         r->mutable_read_request()->set_offset_in_object(-4096);
       }),
       ""},
      {"negative length", kStorageReadProcId,
       with([](R* r) { r->mutable_read_request()->set_bytes_to_read(-1); }),
       ""},
      {"offset beyond the object", kStorageReadProcId, with([](R* r) {
         r->mutable_read_request()->set_offset_in_object(
             std::numeric_limits<int32_t>::max());
       }),
       ""},
      {"block size 0", kStorageReadProcId,
       with([](R* r) { r->mutable_on_disk_format()->set_block_size_bytes(0); }),
       ""},
      {"object of 4 GiB", kStorageReadProcId, with([](R* r) {
         r->set_storage_file_id("other");
         r->mutable_on_disk_format()->set_object_size_bytes(int64_t{1} << 32);
       }),
       ""},
      {"a million one-byte blocks", kStorageReadProcId, with([](R* r) {
         r->set_storage_file_id("other");
         r->mutable_on_disk_format()->set_block_size_bytes(1);
         r->mutable_on_disk_format()->set_object_size_bytes(1 << 20);
       }),
       ""},
      {"a format other than the file's", kStorageReadProcId, with([](R* r) {
         r->mutable_on_disk_format()->set_object_size_bytes(2 * kObject);
       }),
       ""},
      {"unknown device", kStorageReadProcId,
       with([](R* r) { r->set_device_id(99); }), ""},
      {"read without read_request", kStorageReadProcId,
       with([](R* r) { r->clear_read_request(); }), ""},
      {"write block beyond the object", kStorageWriteProcId, with([](R* r) {
         r->mutable_write_request()->add_block_metadata()->set_block_number(4);
       }),
       std::string(kBlock, 'x')},
      {"write blocks out of order", kStorageWriteProcId, with([](R* r) {
         r->mutable_write_request()->add_block_metadata()->set_block_number(1);
         r->mutable_write_request()->add_block_metadata()->set_block_number(1);
       }),
       std::string(2 * kBlock, 'x')},
      {"write data longer than its blocks", kStorageWriteProcId, with([](R* r) {
         r->mutable_write_request()->add_block_metadata()->set_block_number(0);
       }),
       std::string(kBlock + 1, 'x')},
      {"write blocks without data", kStorageWriteProcId, with([](R* r) {
         r->mutable_write_request()->add_block_metadata()->set_block_number(0);
         r->mutable_write_request()->add_block_metadata()->set_block_number(1);
       }),
       std::string(kBlock, 'x')},
      {"write block offset past the block", kStorageWriteProcId, with([](R* r) {
         auto* md = r->mutable_write_request()->add_block_metadata();
         md->set_block_number(0);
         md->set_block_offset(kBlock);
       }),
       "x"},
      {"write at a negative object", kStorageWriteProcId, with([](R* r) {
         r->mutable_write_request()->set_object_number(-5);
         r->mutable_write_request()->add_block_metadata()->set_block_number(0);
       }),
       "x"},
      {"write at INT64_MAX", kStorageWriteProcId, with([](R* r) {
         r->mutable_write_request()->set_object_number(
             std::numeric_limits<int64_t>::max() / kObject);
         r->mutable_write_request()->add_block_metadata()->set_block_number(0);
       }),
       "x"},
      {"deallocate behind the end", kStorageWriteProcId, with([](R* r) {
         auto* md = r->mutable_write_request()->add_block_metadata();
         md->set_block_number(0);
         md->set_deallocated(true);
       }),
       ""},
      // Large writes: the peer reads the format out of the message before
      // anything of it is checked, to checksum the data as it arrives.
      {"large write of garbage", kStorageWriteProcId,
       "\xff\xff\xff\xff garbage", std::string(128 << 10, 'x')},
      {"large write whose format runs past the message", kStorageWriteProcId,
       std::string("\x2a\xff\xff\xff\xff\x07\x08\x01", 8),
       std::string(128 << 10, 'x')},
      {"large write whose format is cut short", kStorageWriteProcId,
       std::string("\x2a\x10\x08\x80", 4), std::string(128 << 10, 'x')},
      {"large write nested in groups", kStorageWriteProcId,
       std::string(20000, '\x3b'), std::string(128 << 10, 'x')},
      {"large write of one-byte blocks", kStorageWriteProcId, with([](R* r) {
         r->set_storage_file_id("other");
         r->mutable_on_disk_format()->set_block_size_bytes(1);
         r->mutable_on_disk_format()->set_object_size_bytes(1 << 20);
         r->mutable_write_request()->add_block_metadata()->set_block_number(0);
       }),
       std::string(128 << 10, 'x')},
      {"large write of blocks larger than its data", kStorageWriteProcId,
       with([](R* r) {
         r->set_storage_file_id("other");
         r->mutable_on_disk_format()->set_block_size_bytes(1 << 30);
         r->mutable_on_disk_format()->set_object_size_bytes(1 << 30);
         r->mutable_write_request()->add_block_metadata()->set_block_number(0);
       }),
       std::string(128 << 10, 'x')},
      {"truncate to a negative size", kStorageTruncateProcId, with([](R* r) {
         r->mutable_truncate_request()->set_new_file_size(-1);
         r->mutable_truncate_request()->set_truncate_epoch(1);
       }),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = Send(c.proc, c.message, c.data);
    ASSERT_TRUE(answer.received);
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.error.error_message(), "");
  }
  EXPECT_EQ(SizeOf(), 0);

  // Ids that look like paths stay inside the store's directory.
  osd::StorageServiceRequest request = Request();
  request.set_storage_file_id("../../escape/..");
  request.mutable_write_request()->set_object_number(0);
  request.mutable_write_request()->add_block_metadata()->set_block_number(0);
  ASSERT_TRUE(Call(kStorageWriteProcId, request, "x").ok);
  ASSERT_TRUE(Call(kStorageSyncFileProcId, request).ok);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() +
                                      "/%2E%2E%2F%2E%2E%2Fescape%2F%2E%2E"));

  // Asked for more than the object, a read answers what there is.
  ASSERT_TRUE(Write(0, 0, Bytes(kBlock, 20)).ok);
  const Answer huge = Read(0, 0, std::numeric_limits<int32_t>::max());
  ASSERT_TRUE(huge.ok);
  EXPECT_EQ(huge.data.size(), static_cast<size_t>(kBlock));
}

// The record keeps the last kMaxRecorded calls, oldest first, each with its
// own message also once the entries that left it lend theirs, longer or
// shorter, to the calls after them.
TEST_F(DataServiceTest, RecordKeepsTheLastCallsWithTheirOwnMessages) {
  constexpr int kExtra = 5;
  const int calls = static_cast<int>(DataService::kMaxRecorded) + kExtra;
  for (int i = 1; i <= calls; ++i) {
    // Every other message is longer.
    ASSERT_TRUE(Read(0, 0, i, /*verify_crc=*/i % 2 == 0).ok) << i;
  }
  const std::vector<RecordedRequest> recorded = service_->recorded_requests();
  ASSERT_EQ(recorded.size(), DataService::kMaxRecorded);
  for (size_t i = 0; i < recorded.size(); ++i) {
    const int call = kExtra + 1 + static_cast<int>(i);
    ASSERT_EQ(recorded[i].method, "read") << i;
    osd::StorageServiceRequest sent = Request();
    osd::ReadRequest* read = sent.mutable_read_request();
    read->set_object_number(0);
    read->set_offset_in_object(0);
    read->set_bytes_to_read(call);
    read->set_verify_crc(call % 2 == 0);
    EXPECT_EQ(recorded[i].request.SerializeAsString(), sent.SerializeAsString())
        << "entry " << i;
  }
}

TEST_F(DataServiceTest, GoesAwayBeforeItsPeer) {
  ASSERT_TRUE(Write(0, 0, Bytes(kBlock, 50)).ok);
  service_.reset();
  const Answer answer = Simple(kStorageGetFileSizeProcId);
  ASSERT_TRUE(answer.received);
  EXPECT_EQ(answer.error.error_type(), pbrpc::DEVICE_NOT_AVAILABLE);
}

// The program with its flags and control commands, killed and restarted
// as a data service process would be.
TEST(DataServiceProcessTest, FlagsControlsAndARestartThatLosesUnsyncedWrites) {
  ScopedTempDir dir;
  ClusterProcess process({"--registry", "--io-threads=1",
                          "--data-service=7:" + dir.File("a"),
                          "--data-service=8:" + dir.File("a"),
                          "--data-fault=device=8,method=getFileSize,error=16,"
                          "count=1"});
  std::unique_ptr<RawClient> client = RawClient::Connect(process.tcp_port());
  ASSERT_NE(client, nullptr);
  uint32_t call_id = 0;
  auto call = [&](uint32_t interface_id, uint32_t proc,
                  const google::protobuf::MessageLite& request,
                  std::string_view data,
                  google::protobuf::MessageLite* response,
                  std::string* response_data = nullptr) {
    EXPECT_TRUE(client->Send(RequestHeader(++call_id, interface_id, proc),
                             request.SerializeAsString(), data));
    std::optional<Frame> frame = client->ReadFrame();
    if (!frame.has_value()) {
      return -1;  // no answer
    }
    response->ParseFromString(frame->message);
    if (response_data != nullptr) {
      *response_data = frame->data;
    }
    // 0 for success, else the error type.
    return frame->header.message_type() == pbrpc::RPC_RESPONSE_SUCCESS
               ? 0
               : static_cast<int>(frame->header.error_response().error_type());
  };

  // Each device is a target of the registry at its own endpoint.
  for (const char* target : {"storage_device:7", "storage_device:8"}) {
    resolver::ResolveTargetRequest resolve;
    resolve.set_target(target);
    resolver::ResolveTargetResponse resolved;
    call(kResolverInterfaceId, kResolveTargetProcId, resolve, {}, &resolved);
    ASSERT_EQ(resolved.address_size(), 1) << target;
    EXPECT_EQ(resolved.address(0).port(), process.service_port(target));
  }
  client = RawClient::Connect(process.data_port(7));
  ASSERT_NE(client, nullptr);

  osd::StorageServiceRequest request;
  request.set_storage_file_id("f");
  request.set_device_id(7);
  request.mutable_on_disk_format()->set_block_size_bytes(kBlock);
  request.mutable_on_disk_format()->set_object_size_bytes(kObject);
  osd::StorageServiceResponse response;
  auto write = [&](int64_t object, const std::string& data, bool sync) {
    osd::StorageServiceRequest w = request;
    w.mutable_write_request()->set_object_number(object);
    w.mutable_write_request()->set_sync(sync);
    w.mutable_write_request()->add_block_metadata()->set_block_number(0);
    return call(kStorageInterfaceId, kStorageWriteProcId, w, data, &response);
  };
  auto size_at = [&](int64_t device) {
    osd::StorageServiceRequest g = request;
    g.set_device_id(device);
    response.Clear();
    const int error =
        call(kStorageInterfaceId, kStorageGetFileSizeProcId, g, {}, &response);
    return error == 0 ? response.file_size_update().size_in_bytes()
                      : -static_cast<int64_t>(error);
  };
  const std::string synced = Bytes(kBlock, 30);
  ASSERT_EQ(write(0, synced, true), 0);
  ASSERT_EQ(write(1, Bytes(kBlock, 31), false), 0);
  EXPECT_EQ(size_at(7), kObject + kBlock);
  // The flag's fault: device 8's first size query fails, then the replica
  // answers from the same store.
  EXPECT_EQ(size_at(8), -pbrpc::DEVICE_NOT_AVAILABLE);
  EXPECT_EQ(size_at(8), kObject + kBlock);

  process.Control("data-fault method=write error=ERRNO errno=ENOSPC count=1");
  EXPECT_EQ(write(2, "x", false), pbrpc::ERRNO);
  EXPECT_THROW(process.Control("data-fault method=nosuch"), std::runtime_error);
  EXPECT_THROW(process.Control("data-corrupt 7 nosuchfile 0 0"),
               std::runtime_error);

  // Killed: the unsynced write of object 1 is gone, the synced one stays.
  process.Restart();
  client = RawClient::Connect(process.data_port(7));
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(size_at(7), kBlock);
  osd::StorageServiceRequest read = request;
  read.mutable_read_request()->set_object_number(0);
  read.mutable_read_request()->set_bytes_to_read(kBlock);
  std::string data;
  ASSERT_EQ(
      call(kStorageInterfaceId, kStorageReadProcId, read, {}, &response, &data),
      0);
  EXPECT_TRUE(SameBytes(data, synced));

  // data-crash loses what was not synced without a restart.
  ASSERT_EQ(write(1, Bytes(kBlock, 32), false), 0);
  process.Control("data-crash");
  client = RawClient::Connect(process.data_port(7));
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(size_at(7), kBlock);
  ASSERT_EQ(write(1, Bytes(kBlock, 33), false), 0);
  process.Control("data-sync");
  process.Restart();
  client = RawClient::Connect(process.data_port(7));
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(size_at(7), kObject + kBlock);
}

}  // namespace
}  // namespace data_service_faults_test
}  // namespace varnelo::cluster
