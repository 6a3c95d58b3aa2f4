// Copyright the libvarnelo authors.
//
// Base64 encoding (RFC 4648: A-Z, a-z, 0-9, "+", "/", "=" padding) as one
// line without any line break.
//
// Thread-safety: no shared state; any number of threads may encode at once.

#ifndef VARNELO_BASE_BASE64_H_
#define VARNELO_BASE_BASE64_H_

#include <cstdint>
#include <string>

namespace varnelo {

// Encodes `length` bytes at `bytes`; no bytes give an empty text. Throws
// std::invalid_argument for a negative length and std::runtime_error when
// the encoder runs out of memory.
std::string Base64Encode(const void* bytes, int32_t length);

}  // namespace varnelo

#endif  // VARNELO_BASE_BASE64_H_
