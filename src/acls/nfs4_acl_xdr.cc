// Copyright the libvarnelo authors.

#include "acls/nfs4_acl_xdr.h"

#include <cstring>
#include <string>

#include "acls/acl_model.h"

namespace varnelo {
namespace {

constexpr int64_t kNfs4WordSize = 4;
constexpr int64_t kNfs4EntryHeaderSize = 16;  // type, flags, mask, length
constexpr uint32_t kNfs4Allow = 0;
constexpr uint32_t kNfs4Deny = 1;

uint32_t ReadBigEndian32(const char* bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return (static_cast<uint32_t>(b[0]) << 24) |
         (static_cast<uint32_t>(b[1]) << 16) |
         (static_cast<uint32_t>(b[2]) << 8) | static_cast<uint32_t>(b[3]);
}

char* WriteBigEndian32(char* out, uint32_t value) {
  out[0] = static_cast<char>(value >> 24);
  out[1] = static_cast<char>((value >> 16) & 0xFF);
  out[2] = static_cast<char>((value >> 8) & 0xFF);
  out[3] = static_cast<char>(value & 0xFF);
  return out + kNfs4WordSize;
}

int64_t PaddedToWord(int64_t length) { return (length + 3) / 4 * 4; }

// The principal as far as it is encoded: up to its first zero byte.
size_t EncodedPrincipalLength(const std::string& principal) {
  return ::strnlen(principal.data(), principal.size());
}

}  // namespace

bool ParseNfs4Acl(const char* value, int32_t size,
                  pbrpc::AccessControlList* acl) {
  if (acl == nullptr || value == nullptr || size < kNfs4WordSize) return false;
  const uint32_t count = ReadBigEndian32(value);
  int64_t remaining = int64_t{size} - kNfs4WordSize;
  const char* next = value + kNfs4WordSize;
  for (uint32_t i = 0; i < count; ++i) {
    if (remaining <= 12 || remaining - kNfs4EntryHeaderSize <= 0) return false;
    const uint32_t type = ReadBigEndian32(next);
    const uint32_t flags = ReadBigEndian32(next + 4);
    const uint32_t mask = ReadBigEndian32(next + 8);
    const int64_t length = ReadBigEndian32(next + 12);
    const int64_t padded = PaddedToWord(length);
    if (remaining - kNfs4EntryHeaderSize - padded < 0) return false;
    const char* principal = next + kNfs4EntryHeaderSize;
    if (type != kNfs4Allow && type != kNfs4Deny) return false;
    AclEntry* entry = acl->add_entries();
    entry->set_principal(principal,
                         ::strnlen(principal, static_cast<size_t>(length)));
    entry->set_type(type == kNfs4Allow ? pbrpc::AccessControlList::ALLOW
                                       : pbrpc::AccessControlList::DENY);
    entry->set_flags(static_cast<int32_t>(flags));
    entry->set_permissions(static_cast<int32_t>(mask));
    next += kNfs4EntryHeaderSize + padded;
    remaining -= kNfs4EntryHeaderSize + padded;
  }
  return true;
}

bool Nfs4AclSize(const pbrpc::AccessControlList* acl, size_t* length) {
  *length = 0;
  if (acl == nullptr) return false;
  uint64_t total = kNfs4WordSize;
  for (const auto& entry : acl->entries()) {
    total +=
        kNfs4EntryHeaderSize + PaddedToWord(static_cast<int64_t>(
                                   EncodedPrincipalLength(entry.principal())));
  }
  *length = total;
  return true;
}

std::unique_ptr<char[]> SerializeNfs4Acl(const pbrpc::AccessControlList& acl,
                                         size_t* length) {
  // An entry whose principal encodes to no bytes (empty, or starting with
  // a zero byte) is left out: the parser needs more than the 16 header
  // bytes for a last entry, so writing one would make a value this library
  // itself refuses.
  pbrpc::AccessControlList written;
  for (const auto& entry : acl.entries()) {
    if (EncodedPrincipalLength(entry.principal()) > 0)
      *written.add_entries() = entry;
  }
  Nfs4AclSize(&written, length);
  auto out = std::make_unique<char[]>(*length);  // zero-filled
  char* next = WriteBigEndian32(out.get(),
                                static_cast<uint32_t>(written.entries_size()));
  for (const auto& entry : written.entries()) {
    const size_t principal_length = EncodedPrincipalLength(entry.principal());
    next = WriteBigEndian32(
        next,
        entry.has_type() && entry.type() == pbrpc::AccessControlList::ALLOW
            ? kNfs4Allow
            : kNfs4Deny);
    next = WriteBigEndian32(next, static_cast<uint32_t>(entry.flags()));
    next = WriteBigEndian32(next, static_cast<uint32_t>(entry.permissions()));
    next = WriteBigEndian32(next, static_cast<uint32_t>(principal_length));
    std::memcpy(next, entry.principal().data(), principal_length);
    next += PaddedToWord(static_cast<int64_t>(principal_length));
  }
  if (static_cast<size_t>(next - out.get()) != *length) return nullptr;
  return out;
}

}  // namespace varnelo
