// Copyright the libvarnelo authors.

#include "siphash.h"

namespace varnelo::cluster {
namespace {

uint64_t LoadLittleEndian64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) {
    v = (v << 8) | p[i];
  }
  return v;
}

uint64_t RotateLeft(uint64_t v, int bits) {
  return (v << bits) | (v >> (64 - bits));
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

  void Compress(uint64_t m) {
    v3 ^= m;
    Round();
    Round();
    v0 ^= m;
  }
};

}  // namespace

uint64_t SipHash24(const unsigned char key[kSipHashKeySize], const void* data,
                   size_t len) {
  const uint64_t k0 = LoadLittleEndian64(key);
  const uint64_t k1 = LoadLittleEndian64(key + 8);
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
             k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
  const auto* in = static_cast<const unsigned char*>(data);
  const size_t whole_words = len / 8;
  for (size_t i = 0; i < whole_words; ++i) {
    s.Compress(LoadLittleEndian64(in + 8 * i));
  }
  // The last word holds the remaining bytes and the length's low byte on top.
  uint64_t last = static_cast<uint64_t>(len & 0xFF) << 56;
  const unsigned char* tail = in + 8 * whole_words;
  for (size_t i = 0; i < len % 8; ++i) {
    last |= static_cast<uint64_t>(tail[i]) << (8 * i);
  }
  s.Compress(last);
  s.v2 ^= 0xFF;
  for (int i = 0; i < 4; ++i) {
    s.Round();
  }
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string SipHash24Tag(std::string_view key, std::string_view data) {
  if (key.size() != kSipHashKeySize) {
    return {};
  }
  uint64_t hash = SipHash24(reinterpret_cast<const unsigned char*>(key.data()),
                            data.data(), data.size());
  std::string tag(8, '\0');
  for (char& c : tag) {
    c = static_cast<char>(hash & 0xFF);
    hash >>= 8;
  }
  return tag;
}

}  // namespace varnelo::cluster
