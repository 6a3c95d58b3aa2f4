// Copyright the libvarnelo authors.

#include "acls/posix_acl_parser.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "acls/acl_model.h"
#include "volume/credentials_cache.h"

namespace varnelo {
namespace {

// What a POSIX ACL value says before it becomes entries.
struct PosixAclSummary {
  uint16_t owner = 0;
  uint16_t owning_group = 0;
  uint16_t other = 0;
  // Ordered byte-wise by name, as the entries are emitted.
  std::map<std::string, uint16_t> users;
  std::map<std::string, uint16_t> groups;
  uint16_t users_union = 0;
  uint16_t groups_union = 0;
  uint16_t present =
      0;  // or of kPosixAclUserObj, kPosixAclGroupObj, kPosixAclOther
};

uint16_t ReadLittleEndian16(const char* bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

uint32_t ReadLittleEndian32(const char* bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) |
         (static_cast<uint32_t>(b[3]) << 24);
}

// Emits the deny entry only when the POSIX bits it stands for are not all 0.
void AddConditionalDeny(pbrpc::AccessControlList* acl,
                        const std::string& principal, uint32_t flags,
                        uint32_t posix_bits, bool is_directory) {
  if ((posix_bits & kPosixPermissionBits) == 0) return;
  AddAclEntry(acl, principal, pbrpc::AccessControlList::DENY, flags,
              DenyMaskFromPosix(posix_bits, is_directory));
}

void EmitPosixAclEntries(const PosixAclSummary& s, uint32_t flags,
                         bool is_directory, pbrpc::AccessControlList* acl) {
  const uint32_t uo = s.owner;
  const uint32_t go = s.owning_group;
  const uint32_t ot = s.other;
  const uint32_t gu = s.groups_union;
  const uint32_t uu = s.users_union;
  const uint32_t group_flags = flags | kAceGroup;
  AddConditionalDeny(acl, kOwnerPrincipal, flags, ~uo & (go | ot | gu | uu),
                     is_directory);
  AddAclEntry(acl, kOwnerPrincipal, pbrpc::AccessControlList::ALLOW, flags,
              MaskFromPosix(uo, is_directory) | kOwnerAdminMask);
  for (const auto& [name, p] : s.users) {
    AddConditionalDeny(acl, name, flags,
                       ~static_cast<uint32_t>(p) & (go | ot | gu),
                       is_directory);
    AddAclEntry(acl, name, pbrpc::AccessControlList::ALLOW, flags,
                MaskFromPosix(p, is_directory));
  }
  AddAclEntry(acl, kGroupPrincipal, pbrpc::AccessControlList::ALLOW,
              group_flags, MaskFromPosix(go, is_directory));
  for (const auto& [name, p] : s.groups) {
    AddAclEntry(acl, name, pbrpc::AccessControlList::ALLOW, group_flags,
                MaskFromPosix(p, is_directory));
  }
  AddConditionalDeny(acl, kGroupPrincipal, group_flags, ~go & ot, is_directory);
  for (const auto& [name, p] : s.groups) {
    AddConditionalDeny(acl, name, group_flags, ~static_cast<uint32_t>(p) & ot,
                       is_directory);
  }
  AddAclEntry(acl, kEveryonePrincipal, pbrpc::AccessControlList::ALLOW,
              group_flags, MaskFromPosix(ot, is_directory));
}

}  // namespace

int ParsePosixAcl(pbrpc::AccessControlList* acl, int kind, const char* value,
                  size_t size, bool is_directory,
                  CredentialsCache* user_mapping) {
  if (size < kPosixAclHeaderSize) return -EINVAL;
  if (size == kPosixAclHeaderSize) return 0;
  if ((size - kPosixAclHeaderSize) % kPosixAclEntrySize != 0) return -EINVAL;
  if (ReadLittleEndian32(value) != kPosixAclVersion) return -EOPNOTSUPP;

  PosixAclSummary summary;
  bool has_mask = false;
  uint32_t mask = 0;
  for (size_t offset = kPosixAclHeaderSize; offset < size;
       offset += kPosixAclEntrySize) {
    const uint16_t tag = ReadLittleEndian16(value + offset);
    const uint16_t permissions = ReadLittleEndian16(value + offset + 2);
    const uint32_t id = ReadLittleEndian32(value + offset + 4);
    switch (tag) {
      case kPosixAclUserObj:
        summary.owner = permissions;
        summary.present |= tag;
        break;
      case kPosixAclGroupObj:
        summary.owning_group = permissions;
        summary.present |= tag;
        break;
      case kPosixAclOther:
        summary.other = permissions;
        summary.present |= tag;
        break;
      case kPosixAclMask:
        mask = MaskFromPosix(permissions, is_directory);
        has_mask = true;
        break;
      case kPosixAclUser:
      case kPosixAclGroup: {
        // The undefined id has no name; a mapping would spell it "-1".
        if (id == kPosixAclUndefinedId || user_mapping == nullptr)
          return -EINVAL;
        const bool is_user = tag == kPosixAclUser;
        const std::string name = is_user ? user_mapping->UidToUsername(id)
                                         : user_mapping->GidToGroupname(id);
        if (name == "-1" || name.empty()) return -EINVAL;
        if (is_user) {
          summary.users[name] = permissions;
          summary.users_union |= permissions;
        } else {
          summary.groups[name] = permissions;
          summary.groups_union |= permissions;
        }
        break;
      }
      default:  // tags the format does not define are skipped
        break;
    }
  }
  if (has_mask) {
    if (kind == kPosixAccessAcl) {
      acl->set_posix_access_mask(static_cast<int32_t>(mask));
    } else {
      acl->set_posix_default_mask(static_cast<int32_t>(mask));
    }
  }
  constexpr uint16_t kBaseEntries =
      kPosixAclUserObj | kPosixAclGroupObj | kPosixAclOther;
  if (summary.present != kBaseEntries) return -EINVAL;
  EmitPosixAclEntries(summary, static_cast<uint32_t>(kind), is_directory, acl);
  return 0;
}

int ParsePosixAccessAcl(pbrpc::AccessControlList* acl, const char* value,
                        size_t size, bool is_directory,
                        CredentialsCache* user_mapping) {
  return ParsePosixAcl(acl, kPosixAccessAcl, value, size, is_directory,
                       user_mapping);
}

int ParsePosixDefaultAcl(pbrpc::AccessControlList* acl, const char* value,
                         size_t size, bool is_directory,
                         CredentialsCache* user_mapping) {
  return ParsePosixAcl(acl, kPosixDefaultAcl, value, size, is_directory,
                       user_mapping);
}

}  // namespace varnelo
