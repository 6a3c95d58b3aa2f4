// Copyright the libvarnelo authors.

#include "write_chunk_layout.h"

#include <cstdint>
#include <optional>

#include "block_crc.h"
#include "data/STORAGESERVICE.pb.h"
#include "data_service.h"
#include "pbrpc/RPC.pb.h"
#include "wire_scan.h"

namespace varnelo::cluster {
namespace {

// What a write's block checksums need of the format its request names.
struct PeekedFormat {
  int32_t block_size_bytes = 0;
  pbrpc::OnDiskFormat::CrcMethod crc_method = pbrpc::OnDiskFormat::CRC_32C;
};

// The format a write request names, read out of its unchecked bytes
// without parsing its block list; nothing when they do not hold one. A
// format given more than once is merged, as a parse would: the last
// value of each field counts, an enum value the schema does not know is
// passed over.
std::optional<PeekedFormat> PeekFormat(std::string_view message) {
  std::optional<PeekedFormat> format;
  WireScan request(message);
  while (request.Next()) {
    std::string_view bytes;
    if (request.field() !=
            osd::StorageServiceRequest::kOnDiskFormatFieldNumber ||
        request.wire_type() != kWireLengthDelimited) {
      if (!request.Skip()) {
        return std::nullopt;
      }
      continue;
    }
    if (!request.ReadLengthDelimited(&bytes)) {
      return std::nullopt;
    }
    PeekedFormat& peeked = format.emplace(format.value_or(PeekedFormat()));
    WireScan fields(bytes);
    while (fields.Next()) {
      uint64_t value = 0;
      const bool varint = fields.wire_type() == kWireVarint;
      if (varint &&
          (fields.field() == pbrpc::OnDiskFormat::kBlockSizeBytesFieldNumber ||
           fields.field() == pbrpc::OnDiskFormat::kCrcMethodFieldNumber)) {
        if (!fields.ReadVarint(&value)) {
          return std::nullopt;
        }
        // Both are 32-bit fields: a parse keeps the low 32 bits.
        const auto low = static_cast<int32_t>(static_cast<uint32_t>(value));
        if (fields.field() == pbrpc::OnDiskFormat::kBlockSizeBytesFieldNumber) {
          peeked.block_size_bytes = low;
        } else if (pbrpc::OnDiskFormat::CrcMethod_IsValid(low)) {
          peeked.crc_method = static_cast<pbrpc::OnDiskFormat::CrcMethod>(low);
        }
      } else if (!fields.Skip()) {
        return std::nullopt;
      }
    }
    if (fields.failed()) {
      return std::nullopt;
    }
  }
  if (request.failed()) {
    return std::nullopt;
  }
  return format;
}

// Whether the unchecked header bytes name a write request: its request
// header's interface and procedure ids read out of them without parsing
// the rest (a field given more than once counts as a parse would take it,
// the last one).
bool NamesWrite(std::string_view header_bytes) {
  uint32_t interface_id = 0;
  uint32_t proc_id = 0;
  WireScan header(header_bytes);
  while (header.Next()) {
    std::string_view bytes;
    if (header.field() != pbrpc::RPCHeader::kRequestHeaderFieldNumber ||
        header.wire_type() != kWireLengthDelimited) {
      if (!header.Skip()) {
        return false;
      }
      continue;
    }
    if (!header.ReadLengthDelimited(&bytes)) {
      return false;
    }
    WireScan fields(bytes);
    while (fields.Next()) {
      const int field = fields.field();
      if ((field == 1 || field == 2) && fields.wire_type() == kWireFixed32) {
        if (!fields.ReadFixed32(field == 1 ? &interface_id : &proc_id)) {
          return false;
        }
      } else if (!fields.Skip()) {
        return false;
      }
    }
    if (fields.failed()) {
      return false;
    }
  }
  return !header.failed() && interface_id == kStorageInterfaceId &&
         proc_id == kStorageWriteProcId;
}

}  // namespace

ChunkLayout WriteChunkLayout(std::string_view header_bytes,
                             std::string_view message) {
  if (!NamesWrite(header_bytes)) {
    return {};
  }
  const std::optional<PeekedFormat> format = PeekFormat(message);
  if (!format.has_value() || format->block_size_bytes <= 0 ||
      !IsKnownCrcMethod(format->crc_method)) {
    return {};
  }
  return {static_cast<size_t>(format->block_size_bytes), format->crc_method};
}

}  // namespace varnelo::cluster
