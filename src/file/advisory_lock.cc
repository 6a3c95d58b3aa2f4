// Copyright the libvarnelo authors.

#include "file/advisory_lock.h"

#include <charconv>
#include <limits>

namespace varnelo {
namespace {

constexpr int64_t kInfinite = std::numeric_limits<int64_t>::max();

bool IsInfinite(const osd::Lock& lock) { return lock.length() == -1; }

int64_t EndOf(const osd::Lock& lock) {
  if (IsInfinite(lock)) return kInfinite;
  int64_t end = 0;
  if (__builtin_add_overflow(lock.offset(), lock.length(), &end)) {
    return lock.length() > 0 ? kInfinite : std::numeric_limits<int64_t>::min();
  }
  return end;
}

}  // namespace

std::optional<ParsedOwnerId> ParseGlobalOwnerId(std::string_view id) {
  const size_t last_colon = id.rfind(':');
  if (last_colon == std::string_view::npos || last_colon + 1 >= id.size()) {
    return std::nullopt;
  }
  const size_t delim = id.find('/');
  const size_t old_delim = id.find(':');
  size_t uuid_end = std::string_view::npos;
  if (delim != std::string_view::npos && delim > 0 && delim < id.size() - 1) {
    uuid_end = delim;
  } else if (old_delim > 0 && old_delim < id.size() - 1) {
    uuid_end = old_delim;
  } else {
    return std::nullopt;
  }
  return ParsedOwnerId{std::string(id.substr(0, uuid_end)),
                       std::string(id.substr(last_colon + 1))};
}

std::optional<uint64_t> ParseLocalOwnerNumber(std::string_view local_owner) {
  size_t start = 0;
  while (start < local_owner.size() &&
         (local_owner[start] == ' ' ||
          (local_owner[start] >= '\t' && local_owner[start] <= '\r'))) {
    ++start;
  }
  if (start < local_owner.size() && local_owner[start] == '+') ++start;
  const char* first = local_owner.data() + start;
  const char* last = local_owner.data() + local_owner.size();
  uint64_t value = 0;
  const std::from_chars_result result = std::from_chars(first, last, value, 10);
  if (result.ec != std::errc() || result.ptr == first) return std::nullopt;
  return value;
}

bool IsSameLock(const osd::Lock& a, const osd::Lock& b) {
  return a.lock_namespace() == b.lock_namespace() &&
         a.owner_id() == b.owner_id() && a.offset() == b.offset() &&
         a.length() == b.length() && a.exclusive() == b.exclusive();
}

bool LocksOverlap(const osd::Lock& held, const osd::Lock& requested) {
  if (IsInfinite(requested)) {
    return held.offset() >= requested.offset() ||
           EndOf(held) > requested.offset() || IsInfinite(held);
  }
  if (held.offset() < requested.offset()) {
    return IsInfinite(held) || EndOf(held) > requested.offset();
  }
  return held.offset() < EndOf(requested);
}

bool LocksConflict(const osd::Lock& held, const osd::Lock& requested) {
  if (!held.exclusive() && !requested.exclusive()) return false;
  return LocksOverlap(held, requested);
}

}  // namespace varnelo
