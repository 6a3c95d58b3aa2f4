// Copyright the libvarnelo authors.
//
// The canonical form of an NFSv4 ACL. An application may set
// "system.nfs4_acl" with entries in any order, allow and deny entries of
// one principal interleaved. The entries are evaluated in order, the first
// entry that mentions a permission bit deciding it, into allow and deny
// sets per class, and emitted in the order owner, named users, owning
// group, named groups, everyone (the order of the POSIX conversion), the
// inheritable part of a directory's ACL as separate entries with
// kDefaultAceFlags after the effective part. Principals that begin with
// "EVERYONE@" and continue ("EVERYONE@ANONYMOUS") pass through unchanged
// after the effective part.
//
//   pbrpc::AccessControlList canonical;
//   AclFromNfs4Acl(parsed, &canonical, is_directory);   // before storing
//   AclToNfs4Acl(stored, &shown, is_directory);         // before encoding
//
// Thread-safety: pure functions over the caller's lists.

#ifndef VARNELO_ACLS_NFS4_ACL_CANONICAL_H_
#define VARNELO_ACLS_NFS4_ACL_CANONICAL_H_

#include "metadata/GlobalTypes.pb.h"

namespace varnelo {

// Replaces the entries of `target` (its mask fields stay) with the
// canonical form of `source` and, where named entries exist, sets the
// mask fields to the or of the group class's allow sets. A file drops the
// inheritable part.
void AclFromNfs4Acl(const pbrpc::AccessControlList& source,
                    pbrpc::AccessControlList* target, bool is_directory);

// Replaces the entries of `target` with the canonical form of the stored
// `source`, whose POSIX masks limit named users, named groups and GROUP@;
// `target` receives the mask fields of `source` as they are.
void AclToNfs4Acl(const pbrpc::AccessControlList& source,
                  pbrpc::AccessControlList* target, bool is_directory);

}  // namespace varnelo

#endif  // VARNELO_ACLS_NFS4_ACL_CANONICAL_H_
