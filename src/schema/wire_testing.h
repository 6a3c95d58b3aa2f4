// Helpers for tests that compare wire bytes.

#ifndef VARNELO_SCHEMA_WIRE_TESTING_H_
#define VARNELO_SCHEMA_WIRE_TESTING_H_

#include <cstdint>
#include <initializer_list>
#include <string>

namespace varnelo::schema_test {

// The bytes as a string, the form in which protobuf serialises.
inline std::string Bytes(std::initializer_list<uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Lower-case hex with a blank between bytes, for readable failures.
inline std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    if (!hex.empty()) hex += ' ';
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0xF];
  }
  return hex;
}

// The inverse of Hex: "08 ac 02" gives the three bytes. Blanks are ignored.
inline std::string FromHex(const std::string& hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  int high = -1;
  for (char c : hex) {
    const int value = nibble(c);
    if (value < 0) continue;
    if (high < 0) {
      high = value;
    } else {
      bytes += static_cast<char>(high << 4 | value);
      high = -1;
    }
  }
  return bytes;
}

}  // namespace varnelo::schema_test

#endif  // VARNELO_SCHEMA_WIRE_TESTING_H_
