// Copyright the libvarnelo authors.
//
// The ACL model that every ACL conversion shares. A file's ACL is one
// pbrpc::AccessControlList: ordered NFSv4-style entries (principal, allow
// or deny, inheritance flags, access-mask bits) and two optional POSIX
// mask values. Applications see it through three extended attributes:
// "system.posix_acl_access" and "system.posix_acl_default" (the kernel's
// POSIX ACL byte format, posix_acl_parser.h and posix_acl_writer.h) and
// "system.nfs4_acl" (XDR, nfs4_acl_xdr.h and nfs4_acl_canonical.h).
//
// Invariants of the model:
// - every principal holds kAnyoneMask; a deny mask never carries it;
// - the owner also holds kOwnerAdminMask;
// - an access entry has none of FILE_INHERIT, DIR_INHERIT, INHERIT_ONLY;
//   a default entry has INHERIT_ONLY; an entry with an inheritance bit but
//   without INHERIT_ONLY counts for the file itself and its descendants;
// - the POSIX ACL kinds are numbered by the flags of their entries: 0 the
//   access ACL, kDefaultAceFlags (11) the default ACL.
//
//   pbrpc::AccessControlList acl;
//   AclFromMode(0100644, &acl);   // OWNER@, GROUP@, EVERYONE@ allow entries
//
// Thread-safety: pure functions over lists that the caller owns.

#ifndef VARNELO_ACLS_ACL_MODEL_H_
#define VARNELO_ACLS_ACL_MODEL_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "metadata/GlobalTypes.pb.h"

namespace varnelo {

using AclEntry = pbrpc::AccessControlList::AccessControlEntry;

inline constexpr char kNfs4AclXattrName[] = "system.nfs4_acl";
inline constexpr char kPosixAclAccessXattrName[] = "system.posix_acl_access";
inline constexpr char kPosixAclDefaultXattrName[] = "system.posix_acl_default";

inline constexpr char kOwnerPrincipal[] = "OWNER@";
inline constexpr char kGroupPrincipal[] = "GROUP@";
inline constexpr char kEveryonePrincipal[] = "EVERYONE@";
inline constexpr char kAnonymousPrincipal[] = "EVERYONE@ANONYMOUS";

// Access-mask groups.
inline constexpr uint32_t kAnyoneMask =
    0x120080;  // READ_ATTRIBUTES | READ_ACL | SYNCHRONIZE_FILE
inline constexpr uint32_t kOwnerAdminMask =
    0x0C0100;  // WRITE_ATTRIBUTES | WRITE_ACL | CHOWN
inline constexpr uint32_t kOwnerAlwaysMask = kAnyoneMask | kOwnerAdminMask;

// Entry flags.
inline constexpr uint32_t kAceFileInherit =
    pbrpc::AccessControlList::FILE_INHERIT;
inline constexpr uint32_t kAceDirInherit =
    pbrpc::AccessControlList::DIR_INHERIT;
inline constexpr uint32_t kAceNoPropagateInherit =
    pbrpc::AccessControlList::NO_PROPAGATE_INHERIT;
inline constexpr uint32_t kAceInheritOnly =
    pbrpc::AccessControlList::INHERIT_ONLY;
inline constexpr uint32_t kAceGroup = pbrpc::AccessControlList::GROUP;
inline constexpr uint32_t kAceInheritanceBits =
    kAceFileInherit | kAceDirInherit | kAceInheritOnly;
inline constexpr uint32_t kDefaultAceFlags = kAceInheritanceBits;  // 11

// The two POSIX ACL kinds.
inline constexpr int kPosixAccessAcl = 0;
inline constexpr int kPosixDefaultAcl = static_cast<int>(kDefaultAceFlags);

// The kernel's POSIX ACL attribute value: a little-endian u32 version 2,
// then entries of u16 tag, u16 permissions (read 4, write 2, execute 1)
// and u32 id; only named users and groups carry an id.
inline constexpr uint32_t kPosixAclVersion = 2;
inline constexpr size_t kPosixAclHeaderSize = 4;
inline constexpr size_t kPosixAclEntrySize = 8;
inline constexpr uint32_t kPosixAclUndefinedId = 0xFFFFFFFF;
inline constexpr uint16_t kPosixAclUserObj = 1;
inline constexpr uint16_t kPosixAclUser = 2;
inline constexpr uint16_t kPosixAclGroupObj = 4;
inline constexpr uint16_t kPosixAclGroup = 8;
inline constexpr uint16_t kPosixAclMask = 16;
inline constexpr uint16_t kPosixAclOther = 32;

inline constexpr uint16_t kPosixRead = 4;
inline constexpr uint16_t kPosixWrite = 2;
inline constexpr uint16_t kPosixExecute = 1;
inline constexpr uint16_t kPosixPermissionBits = 7;

// True exactly for the three ACL attribute names.
bool IsAclXattrName(const std::string& name);

// The access mask of POSIX permissions (only the three low bits count):
// kAnyoneMask, plus READ | READ_NAMED_ATTRS for read, WRITE | APPEND |
// WRITE_NAMED_ATTRS (and DELETE_CHILD for a directory) for write, EXECUTE
// for execute.
uint32_t MaskFromPosix(uint32_t permissions, bool is_directory);
// The same without kAnyoneMask, for deny entries.
uint32_t DenyMaskFromPosix(uint32_t permissions, bool is_directory);
// The POSIX permissions that an access mask grants in full.
uint16_t PosixFromMask(uint32_t mask, bool is_directory);

bool IsAccessEntry(const AclEntry& entry);
bool IsDefaultEntry(const AclEntry& entry);

// Appends copies of the access entries of `old` and its posix_access_mask.
void KeepAccessEntries(pbrpc::AccessControlList* target,
                       const pbrpc::AccessControlList& old);
// Appends copies of the INHERIT_ONLY entries of `old` and its
// posix_default_mask.
void KeepDefaultEntries(pbrpc::AccessControlList* target,
                        const pbrpc::AccessControlList& old);

// Appends the entries that stand for the permission bits of a stat mode;
// a directory (type bits 0x4000) adds DELETE_CHILD to write.
void AclFromMode(uint32_t mode, pbrpc::AccessControlList* acl);

// Appends one entry.
void AddAclEntry(pbrpc::AccessControlList* acl, const std::string& principal,
                 pbrpc::AccessControlList::AceType type, uint32_t flags,
                 uint32_t permissions);

}  // namespace varnelo

#endif  // VARNELO_ACLS_ACL_MODEL_H_
