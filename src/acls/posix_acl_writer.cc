// Copyright the libvarnelo authors.

#include "acls/posix_acl_writer.h"

#include <cerrno>
#include <cstring>
#include <map>

#include "base/log.h"
#include "volume/credentials_cache.h"
#include "volume/system_user_mapping_unix.h"

namespace varnelo {
namespace {

// The POSIX ACL being assembled. Setting a base or mask entry replaces it;
// a named entry replaces the same id or is inserted in id order.
struct PosixAclBuilder {
  uint16_t owner = 0;
  uint16_t owning_group = 0;
  uint16_t mask = 0;
  uint16_t other = 0;
  std::map<uint32_t, uint16_t> users;
  std::map<uint32_t, uint16_t> groups;
  uint16_t present = 0;  // or of the tags added

  void Add(uint16_t tag, uint16_t permissions, uint32_t id) {
    present |= tag;
    switch (tag) {
      case kPosixAclUserObj:
        owner = permissions;
        break;
      case kPosixAclGroupObj:
        owning_group = permissions;
        break;
      case kPosixAclMask:
        mask = permissions;
        break;
      case kPosixAclOther:
        other = permissions;
        break;
      case kPosixAclUser:
        users[id] = permissions;
        break;
      case kPosixAclGroup:
        groups[id] = permissions;
        break;
      default:
        break;
    }
  }
  bool HasNamedEntries() const { return !users.empty() || !groups.empty(); }
  // Three base entries, the named ones and the mask when present.
  size_t Length() const {
    size_t entries = 3 + users.size() + groups.size();
    if ((present & kPosixAclMask) != 0) ++entries;
    return kPosixAclHeaderSize + entries * kPosixAclEntrySize;
  }
};

constexpr uint16_t kPosixAclBaseTags =
    kPosixAclUserObj | kPosixAclGroupObj | kPosixAclOther;

void WriteLittleEndian16(char* out, uint16_t value) {
  out[0] = static_cast<char>(value & 0xFF);
  out[1] = static_cast<char>(value >> 8);
}

void WriteLittleEndian32(char* out, uint32_t value) {
  for (int i = 0; i < 4; ++i)
    out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

char* WritePosixAclEntry(char* out, uint16_t tag, uint16_t permissions,
                         uint32_t id) {
  WriteLittleEndian16(out, tag);
  WriteLittleEndian16(out + 2, permissions);
  WriteLittleEndian32(out + 4, id);
  return out + kPosixAclEntrySize;
}

// Writes exactly builder.Length() bytes.
void WritePosixAcl(const PosixAclBuilder& builder, char* out) {
  WriteLittleEndian32(out, kPosixAclVersion);
  char* next = out + kPosixAclHeaderSize;
  next = WritePosixAclEntry(next, kPosixAclUserObj, builder.owner,
                            kPosixAclUndefinedId);
  for (const auto& [uid, permissions] : builder.users) {
    next = WritePosixAclEntry(next, kPosixAclUser, permissions, uid);
  }
  next = WritePosixAclEntry(next, kPosixAclGroupObj, builder.owning_group,
                            kPosixAclUndefinedId);
  for (const auto& [gid, permissions] : builder.groups) {
    next = WritePosixAclEntry(next, kPosixAclGroup, permissions, gid);
  }
  if ((builder.present & kPosixAclMask) != 0) {
    next = WritePosixAclEntry(next, kPosixAclMask, builder.mask,
                              kPosixAclUndefinedId);
  }
  WritePosixAclEntry(next, kPosixAclOther, builder.other, kPosixAclUndefinedId);
}

uint16_t PosixAclTagOf(const AclEntry& entry) {
  const std::string& principal = entry.principal();
  if (principal == kOwnerPrincipal) return kPosixAclUserObj;
  if (principal == kGroupPrincipal) return kPosixAclGroupObj;
  if (principal == kEveryonePrincipal) return kPosixAclOther;
  return (static_cast<uint32_t>(entry.flags()) & kAceGroup) != 0
             ? kPosixAclGroup
             : kPosixAclUser;
}

// Fills the builder from the entries that count for `kind`; 0 or a
// negated errno.
int CollectPosixAclEntries(const pbrpc::AccessControlList& list, int kind,
                           bool is_directory, CredentialsCache* user_mapping,
                           const std::string& description,
                           const std::string& domain,
                           PosixAclBuilder* builder) {
  uint16_t group_class = 0;
  for (const AclEntry& entry : list.entries()) {
    if (entry.type() == pbrpc::AccessControlList::DENY && entry.has_type())
      continue;
    if (entry.principal() == kAnonymousPrincipal) continue;
    if (!entry.has_type() || entry.type() != pbrpc::AccessControlList::ALLOW) {
      return -EINVAL;
    }
    const uint32_t flags = static_cast<uint32_t>(entry.flags());
    if (kind == kPosixAccessAcl) {
      if ((flags & kAceInheritOnly) != 0) continue;
    } else {
      if ((flags & kAceInheritanceBits) == 0) continue;
      if ((flags & kAceNoPropagateInherit) != 0) {
        VN_LOG(kLogError) << "Cannot convert ACL of " << description
                          << " to POSIX: "
                          << "ACL has non-convertable flags.";
        return -EINVAL;
      }
    }
    const uint16_t tag = PosixAclTagOf(entry);
    const uint16_t permissions =
        PosixFromMask(static_cast<uint32_t>(entry.permissions()), is_directory);
    if (tag == kPosixAclGroupObj || tag == kPosixAclUser ||
        tag == kPosixAclGroup) {
      group_class |= permissions;
    }
    uint32_t id = kPosixAclUndefinedId;
    if (tag == kPosixAclUser || tag == kPosixAclGroup) {
      // A named principal needs a mapping, a name the mapping accepts and
      // an id that the format can carry.
      if (user_mapping == nullptr || entry.principal().empty() ||
          !checks::IsValidAclPrincipal(entry.principal())) {
        return -EINVAL;
      }
      id = tag == kPosixAclUser
               ? PrincipalToUid(entry, user_mapping, domain)
               : user_mapping->GroupnameToGID(entry.principal());
      if (id == kPosixAclUndefinedId) {
        VN_LOG(kLogError) << "Cannot convert ACL of " << description
                          << " to POSIX: principal " << entry.principal()
                          << " has no valid id";
        return -EINVAL;
      }
    }
    builder->Add(tag, permissions, id);
  }
  const bool has_stored_mask = kind == kPosixAccessAcl
                                   ? list.has_posix_access_mask()
                                   : list.has_posix_default_mask();
  if (has_stored_mask) {
    const int32_t stored = kind == kPosixAccessAcl ? list.posix_access_mask()
                                                   : list.posix_default_mask();
    builder->Add(kPosixAclMask,
                 PosixFromMask(static_cast<uint32_t>(stored), is_directory),
                 kPosixAclUndefinedId);
  } else if (builder->HasNamedEntries()) {
    builder->Add(kPosixAclMask, group_class, kPosixAclUndefinedId);
  }
  return 0;
}

}  // namespace

pbrpc::AccessControlList CompleteDefaultAcl(
    const pbrpc::AccessControlList& acl) {
  pbrpc::AccessControlList result;
  if (acl.has_posix_access_mask())
    result.set_posix_access_mask(acl.posix_access_mask());
  if (acl.has_posix_default_mask())
    result.set_posix_default_mask(acl.posix_default_mask());
  static constexpr const char* kSpecial[] = {kOwnerPrincipal, kGroupPrincipal,
                                             kEveryonePrincipal};
  bool inheritable[3] = {false, false, false};
  const AclEntry* last_access[3] = {nullptr, nullptr, nullptr};
  bool any_inheritable = false;
  for (const AclEntry& entry : acl.entries()) {
    *result.add_entries() = entry;
    const bool has_bits = !IsAccessEntry(entry);
    any_inheritable |= has_bits;
    for (int i = 0; i < 3; ++i) {
      if (entry.principal() != kSpecial[i]) continue;
      if (has_bits) {
        inheritable[i] = true;
      } else {
        last_access[i] = &entry;
      }
    }
  }
  if (!any_inheritable) return result;
  for (int i = 0; i < 3; ++i) {
    if (inheritable[i]) continue;
    AclEntry* added = result.add_entries();
    if (last_access[i] != nullptr) *added = *last_access[i];
    added->set_flags(static_cast<int32_t>(
        static_cast<uint32_t>(added->flags()) | kDefaultAceFlags));
  }
  return result;
}

uint32_t PrincipalToUid(const AclEntry& entry, CredentialsCache* user_mapping,
                        const std::string& domain) {
  const std::string& principal = entry.principal();
  const size_t at = principal.find('@');
  if (at != std::string::npos &&
      principal.compare(at + 1, std::string::npos, domain) == 0) {
    return user_mapping->UsernameToUID(principal.substr(0, at));
  }
  return user_mapping->UsernameToUID(principal);
}

int ConvertToPosixAcl(const pbrpc::AccessControlList& acl, int kind, char* out,
                      size_t out_size, bool is_directory,
                      CredentialsCache* user_mapping,
                      const std::string& description,
                      const std::string& domain) {
  const pbrpc::AccessControlList list =
      kind == kPosixAccessAcl ? acl : CompleteDefaultAcl(acl);
  PosixAclBuilder builder;
  const int collected = CollectPosixAclEntries(
      list, kind, is_directory, user_mapping, description, domain, &builder);
  if (collected < 0) return collected;
  if (builder.present == 0) return -ENODATA;
  if (kind == kPosixAccessAcl && builder.present == kPosixAclBaseTags)
    return -ENODATA;
  const size_t length = builder.Length();
  if (out_size == 0) return static_cast<int>(length);
  if (length > out_size) {
    VN_LOG(kLogError)
        << "Cannot convert ACL of " << description
        << " to POSIX due to insufficient buffer size. This can happen"
        << " if the ACL was modified concurrently.";
    return -ERANGE;
  }
  std::memset(out, 0, length);
  WritePosixAcl(builder, out);
  return static_cast<int>(length);
}

int PosixAclSize(const pbrpc::AccessControlList& acl, int kind,
                 CredentialsCache* user_mapping, const std::string& domain) {
  return ConvertToPosixAcl(acl, kind, nullptr, 0, true, user_mapping, "",
                           domain);
}

}  // namespace varnelo
