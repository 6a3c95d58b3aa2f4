// Copyright the libvarnelo authors.

#include "write_chunk_layout.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "block_crc.h"
#include "data/STORAGESERVICE.pb.h"
#include "data_service.h"
#include "gtest/gtest.h"
#include "pbrpc/RPC.pb.h"

namespace varnelo::cluster {
namespace {

using pbrpc::OnDiskFormat;

std::string Header(uint32_t interface_id, uint32_t proc_id) {
  pbrpc::RPCHeader header;
  header.set_call_id(7);
  header.set_message_type(pbrpc::RPC_REQUEST);
  auto* request = header.mutable_request_header();
  request->set_interface_id(interface_id);
  request->set_proc_id(proc_id);
  request->set_rpc_target("StorageService::write");
  request->set_request_id(123456789);
  return header.SerializeAsString();
}

std::string WriteHeader() {
  return Header(kStorageInterfaceId, kStorageWriteProcId);
}

// A write request of one block with the given format.
std::string Write(int64_t block_size, OnDiskFormat::CrcMethod method) {
  osd::StorageServiceRequest request;
  request.set_storage_file_id("volume:1#0,0");
  request.mutable_access_capability()->set_global_file_id("volume:1");
  request.mutable_access_capability()->set_signature(std::string(32, 's'));
  OnDiskFormat* format = request.mutable_on_disk_format();
  format->set_block_size_bytes(static_cast<int32_t>(block_size));
  format->set_object_size_bytes(1 << 20);
  format->set_crc_method(method);
  osd::WriteRequest* write = request.mutable_write_request();
  write->set_object_number(3);
  write->add_block_metadata()->set_crc(99);
  return request.SerializeAsString();
}

// A request that holds nothing but the format's raw bytes.
std::string RawFormat(const std::string& format_bytes) {
  std::string bytes;
  bytes.push_back(static_cast<char>(
      osd::StorageServiceRequest::kOnDiskFormatFieldNumber << 3 | 2));
  bytes.push_back(static_cast<char>(format_bytes.size()));
  return bytes + format_bytes;
}

// The layout that parsing header and message in full gives; nothing when
// they do not parse (the service refuses such a request, whatever its
// data's checksums).
std::optional<ChunkLayout> Parsed(std::string_view header_bytes,
                                  std::string_view message) {
  pbrpc::RPCHeader header;
  osd::StorageServiceRequest request;
  if (!header.ParsePartialFromArray(header_bytes.data(),
                                    static_cast<int>(header_bytes.size())) ||
      !request.ParsePartialFromArray(message.data(),
                                     static_cast<int>(message.size()))) {
    return std::nullopt;
  }
  if (header.request_header().interface_id() != kStorageInterfaceId ||
      header.request_header().proc_id() != kStorageWriteProcId ||
      !request.has_on_disk_format()) {
    return ChunkLayout();
  }
  const OnDiskFormat& format = request.on_disk_format();
  if (format.block_size_bytes() <= 0 ||
      !IsKnownCrcMethod(format.crc_method())) {
    return {};
  }
  return ChunkLayout{static_cast<size_t>(format.block_size_bytes()),
                     format.crc_method()};
}

ChunkLayout Reference(std::string_view header, std::string_view message) {
  return Parsed(header, message).value_or(ChunkLayout());
}

// Copies of exactly the bytes: a read beyond them is a heap overflow.
ChunkLayout LayoutOfCopies(std::string_view header, std::string_view message) {
  const std::unique_ptr<char[]> h(new char[header.size() + 1]);
  const std::unique_ptr<char[]> m(new char[message.size() + 1]);
  std::copy(header.begin(), header.end(), h.get());
  std::copy(message.begin(), message.end(), m.get());
  return WriteChunkLayout(std::string_view(h.get(), header.size()),
                          std::string_view(m.get(), message.size()));
}

struct LayoutCase {
  const char* name;
  std::string header;
  std::string message;
  size_t size;  // 0: no chunks
  OnDiskFormat::CrcMethod method = OnDiskFormat::NO_CRC;
};

TEST(WriteChunkLayoutTest, AWriteIsTakenApartByItsFormat) {
  const std::string read_header =
      Header(kStorageInterfaceId, kStorageReadProcId);
  const std::vector<LayoutCase> cases = {
      {"4 KiB CRC-32", WriteHeader(), Write(4096, OnDiskFormat::CRC_32C), 4096,
       OnDiskFormat::CRC_32C},
      {"1 KiB CRC-32C", WriteHeader(), Write(1024, OnDiskFormat::CRC_32_ISCSI),
       1024, OnDiskFormat::CRC_32_ISCSI},
      // The reader takes no chunks by it.
      {"no checksums", WriteHeader(), Write(4096, OnDiskFormat::NO_CRC), 4096,
       OnDiskFormat::NO_CRC},
      {"block size 0", WriteHeader(), Write(0, OnDiskFormat::CRC_32C), 0},
      {"negative block size", WriteHeader(),
       Write(-4096, OnDiskFormat::CRC_32C), 0},
      {"a read", read_header, Write(4096, OnDiskFormat::CRC_32C), 0},
      {"another interface",
       Header(kStorageInterfaceId + 1, kStorageWriteProcId),
       Write(4096, OnDiskFormat::CRC_32C), 0},
      {"no format", WriteHeader(),
       osd::StorageServiceRequest().SerializeAsString(), 0},
      // A field given again is merged, the last value of each counting.
      {"request header again, a read", WriteHeader() + read_header,
       Write(4096, OnDiskFormat::CRC_32C), 0},
      {"request header again, a write", read_header + WriteHeader(),
       Write(4096, OnDiskFormat::CRC_32C), 4096, OnDiskFormat::CRC_32C},
      {"format again, its block size", WriteHeader(),
       Write(4096, OnDiskFormat::CRC_32_ISCSI) + RawFormat("\x08\x80\x08"),
       1024, OnDiskFormat::CRC_32_ISCSI},
      {"format again, a method not in the schema", WriteHeader(),
       Write(4096, OnDiskFormat::CRC_32_ISCSI) + RawFormat("\x18\x09"), 4096,
       OnDiskFormat::CRC_32_ISCSI},
      {"block size beyond 32 bits: its low bits", WriteHeader(),
       RawFormat("\x08\x80\xa0\x80\x80\x10\x18\x01"), 4096,
       OnDiskFormat::CRC_32C},
      {"method given alone: the default block size", WriteHeader(),
       RawFormat("\x18\x03"), 0},
      {"message cut inside the format", WriteHeader(),
       Write(4096, OnDiskFormat::CRC_32C).substr(0, 60), 0},
      {"header not the wire format", std::string("\x0b\x01", 2),
       Write(4096, OnDiskFormat::CRC_32C), 0},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ChunkLayout layout = LayoutOfCopies(c.header, c.message);
    EXPECT_EQ(layout.size, c.size);
    if (c.size > 0) {
      EXPECT_EQ(layout.method, c.method);
    }
    const ChunkLayout parsed = Reference(c.header, c.message);
    EXPECT_EQ(layout.size, parsed.size) << "a full parse differs";
    EXPECT_EQ(layout.method, parsed.method) << "a full parse differs";
  }
}

// Header and message cut anywhere give what a full parse of the cut bytes
// gives; damaged anywhere, they are read within their bounds (under ASan)
// and what they give agrees with a parse.
TEST(WriteChunkLayoutTest, CutOrDamagedBytesAreHostileInput) {
  const std::string header = WriteHeader();
  const std::string message = Write(4096, OnDiskFormat::CRC_32C);
  for (size_t cut = 0; cut <= message.size(); ++cut) {
    SCOPED_TRACE("message cut at " + std::to_string(cut));
    const std::string_view part = std::string_view(message).substr(0, cut);
    const ChunkLayout layout = LayoutOfCopies(header, part);
    EXPECT_EQ(layout.size, Reference(header, part).size);
  }
  for (size_t cut = 0; cut <= header.size(); ++cut) {
    SCOPED_TRACE("header cut at " + std::to_string(cut));
    const std::string_view part = std::string_view(header).substr(0, cut);
    EXPECT_EQ(LayoutOfCopies(part, message).size,
              Reference(part, message).size);
  }
  for (size_t at = 0; at < header.size() + message.size(); ++at) {
    for (const int flip : {0x01, 0x80, 0xff}) {
      std::string h = header;
      std::string m = message;
      char& byte = at < h.size() ? h[at] : m[at - h.size()];
      byte = static_cast<char>(byte ^ flip);
      // The scan gives up on some bytes that a parse passes over (groups):
      // no chunks is always a sound guess, another one must be the
      // parse's. Bytes that do not parse (strings that are not UTF-8,
      // which the scan does not look into) may get any guess.
      const ChunkLayout layout = LayoutOfCopies(h, m);
      const std::optional<ChunkLayout> parsed = Parsed(h, m);
      if (layout.size != 0 && parsed.has_value()) {
        EXPECT_EQ(layout.size, parsed->size) << "byte " << at << " ^ " << flip;
        EXPECT_EQ(layout.method, parsed->method)
            << "byte " << at << " ^ " << flip;
      }
    }
  }
}

}  // namespace
}  // namespace varnelo::cluster
