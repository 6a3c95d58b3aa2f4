// Copyright the libvarnelo authors.
//
// Metadata answers built as wire bytes, without message objects, for the
// tests that hand hostile answers of millions of entries to the library.

#ifndef VARNELO_VOLUME_ANSWER_BYTES_FOR_TESTING_H_
#define VARNELO_VOLUME_ANSWER_BYTES_FOR_TESTING_H_

#include <cstdint>
#include <string>

#include "metadata/FILEDATAMODEL.pb.h"

namespace varnelo::answer_bytes_for_testing {

inline std::string Varint(uint64_t value) {
  std::string bytes;
  while (value >= 0x80) {
    bytes.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  bytes.push_back(static_cast<char>(value));
  return bytes;
}

// A length-delimited field on the wire.
inline std::string Field(int number, const std::string& bytes) {
  return Varint(static_cast<uint64_t>(number) << 3 | 2) + Varint(bytes.size()) +
         bytes;
}

// The bytes of a layout of `segments` segments of `stripes` empty stripes.
inline std::string LayoutBytes(int segments, int stripes) {
  std::string segment;
  for (int i = 0; i < stripes; ++i)
    segment += Field(pbrpc::Segment::kStripeFieldNumber, "");
  std::string layout;
  for (int i = 0; i < segments; ++i)
    layout += Field(pbrpc::FileLayout::kSegmentFieldNumber, segment);
  return layout;
}

}  // namespace varnelo::answer_bytes_for_testing

#endif  // VARNELO_VOLUME_ANSWER_BYTES_FOR_TESTING_H_
