// Copyright the libvarnelo authors.
//
// 128-bit identifiers and their UUID texts ("0123abcd-..."). The value
// {0, 1} stands for the multi-volume view and reads "::MULTI-VOLUME::".
//
// Thread-safety: every function may be called from any thread.

#ifndef VARNELO_BASE_UUID_H_
#define VARNELO_BASE_UUID_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace varnelo {

// `first` holds hex digits 1 to 16 of the UUID text, `second` 17 to 32.
struct Uint128 {
  uint64_t first = 0;
  uint64_t second = 0;

  friend bool operator==(const Uint128& a, const Uint128& b) = default;
};

inline constexpr char kMultiVolumeUuid[] = "::MULTI-VOLUME::";

// 36 characters, lower-case, grouped 8-4-4-4-12; "::MULTI-VOLUME::" for
// the multi-volume marker.
std::string ConvertUint128ToUuid(const Uint128& value);

// The inverse. The hex groups are read like strtoull in base 16 (reading
// stops at the first non-digit; a group without digits gives 0). A text
// shorter than 36 characters or without "-" at positions 8, 13 and 23
// throws VarneloException; no more than 36 bytes of it are read. IsUuid
// tells beforehand whether a text is a UUID in canonical form.
Uint128 ConvertUuidToUint128(const char* uuid);
Uint128 ConvertUuidToUint128(const std::string& uuid);

// Whether the whole text is a lower-case UUID, 8-4-4-4-12 hex digits.
bool IsUuid(std::string_view text);

}  // namespace varnelo

#endif  // VARNELO_BASE_UUID_H_
