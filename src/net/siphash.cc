// Copyright the libvarnelo authors.

#include "net/siphash.h"

namespace varnelo {

namespace {

constexpr int kCompressionRounds = 2;
constexpr int kFinalizationRounds = 4;

uint64_t ReadLittleEndian64(const uint8_t* bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

constexpr uint64_t RotateLeft(uint64_t x, int bits) {
  return x << bits | x >> (64 - bits);
}

struct SipState {
  uint64_t v0, v1, v2, v3;

  void Round() {
    v0 += v1;
    v1 = RotateLeft(v1, 13);
    v1 ^= v0;
    v0 = RotateLeft(v0, 32);
    v2 += v3;
    v3 = RotateLeft(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = RotateLeft(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = RotateLeft(v1, 17);
    v1 ^= v2;
    v2 = RotateLeft(v2, 32);
  }

  void Absorb(uint64_t m) {
    v3 ^= m;
    for (int i = 0; i < kCompressionRounds; ++i) Round();
    v0 ^= m;
  }
};

}  // namespace

uint64_t SipHash24(const uint8_t* key, const void* data, size_t length) {
  const uint64_t k0 = ReadLittleEndian64(key);
  const uint64_t k1 = ReadLittleEndian64(key + 8);
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
             k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};

  const auto* in = static_cast<const uint8_t*>(data);
  const size_t full_words = length / 8;
  for (size_t i = 0; i < full_words; ++i)
    s.Absorb(ReadLittleEndian64(in + 8 * i));

  // The last word: the remaining bytes, and the length's low byte on top.
  uint64_t last = static_cast<uint64_t>(length) << 56;
  const uint8_t* tail = in + 8 * full_words;
  for (size_t i = 0; i < length % 8; ++i) last |= uint64_t{tail[i]} << (8 * i);
  s.Absorb(last);

  s.v2 ^= 0xff;
  for (int i = 0; i < kFinalizationRounds; ++i) s.Round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace varnelo
