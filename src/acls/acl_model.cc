// Copyright the libvarnelo authors.

#include "acls/acl_model.h"

namespace varnelo {
namespace {

constexpr uint32_t kReadMask =
    pbrpc::AccessControlList::READ | pbrpc::AccessControlList::READ_NAMED_ATTRS;
constexpr uint32_t kWriteFileMask = pbrpc::AccessControlList::WRITE |
                                    pbrpc::AccessControlList::APPEND |
                                    pbrpc::AccessControlList::WRITE_NAMED_ATTRS;
constexpr uint32_t kWriteDirectoryMask =
    kWriteFileMask | pbrpc::AccessControlList::DELETE_CHILD;
constexpr uint32_t kExecuteMask = pbrpc::AccessControlList::EXECUTE;
constexpr uint32_t kFileTypeBits = 0xF000;
constexpr uint32_t kDirectoryType = 0x4000;

}  // namespace

bool IsAclXattrName(const std::string& name) {
  return name == kNfs4AclXattrName || name == kPosixAclAccessXattrName ||
         name == kPosixAclDefaultXattrName;
}

uint32_t DenyMaskFromPosix(uint32_t permissions, bool is_directory) {
  uint32_t mask = 0;
  if ((permissions & kPosixRead) != 0) mask |= kReadMask;
  if ((permissions & kPosixWrite) != 0) {
    mask |= is_directory ? kWriteDirectoryMask : kWriteFileMask;
  }
  if ((permissions & kPosixExecute) != 0) mask |= kExecuteMask;
  return mask;
}

uint32_t MaskFromPosix(uint32_t permissions, bool is_directory) {
  return kAnyoneMask | DenyMaskFromPosix(permissions, is_directory);
}

uint16_t PosixFromMask(uint32_t mask, bool is_directory) {
  const uint32_t write = is_directory ? kWriteDirectoryMask : kWriteFileMask;
  uint16_t permissions = 0;
  if ((mask & kReadMask) == kReadMask) permissions |= kPosixRead;
  if ((mask & write) == write) permissions |= kPosixWrite;
  if ((mask & kExecuteMask) != 0) permissions |= kPosixExecute;
  return permissions;
}

bool IsAccessEntry(const AclEntry& entry) {
  return (static_cast<uint32_t>(entry.flags()) & kAceInheritanceBits) == 0;
}

bool IsDefaultEntry(const AclEntry& entry) {
  return (static_cast<uint32_t>(entry.flags()) & kAceInheritOnly) != 0;
}

void KeepAccessEntries(pbrpc::AccessControlList* target,
                       const pbrpc::AccessControlList& old) {
  for (const AclEntry& entry : old.entries()) {
    if (IsAccessEntry(entry)) *target->add_entries() = entry;
  }
  if (old.has_posix_access_mask()) {
    target->set_posix_access_mask(old.posix_access_mask());
  }
}

void KeepDefaultEntries(pbrpc::AccessControlList* target,
                        const pbrpc::AccessControlList& old) {
  for (const AclEntry& entry : old.entries()) {
    if (IsDefaultEntry(entry)) *target->add_entries() = entry;
  }
  if (old.has_posix_default_mask()) {
    target->set_posix_default_mask(old.posix_default_mask());
  }
}

void AddAclEntry(pbrpc::AccessControlList* acl, const std::string& principal,
                 pbrpc::AccessControlList::AceType type, uint32_t flags,
                 uint32_t permissions) {
  AclEntry* entry = acl->add_entries();
  entry->set_principal(principal);
  entry->set_type(type);
  entry->set_flags(static_cast<int32_t>(flags));
  entry->set_permissions(static_cast<int32_t>(permissions));
}

void AclFromMode(uint32_t mode, pbrpc::AccessControlList* acl) {
  const bool is_directory = (mode & kFileTypeBits) == kDirectoryType;
  const uint32_t owner = MaskFromPosix(mode >> 6, is_directory);
  const uint32_t group = MaskFromPosix(mode >> 3, is_directory);
  const uint32_t other = MaskFromPosix(mode, is_directory);
  if ((owner | group | other) != owner) {
    AddAclEntry(acl, kOwnerPrincipal, pbrpc::AccessControlList::DENY, 0,
                (group | other) & ~owner);
  }
  AddAclEntry(acl, kOwnerPrincipal, pbrpc::AccessControlList::ALLOW, 0,
              owner | kOwnerAdminMask);
  AddAclEntry(acl, kGroupPrincipal, pbrpc::AccessControlList::ALLOW, kAceGroup,
              group);
  if ((group | other) != group) {
    AddAclEntry(acl, kGroupPrincipal, pbrpc::AccessControlList::DENY, kAceGroup,
                other & ~group);
  }
  AddAclEntry(acl, kEveryonePrincipal, pbrpc::AccessControlList::ALLOW,
              kAceGroup, other);
}

}  // namespace varnelo
