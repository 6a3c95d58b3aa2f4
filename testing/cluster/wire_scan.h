// Copyright the libvarnelo authors.
//
// WireScan: steps through the fields of a serialized protobuf message
// without parsing it, for the few values that the frame reader wants to
// know of a request before its bytes are checked (see chunk_crcs.h). A
// parse builds the whole message with its strings and nested messages
// and the scan costs a fraction of that; both see the same fields in the
// same order.
//
// The bytes are outside input and may be anything: every step checks
// that what it reads lies within them, and the scan ends (failed() set)
// at the first byte that is not the wire format. Groups count as such:
// none of the messages scanned has one.
//
//   WireScan scan(bytes);
//   while (scan.Next()) {
//     if (scan.field() == 3 && scan.wire_type() == kWireVarint) {
//       uint64_t value = 0;
//       if (!scan.ReadVarint(&value)) break;
//     } else if (!scan.Skip()) {
//       break;
//     }
//   }
//
// Thread-safety: a scan belongs to one thread; the bytes must outlive it.

#ifndef VARNELO_TESTING_CLUSTER_WIRE_SCAN_H_
#define VARNELO_TESTING_CLUSTER_WIRE_SCAN_H_

#include <cstdint>
#include <string_view>

namespace varnelo::cluster {

inline constexpr int kWireVarint = 0;
inline constexpr int kWireFixed64 = 1;
inline constexpr int kWireLengthDelimited = 2;
inline constexpr int kWireFixed32 = 5;

class WireScan {
 public:
  explicit WireScan(std::string_view bytes) : bytes_(bytes) {}

  // Reads the next field's tag: false at the end of the bytes and on a
  // tag that is not one (then failed()). The field's value is read or
  // skipped by one of the calls below before the next Next.
  bool Next() {
    // Most tags take one byte (fields 1 to 15): read here, inline.
    if (!bytes_.empty() && static_cast<uint8_t>(bytes_.front()) < 0x80 &&
        (static_cast<uint8_t>(bytes_.front()) >> 3) != 0) {
      const auto tag = static_cast<uint8_t>(bytes_.front());
      bytes_.remove_prefix(1);
      field_ = tag >> 3;
      wire_type_ = tag & 7;
      return true;
    }
    return NextSlow();
  }
  int field() const { return field_; }
  int wire_type() const { return wire_type_; }

  // The value of the current field, which must be of the wire type the
  // call reads; false (and failed()) when it is not, or runs past the
  // end.
  bool ReadVarint(uint64_t* value);
  bool ReadFixed32(uint32_t* value);
  bool ReadLengthDelimited(std::string_view* value);
  // Steps over the current field's value, whatever its wire type.
  bool Skip();

  bool failed() const { return failed_; }

 private:
  bool Fail() {
    failed_ = true;
    bytes_ = {};
    return false;
  }
  // Next for a tag of more than one byte, the end and bad tags.
  bool NextSlow();
  // A varint at the front of bytes_, taken off them.
  bool TakeVarint(uint64_t* value) {
    if (!bytes_.empty() && static_cast<uint8_t>(bytes_.front()) < 0x80) {
      *value = static_cast<uint8_t>(bytes_.front());
      bytes_.remove_prefix(1);
      return true;
    }
    return TakeVarintSlow(value);
  }
  bool TakeVarintSlow(uint64_t* value);

  std::string_view bytes_;
  int field_ = 0;
  int wire_type_ = 0;
  bool failed_ = false;
};

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_WIRE_SCAN_H_
