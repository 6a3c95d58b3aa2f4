// Copyright the libvarnelo authors.
//
// SipHash-2-4 with a 128-bit key and 64-bit output, written from the
// published algorithm for the test peer, which checks the access-key
// signatures of request headers with it.
//
// Thread-safety: pure functions.

#ifndef VARNELO_TESTING_CLUSTER_SIPHASH_H_
#define VARNELO_TESTING_CLUSTER_SIPHASH_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace varnelo::cluster {

inline constexpr size_t kSipHashKeySize = 16;

// The key's first 8 bytes are the little-endian word k0, the next 8 k1.
uint64_t SipHash24(const unsigned char key[kSipHashKeySize], const void* data,
                   size_t len);

// The 8-byte tag as it travels: the hash in little-endian byte order.
// An empty text when the key is not exactly 16 bytes long.
std::string SipHash24Tag(std::string_view key, std::string_view data);

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_SIPHASH_H_
