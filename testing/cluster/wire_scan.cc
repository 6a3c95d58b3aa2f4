// Copyright the libvarnelo authors.

#include "wire_scan.h"

#include <cstring>

namespace varnelo::cluster {

namespace {

// A varint has at most ten bytes; the tenth holds the 64th bit alone.
constexpr int kMaxVarintBytes = 10;
// Field numbers take 29 bits.
constexpr uint64_t kMaxTag = (uint64_t{1} << 32) - 1;

}  // namespace

bool WireScan::TakeVarintSlow(uint64_t* value) {
  uint64_t result = 0;
  for (int i = 0; i < kMaxVarintBytes; ++i) {
    if (static_cast<size_t>(i) >= bytes_.size()) {
      return Fail();
    }
    const auto byte = static_cast<uint8_t>(bytes_[static_cast<size_t>(i)]);
    if (i == kMaxVarintBytes - 1 && byte > 1) {
      return Fail();
    }
    result |= uint64_t{byte & 0x7fu} << (7 * i);
    if ((byte & 0x80u) == 0) {
      bytes_.remove_prefix(static_cast<size_t>(i) + 1);
      *value = result;
      return true;
    }
  }
  return Fail();
}

bool WireScan::NextSlow() {
  if (bytes_.empty()) {
    return false;
  }
  uint64_t tag = 0;
  if (!TakeVarint(&tag)) {
    return false;
  }
  if (tag > kMaxTag || (tag >> 3) == 0) {
    return Fail();
  }
  field_ = static_cast<int>(tag >> 3);
  wire_type_ = static_cast<int>(tag & 7);
  return true;
}

bool WireScan::ReadVarint(uint64_t* value) {
  if (wire_type_ != kWireVarint) {
    return Fail();
  }
  return TakeVarint(value);
}

bool WireScan::ReadFixed32(uint32_t* value) {
  if (wire_type_ != kWireFixed32 || bytes_.size() < 4) {
    return Fail();
  }
  uint8_t raw[4];
  std::memcpy(raw, bytes_.data(), sizeof(raw));
  *value = uint32_t{raw[0]} | uint32_t{raw[1]} << 8 | uint32_t{raw[2]} << 16 |
           uint32_t{raw[3]} << 24;
  bytes_.remove_prefix(4);
  return true;
}

bool WireScan::ReadLengthDelimited(std::string_view* value) {
  uint64_t length = 0;
  if (wire_type_ != kWireLengthDelimited || !TakeVarint(&length)) {
    return Fail();
  }
  if (length > bytes_.size()) {
    return Fail();
  }
  *value = bytes_.substr(0, static_cast<size_t>(length));
  bytes_.remove_prefix(static_cast<size_t>(length));
  return true;
}

bool WireScan::Skip() {
  switch (wire_type_) {
    case kWireVarint: {
      uint64_t ignored = 0;
      return TakeVarint(&ignored);
    }
    case kWireFixed64:
      if (bytes_.size() < 8) {
        return Fail();
      }
      bytes_.remove_prefix(8);
      return true;
    case kWireLengthDelimited: {
      std::string_view ignored;
      return ReadLengthDelimited(&ignored);
    }
    case kWireFixed32:
      if (bytes_.size() < 4) {
        return Fail();
      }
      bytes_.remove_prefix(4);
      return true;
    default:
      // Groups, and the wire types that do not exist.
      return Fail();
  }
}

}  // namespace varnelo::cluster
