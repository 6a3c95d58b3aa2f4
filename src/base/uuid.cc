// Copyright the libvarnelo authors.

#include "base/uuid.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/exceptions.h"
#include "base/string_utils.h"

namespace varnelo {

namespace {

constexpr size_t kUuidLength = 36;

bool IsDashPosition(size_t i) {
  return i == 8 || i == 13 || i == 18 || i == 23;
}

bool IsLowerHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

uint64_t ParseHexGroup(const std::string& digits) {
  return std::strtoull(digits.c_str(), nullptr, 16);
}

}  // namespace

std::string ConvertUint128ToUuid(const Uint128& value) {
  if (value == Uint128{0, 1}) return kMultiVolumeUuid;
  char hex[33];
  snprintf(hex, sizeof(hex), "%016llx%016llx",
           static_cast<unsigned long long>(value.first),
           static_cast<unsigned long long>(value.second));
  std::string uuid;
  uuid.reserve(kUuidLength);
  for (size_t i = 0, digit = 0; i < kUuidLength; ++i) {
    uuid += IsDashPosition(i) ? '-' : hex[digit++];
  }
  return uuid;
}

Uint128 ConvertUuidToUint128(const char* uuid) {
  if (strcmp(uuid, kMultiVolumeUuid) == 0) return Uint128{0, 1};
  // The text may come from a peer or a user: only 36 bytes are examined,
  // and a text that is no UUID is the caller's error to handle.
  const size_t length = strnlen(uuid, kUuidLength);
  VN_THROW_UNLESS(length == kUuidLength,
                  "Not a UUID (too short): \""
                      << EscapeForMessage(std::string_view(uuid, length))
                      << '"');
  Uint128 value;
  std::string group;
  for (size_t i = 0; i <= kUuidLength; ++i) {
    if (i == 8 || i == 13 || i == 23) {
      VN_THROW_UNLESS(
          uuid[i] == '-',
          "Not a UUID (no \"-\" at position "
              << i << "): \""
              << EscapeForMessage(std::string_view(uuid, kUuidLength)) << '"');
    } else if (i == 18) {
      value.first = ParseHexGroup(group);
      group.clear();
    } else if (i == kUuidLength) {
      value.second = ParseHexGroup(group);
    } else {
      group += uuid[i];
    }
  }
  return value;
}

Uint128 ConvertUuidToUint128(const std::string& uuid) {
  return ConvertUuidToUint128(uuid.c_str());
}

bool IsUuid(std::string_view text) {
  if (text.size() != kUuidLength) return false;
  for (size_t i = 0; i < kUuidLength; ++i) {
    if (IsDashPosition(i) ? text[i] != '-' : !IsLowerHexDigit(text[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace varnelo
