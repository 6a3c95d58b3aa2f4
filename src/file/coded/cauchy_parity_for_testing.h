// Copyright the libvarnelo authors.
//
// The parity of a coded row worked out by hand, so that the tests of coded
// rows and segments check the codec's output against something other than
// the codec: GF(2^8) with the polynomial x^8 + x^4 + x^3 + x^2 + 1 and the
// Cauchy generator, whose parity row p gives data stripe j the coefficient
// 1 / ((k + p) ^ j) (for k = 2 the first row is {0x8e, 0xf4}).

#ifndef VARNELO_FILE_CAUCHY_PARITY_FOR_TESTING_H_
#define VARNELO_FILE_CAUCHY_PARITY_FOR_TESTING_H_

#include <cstdint>
#include <string>
#include <vector>

namespace varnelo::testing_coded {

inline uint8_t GfMultiply(uint8_t a, uint8_t b) {
  uint8_t product = 0;
  while (b != 0) {
    if (b & 1) product ^= a;
    const bool carry = a & 0x80;
    a = static_cast<uint8_t>(a << 1);
    if (carry) a ^= 0x1d;
    b >>= 1;
  }
  return product;
}

inline uint8_t GfInverse(uint8_t a) {
  for (int b = 1; b < 256; ++b) {
    if (GfMultiply(a, static_cast<uint8_t>(b)) == 1) {
      return static_cast<uint8_t>(b);
    }
  }
  return 0;
}

// Parity stripe k + p of the k data blocks `data` (all of one length).
inline std::string CauchyParity(int p, const std::vector<std::string>& data) {
  const int k = static_cast<int>(data.size());
  std::string parity(data[0].size(), '\0');
  for (int j = 0; j < k; ++j) {
    const uint8_t c = GfInverse(static_cast<uint8_t>((k + p) ^ j));
    for (size_t i = 0; i < parity.size(); ++i) {
      parity[i] =
          static_cast<char>(static_cast<uint8_t>(parity[i]) ^
                            GfMultiply(c, static_cast<uint8_t>(data[j][i])));
    }
  }
  return parity;
}

}  // namespace varnelo::testing_coded

#endif  // VARNELO_FILE_CAUCHY_PARITY_FOR_TESTING_H_
