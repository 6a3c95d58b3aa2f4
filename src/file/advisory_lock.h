// Copyright the libvarnelo authors.
//
// Advisory lock records (osd::Lock) and their owner ids, as the lock
// manager compares and parses them.
//
// A global owner id is "<client uuid>/<process id>:<local owner>"; data
// services may also report the old form "<client uuid>:<local owner>".
// The local owner (the text after the last ":") is the decimal number of
// the application's lock owner, or "IMPLICIT" for a file's implicit lock.
// Owner ids come from data services too: parsing never trusts them and
// answers "none" for a malformed one.
//
// Lock ranges: [offset, offset + length), to the end of every file when
// length is -1. Ends are computed without overflow (an end beyond the
// largest int64 counts as infinite).
//
// Thread-safety: pure functions.

#ifndef VARNELO_FILE_ADVISORY_LOCK_H_
#define VARNELO_FILE_ADVISORY_LOCK_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "data/STORAGESERVICE.pb.h"

namespace varnelo {

// The parts of a global owner id.
struct ParsedOwnerId {
  std::string client_uuid;
  std::string local_owner;
};

// None unless the id has a non-empty local owner after its last ":" and a
// client UUID: the text before its first "/" when that is neither the
// first nor the last character, else the text before its first ":" under
// the same condition.
std::optional<ParsedOwnerId> ParseGlobalOwnerId(std::string_view id);

// The number at the start of a local owner, in base 10 (leading blanks
// and one "+" allowed, as std::stoull reads it); none when the text starts
// with no digit or the number does not fit 64 bits.
std::optional<uint64_t> ParseLocalOwnerNumber(std::string_view local_owner);

// Namespace, owner id, offset, length and exclusive are equal.
bool IsSameLock(const osd::Lock& a, const osd::Lock& b);
// Whether the ranges of a held lock and a requested one overlap.
bool LocksOverlap(const osd::Lock& held, const osd::Lock& requested);
// Whether a held lock of another owner keeps the requested one from being
// granted: one of them is exclusive and the ranges overlap. Namespaces and
// owners are the caller's business.
bool LocksConflict(const osd::Lock& held, const osd::Lock& requested);

}  // namespace varnelo

#endif  // VARNELO_FILE_ADVISORY_LOCK_H_
