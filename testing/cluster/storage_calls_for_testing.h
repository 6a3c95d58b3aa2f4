// Copyright the libvarnelo authors.
//
// Requests to the test data service as a client frames them, built from
// the schema alone, and their answers as the raw client receives them: the
// data service's tests share these so that a request is shaped one way,
// with the block checksums computed here from the standard's known answers.
//
// Thread-safety: plain functions; a RawClient belongs to one thread.

#ifndef VARNELO_TESTING_CLUSTER_STORAGE_CALLS_FOR_TESTING_H_
#define VARNELO_TESTING_CLUSTER_STORAGE_CALLS_FOR_TESTING_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "block_crc.h"
#include "data_service.h"
#include "gtest/gtest.h"
#include "raw_client_for_testing.h"
#include "rpc_peer.h"

namespace varnelo::cluster {

// Starts an in-process peer, TCP only, serving a data service (*service)
// with device 1 in `directory`.
inline std::unique_ptr<RpcPeer> StartDataServicePeer(
    const std::string& directory, std::unique_ptr<DataService>* service) {
  PeerOptions options;
  options.udp = false;
  auto peer = std::make_unique<RpcPeer>(options);
  *service = std::make_unique<DataService>(peer.get());
  (*service)->AddDevice(1, directory);
  peer->Start();
  return peer;
}

// `n` bytes that a seed repeats.
inline std::string Bytes(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) {
    c = static_cast<char>(random());
  }
  return bytes;
}

// Compares without printing kilobytes of binary data.
inline ::testing::AssertionResult SameBytes(const std::string& actual,
                                            const std::string& expected) {
  if (actual == expected) {
    return ::testing::AssertionSuccess();
  }
  size_t at = 0;
  while (at < actual.size() && at < expected.size() &&
         actual[at] == expected[at]) {
    ++at;
  }
  return ::testing::AssertionFailure()
         << actual.size() << " bytes where " << expected.size()
         << " were expected, first difference at " << at;
}

// One answer of the data service; `received` is false when none came.
struct StorageAnswer {
  bool received = false;
  bool ok = false;
  pbrpc::RPCHeader::ErrorResponse error;
  osd::StorageServiceResponse response;
  std::string data;

  // "ok", or the error type's name: what a table of cases compares.
  std::string Outcome() const {
    if (!received) {
      return "no answer";
    }
    return ok ? "ok" : pbrpc::ErrorType_Name(error.error_type());
  }
};

// A request for `file` laid out in blocks of `block` bytes and objects of
// `object` bytes, checked with `crc`.
inline osd::StorageServiceRequest StorageRequest(
    const std::string& file, int32_t block, int64_t object,
    pbrpc::OnDiskFormat::CrcMethod crc = pbrpc::OnDiskFormat::CRC_32C) {
  osd::StorageServiceRequest request;
  request.set_storage_file_id(file);
  pbrpc::OnDiskFormat* format = request.mutable_on_disk_format();
  format->set_block_size_bytes(block);
  format->set_object_size_bytes(object);
  format->set_crc_method(crc);
  return request;
}

// One metadata entry per block of `data`, numbered from `first_block`, with
// the client's checksum: a short last block counts as padded with zeros.
inline void AddBlockChecksums(osd::WriteRequest* write, int32_t first_block,
                              std::string_view data, int32_t block,
                              pbrpc::OnDiskFormat::CrcMethod crc) {
  for (size_t at = 0; at < data.size(); at += block) {
    const std::string_view slot = data.substr(at, block);
    osd::BlockMetadata* md = write->add_block_metadata();
    md->set_block_number(first_block + static_cast<int32_t>(at / block));
    md->set_crc(static_cast<int32_t>(BlockCrc(crc, slot, block - slot.size())));
  }
}

// Sends `message` (a request, or any bytes a hostile test makes up) with
// `data` behind it as call `call_id` of `proc`.
inline bool SendStorageCall(RawClient* client, uint32_t call_id, uint32_t proc,
                            std::string_view message,
                            std::string_view data = {}) {
  return client->Send(RequestHeader(call_id, kStorageInterfaceId, proc),
                      message, data);
}

// The next answer on `client`, which must be that of `call_id`.
inline StorageAnswer ReceiveStorageAnswer(
    RawClient* client, uint32_t call_id,
    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  StorageAnswer answer;
  std::optional<Frame> frame = client->ReadFrame(timeout);
  if (!frame.has_value()) {
    return answer;
  }
  EXPECT_EQ(frame->header.call_id(), call_id);
  answer.received = true;
  answer.ok = frame->header.message_type() == pbrpc::RPC_RESPONSE_SUCCESS;
  answer.error = frame->header.error_response();
  EXPECT_TRUE(answer.response.ParseFromString(frame->message));
  answer.data = std::move(frame->data);
  return answer;
}

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_STORAGE_CALLS_FOR_TESTING_H_
