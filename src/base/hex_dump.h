// Copyright the libvarnelo authors.
//
// Bytes as text for diagnostics: the classic sixteen-bytes-per-line dump
// for malformed packets, and plain lower-case hexadecimal for fingerprints.
//
// Thread-safety: pure functions.

#ifndef VARNELO_BASE_HEX_DUMP_H_
#define VARNELO_BASE_HEX_DUMP_H_

#include <cstdint>
#include <string>

namespace varnelo {

// Sixteen bytes per line: a blank, the offset in decimal (at least five
// digits), a tab, the bytes in upper-case hexadecimal separated by blanks,
// a tab and the printable bytes ("." for the others). Runs of lines equal
// to the previous one are shown as a single "*". The last line has no
// newline. A length of 0 or less gives the empty text.
std::string HexDump(const void* data, int64_t len);

// Two lower-case hexadecimal digits per byte, no separators; a length of 0
// or less gives the empty text.
std::string HexEncode(const void* data, int64_t len);

}  // namespace varnelo

#endif  // VARNELO_BASE_HEX_DUMP_H_
