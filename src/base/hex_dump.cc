// Copyright the libvarnelo authors.

#include "base/hex_dump.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace varnelo {
namespace {

constexpr int64_t kBytesPerLine = 16;

void AppendOffset(int64_t offset, std::string* out) {
  char text[32];
  std::snprintf(text, sizeof(text), " %05lld\t",
                static_cast<long long>(offset));
  *out += text;
}

void AppendLine(const unsigned char* bytes, int64_t offset, int64_t count,
                std::string* out) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  AppendOffset(offset, out);
  for (int64_t i = 0; i < count; ++i) {
    if (i > 0) *out += ' ';
    *out += kDigits[bytes[i] >> 4];
    *out += kDigits[bytes[i] & 0xF];
  }
  *out += '\t';
  for (int64_t i = 0; i < count; ++i) {
    *out += std::isprint(bytes[i]) ? static_cast<char>(bytes[i]) : '.';
  }
}

}  // namespace

std::string HexDump(const void* data, int64_t len) {
  std::string out;
  if (len <= 0) return out;
  const auto* bytes = static_cast<const unsigned char*>(data);
  bool in_repeat_run = false;
  for (int64_t offset = 0; offset < len; offset += kBytesPerLine) {
    const int64_t count = std::min(kBytesPerLine, len - offset);
    const bool ends_dump = offset + count == len;
    if (count == kBytesPerLine && offset > 0 &&
        std::memcmp(bytes + offset, bytes + offset - kBytesPerLine,
                    kBytesPerLine) == 0) {
      if (!in_repeat_run) out += "*\n";
      in_repeat_run = true;
      // The end of the dump is still marked by its offset.
      if (ends_dump) AppendOffset(offset, &out);
      continue;
    }
    in_repeat_run = false;
    AppendLine(bytes + offset, offset, count, &out);
    if (!ends_dump) out += '\n';
  }
  return out;
}

std::string HexEncode(const void* data, int64_t len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  if (len <= 0) return out;
  const auto* bytes = static_cast<const unsigned char*>(data);
  out.reserve(static_cast<size_t>(len) * 2);
  for (int64_t i = 0; i < len; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace varnelo
