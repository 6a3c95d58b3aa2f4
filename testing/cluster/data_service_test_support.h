// Copyright the libvarnelo authors.
//
// The fixture of the test data service's wire tests: a service on a peer
// of its own and a raw client that frames its requests, with the calls the
// tests make (data_service_test.cc, data_service_faults_test.cc).

#ifndef VARNELO_TESTING_CLUSTER_DATA_SERVICE_TEST_SUPPORT_H_
#define VARNELO_TESTING_CLUSTER_DATA_SERVICE_TEST_SUPPORT_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "block_crc.h"
#include "data_service.h"
#include "gtest/gtest.h"
#include "raw_client_for_testing.h"
#include "rpc_peer.h"
#include "scoped_temp_dir.h"
#include "storage_calls_for_testing.h"

namespace varnelo::cluster::data_service_testing {

using pbrpc::OnDiskFormat;

inline constexpr int32_t kBlock = 4096;
inline constexpr int64_t kObject = 4 * kBlock;
inline constexpr char kFile[] = "volume-1:42#0,0";

using Answer = StorageAnswer;

// A data service on a peer of its own, in a directory of its own, and a raw
// client connected to it.
class DataServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { StartService(); }

  void TearDown() override { StopService(); }

  void StartService() {
    peer_ = StartDataServicePeer(dir_.path(), &service_);
    Reconnect();
  }

  void StopService() {
    client_.reset();
    if (peer_) {
      peer_->Stop();
    }
    service_.reset();
    peer_.reset();
  }

  void Reconnect() {
    client_ = RawClient::Connect(peer_->tcp_port());
    ASSERT_NE(client_, nullptr);
  }

  osd::StorageServiceRequest Request(
      OnDiskFormat::CrcMethod crc = OnDiskFormat::CRC_32C) const {
    osd::StorageServiceRequest request =
        StorageRequest(kFile, kBlock, kObject, crc);
    if (device_ != 0) {
      request.set_device_id(device_);
    }
    return request;
  }

  Answer Send(uint32_t proc, const std::string& message,
              std::string_view data = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const uint32_t call_id = ++call_id_;
    if (!SendStorageCall(client_.get(), call_id, proc, message, data)) {
      return Answer();
    }
    return ReceiveStorageAnswer(client_.get(), call_id, timeout);
  }

  Answer Call(uint32_t proc, const osd::StorageServiceRequest& request,
              std::string_view data = {}) {
    return Send(proc, request.SerializeAsString(), data);
  }

  // Writes `data` at block `first_block` of `object`, one metadata entry
  // per block with the client's checksum (a short last block padded with
  // zeros).
  Answer Write(int64_t object, int32_t first_block, const std::string& data,
               OnDiskFormat::CrcMethod crc = OnDiskFormat::CRC_32C,
               bool sync = false) {
    osd::StorageServiceRequest request = Request(crc);
    osd::WriteRequest* write = request.mutable_write_request();
    write->set_object_number(object);
    write->set_sync(sync);
    AddBlockChecksums(write, first_block, data, kBlock, crc);
    return Call(kStorageWriteProcId, request, data);
  }

  // Writes `patch` at `offset` into block `block` of `object`: one
  // metadata entry whose checksum covers the patch alone.
  Answer WritePatch(int64_t object, int32_t block, int32_t offset,
                    const std::string& patch) {
    osd::StorageServiceRequest request = Request();
    request.mutable_write_request()->set_object_number(object);
    osd::BlockMetadata* md =
        request.mutable_write_request()->add_block_metadata();
    md->set_block_number(block);
    md->set_block_offset(offset);
    md->set_crc(static_cast<int32_t>(BlockCrc(OnDiskFormat::CRC_32C, patch)));
    return Call(kStorageWriteProcId, request, patch);
  }

  Answer Read(int64_t object, int32_t offset, int32_t length,
              bool verify_crc = false,
              OnDiskFormat::CrcMethod crc = OnDiskFormat::CRC_32C) {
    osd::StorageServiceRequest request = Request(crc);
    osd::ReadRequest* read = request.mutable_read_request();
    read->set_object_number(object);
    read->set_offset_in_object(offset);
    read->set_bytes_to_read(length);
    read->set_verify_crc(verify_crc);
    return Call(kStorageReadProcId, request);
  }

  Answer Truncate(int64_t size, int64_t epoch) {
    osd::StorageServiceRequest request = Request();
    request.mutable_truncate_request()->set_new_file_size(size);
    request.mutable_truncate_request()->set_truncate_epoch(epoch);
    return Call(kStorageTruncateProcId, request);
  }

  Answer Simple(uint32_t proc) { return Call(proc, Request()); }

  int64_t SizeOf() {
    const Answer answer = Simple(kStorageGetFileSizeProcId);
    EXPECT_TRUE(answer.ok) << answer.error.ShortDebugString();
    return answer.response.file_size_update().size_in_bytes();
  }

  // The object's bytes as a client would assemble them from a read
  // answer, checking every block that is not padding against its CRC as
  // the client does: the slot followed by zeros up to the block size.
  std::string ReadChecked(int64_t object,
                          OnDiskFormat::CrcMethod crc = OnDiskFormat::CRC_32C) {
    const Answer answer = Read(object, 0, kObject, false, crc);
    EXPECT_TRUE(answer.ok) << answer.error.ShortDebugString();
    const auto& blocks = answer.response.read_response().block_metadata();
    size_t at = 0;
    for (const osd::BlockMetadata& md : blocks) {
      const std::string_view slot =
          std::string_view(answer.data).substr(at, kBlock);
      if (!md.padding_block()) {
        EXPECT_EQ(static_cast<uint32_t>(md.crc()),
                  BlockCrc(crc, slot, kBlock - slot.size()))
            << "block " << md.block_number();
      } else {
        EXPECT_EQ(slot, std::string(slot.size(), '\0'));
      }
      at += kBlock;
    }
    return answer.data;
  }

  ScopedTempDir dir_;
  std::unique_ptr<RpcPeer> peer_;
  std::unique_ptr<DataService> service_;
  std::unique_ptr<RawClient> client_;
  uint32_t call_id_ = 0;
  int64_t device_ = 0;  // the device requests name; 0: none
};

}  // namespace varnelo::cluster::data_service_testing

#endif  // VARNELO_TESTING_CLUSTER_DATA_SERVICE_TEST_SUPPORT_H_
