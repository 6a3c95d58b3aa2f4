// Copyright the libvarnelo authors.

#include "net/rpc_frame.h"

#include <algorithm>
#include <limits>

#include "base/crc32c.h"
#include "base/exceptions.h"
#include "metrics/scalar_metrics.h"
#include "net/buffer_pool.h"
#include "net/memory_bandwidth_monitor.h"
#include "net/record_marker.h"
#include "rpc/common/partial_serialize.h"

namespace varnelo {

namespace {

constexpr pbrpc::ErrorType kSound = static_cast<pbrpc::ErrorType>(0);

CounterMetric rpc_checksum_error_metric(
    "/rpc_client/rpc_checksum_error",
    "Number of RPC responses with a missing or wrong checksum", {});

// Crc32c takes 32-bit lengths; parts of up to 4 GiB go in slices.
uint32_t Crc32cOf(const char* data, int64_t length) {
  constexpr int64_t kSlice = std::numeric_limits<int32_t>::max();
  uint32_t crc = Crc32c(data, static_cast<int32_t>(std::min(length, kSlice)));
  for (int64_t done = kSlice; done < length; done += kSlice) {
    crc = Crc32cExtend(crc, data + done,
                       static_cast<int32_t>(std::min(length - done, kSlice)));
  }
  return crc;
}

// Writes the checksum record of `crc` to the 6 bytes at `out`.
bool WriteChecksumRecord(uint32_t crc, char* out) {
  pbrpc::RPCHeaderChecksum record;
  record.set_crc_iscsi(crc);
  return record.ByteSizeLong() == kChecksumRecordSize &&
         record.SerializeToArray(out, kChecksumRecordSize);
}

pbrpc::ErrorType ChecksumError(const std::string& reason,
                               const std::string& target, std::string* error) {
  rpc_checksum_error_metric.Increment();
  *error = reason + " from '" + target + "', closing connection";
  return pbrpc::RPC_CHECKSUM_ERROR;
}

}  // namespace

bool SerializeRpcMessageToBuffer(const pbrpc::RPCHeader& header,
                                 const google::protobuf::Message& message,
                                 uint32_t data_length, BufferView* out) {
  // Messages may come from the application: incomplete is a failed
  // request, not the end of the process.
  if (!message.IsInitialized()) return false;
  try {
    const int64_t header_size =
        static_cast<int64_t>(rpc::PartialSerializedSize(header));
    const int64_t message_size =
        static_cast<int64_t>(rpc::PartialSerializedSize(message));
    if (header_size + kChecksumRecordSize > RecordMarker::kMaxHeaderLength ||
        message_size + kChecksumRecordSize >
            std::numeric_limits<uint32_t>::max()) {
      return false;
    }
    const RecordMarker marker(
        static_cast<uint32_t>(header_size + kChecksumRecordSize),
        static_cast<uint32_t>(message_size + kChecksumRecordSize), data_length);
    const int64_t total =
        RecordMarker::kSize + marker.header_len() + marker.message_length();
    *out = GetBufferPool()->AllocateView(total);
    char* frame = out->memory();
    marker.Serialize(frame);

    char* header_bytes = frame + RecordMarker::kSize + kChecksumRecordSize;
    rpc::SerializePartialToArray(
        header, reinterpret_cast<uint8_t*>(header_bytes), header_size);
    MemoryBandwidthMonitor::Get()->AddReadBytes(header_size);
    const uint32_t header_crc = Crc32cOf(header_bytes, header_size);

    char* message_bytes = header_bytes + header_size + kChecksumRecordSize;
    rpc::SerializePartialToArray(
        message, reinterpret_cast<uint8_t*>(message_bytes), message_size);
    MemoryBandwidthMonitor::Get()->AddReadBytes(message_size);
    const uint32_t message_crc = Crc32cOf(message_bytes, message_size);

    return WriteChecksumRecord(header_crc, frame + RecordMarker::kSize) &&
           WriteChecksumRecord(message_crc, header_bytes + header_size);
  } catch (const VarneloException&) {
    return false;
  }
}

pbrpc::ErrorType ParseRpcResponse(const BufferView& header,
                                  const BufferView& message,
                                  const std::string& target,
                                  pbrpc::RPCHeader* parsed,
                                  std::string* error) {
  parsed->Clear();
  // The whole part: the record lands in the header's own crc_iscsi.
  if (header.size() > std::numeric_limits<int>::max() ||
      !parsed->ParseFromArray(header.memory(),
                              static_cast<int>(header.size()))) {
    *error =
        "received garbage header from '" + target + "', closing connection";
    return pbrpc::NETWORK_ERROR;
  }
  if (!parsed->has_crc_iscsi() || header.size() < kChecksumRecordSize) {
    return ChecksumError("RPC response header has no checksum,", target, error);
  }
  const int64_t header_size = header.size() - kChecksumRecordSize;
  MemoryBandwidthMonitor::Get()->AddReadBytes(header_size);
  const uint32_t header_crc =
      Crc32cOf(header.memory() + kChecksumRecordSize, header_size);
  if (header_crc != parsed->crc_iscsi()) {
    return ChecksumError(
        "received garbage response header (crc mismatch, expected " +
            std::to_string(parsed->crc_iscsi()) + ", got " +
            std::to_string(header_crc) + ")",
        target, error);
  }

  if (message.empty()) return kSound;
  pbrpc::RPCHeaderChecksum record;
  if (message.size() < kChecksumRecordSize ||
      !record.ParseFromArray(message.memory(), kChecksumRecordSize)) {
    return ChecksumError(
        "RPC response message is too short or unparsable (no checksum),",
        target, error);
  }
  if (!record.has_crc_iscsi()) {
    return ChecksumError("RPC response message has no checksum,", target,
                         error);
  }
  const int64_t message_size = message.size() - kChecksumRecordSize;
  MemoryBandwidthMonitor::Get()->AddReadBytes(message_size);
  const uint32_t message_crc =
      Crc32cOf(message.memory() + kChecksumRecordSize, message_size);
  if (message_crc != record.crc_iscsi()) {
    return ChecksumError("received garbage response (crc mismatch, expected " +
                             std::to_string(record.crc_iscsi()) + ", got " +
                             std::to_string(message_crc) + ")",
                         target, error);
  }
  return kSound;
}

}  // namespace varnelo
