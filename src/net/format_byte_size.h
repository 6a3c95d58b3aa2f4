// Copyright the libvarnelo authors.
//
// Byte counts as text in binary units, for pages and metrics.
//
// Thread-safety: a pure function.

#ifndef VARNELO_NET_FORMAT_BYTE_SIZE_H_
#define VARNELO_NET_FORMAT_BYTE_SIZE_H_

#include <cstdint>
#include <string>

namespace varnelo {

// The count divided by the largest unit of 1024 it reaches (bytes, KiB,
// MiB, GiB, TiB, PiB, EiB), in fixed notation with `precision` decimals,
// then a blank and the unit: 1536 at precision 2 is "1.50 KiB", 1023 at
// precision 0 is "1023 bytes". The network layer's name for the unsigned
// PrintByteSize (base/string_utils.h), whose text it is.
std::string FormatByteSize(uint64_t bytes, int precision);

}  // namespace varnelo

#endif  // VARNELO_NET_FORMAT_BYTE_SIZE_H_
