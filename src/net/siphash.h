// Copyright the libvarnelo authors.
//
// SipHash-2-4, the keyed hash that authenticates a request header signed
// with an access key: a 128-bit key (its first 8 bytes the little-endian
// word k0, the next 8 the word k1) and a 64-bit result.
//
// Thread-safety: a pure function.

#ifndef VARNELO_NET_SIPHASH_H_
#define VARNELO_NET_SIPHASH_H_

#include <cstddef>
#include <cstdint>

namespace varnelo {

constexpr size_t kSipHashKeySize = 16;

// The 64-bit SipHash-2-4 of `length` bytes at `data` under the 16 bytes at
// `key`. The tag on the wire is this value in little-endian byte order.
uint64_t SipHash24(const uint8_t* key, const void* data, size_t length);

}  // namespace varnelo

#endif  // VARNELO_NET_SIPHASH_H_
