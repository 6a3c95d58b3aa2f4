// Copyright the libvarnelo authors.
//
// Test-only: the bit-at-a-time definition of a reflected CRC-32, independent
// of every table and instruction, against which the fast routines are
// checked; and reproducible random input for them.

#ifndef VARNELO_BASE_CRC_REFERENCE_FOR_TESTING_H_
#define VARNELO_BASE_CRC_REFERENCE_FOR_TESTING_H_

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace varnelo::test_support {

// Reversed polynomials of the two checksums.
constexpr uint32_t kCrc32Polynomial = 0xEDB88320;   // IEEE 802.3
constexpr uint32_t kCrc32cPolynomial = 0x82F63B78;  // Castagnoli

inline uint32_t ReferenceCrc(uint32_t polynomial, const unsigned char* data,
                             size_t len) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < len; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1) ^ ((crc & 1) != 0 ? polynomial : 0);
    }
  }
  return ~crc;
}

inline std::vector<unsigned char> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> bytes(n);
  for (auto& b : bytes) b = static_cast<unsigned char>(rng());
  return bytes;
}

}  // namespace varnelo::test_support

#endif  // VARNELO_BASE_CRC_REFERENCE_FOR_TESTING_H_
