// Copyright the libvarnelo authors.
//
// Renders a stored ACL as a POSIX ACL attribute value (the kernel's byte
// format, acl_model.h) for "system.posix_acl_access" (kind 0) or
// "system.posix_acl_default" (kind 11). Only allow entries have a POSIX
// counterpart; deny entries are passed over. Principals become ids
// through the user mapping.
//
//   int length = PosixAclSize(acl, kPosixAccessAcl, cache, tenant);
//   std::vector<char> value(length);
//   length = ConvertToPosixAcl(acl, kPosixAccessAcl, value.data(),
//   value.size(),
//                              is_directory, cache, "volume:17", tenant);
//
// The value always holds the owner, owning-group and other entries (an
// absent one with no permissions), then a mask entry whenever named
// entries exist or the stored ACL has a mask for the kind, so that the
// kernel and the POSIX tools accept it; the length returned is exactly
// what is written, and nothing is written past it or past `out_size`.
//
// Thread-safety: works on the caller's list; the user mapping locks itself.

#ifndef VARNELO_ACLS_POSIX_ACL_WRITER_H_
#define VARNELO_ACLS_POSIX_ACL_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "acls/acl_model.h"
#include "metadata/GlobalTypes.pb.h"

namespace varnelo {

class CredentialsCache;

// The length of the value of `kind` of `acl`, written into `out` when
// `out_size` is not 0; or -EINVAL (an entry neither allow nor deny, an
// inheritable entry with NO_PROPAGATE_INHERIT in a default ACL, a named
// principal without a valid id), -ENODATA (nothing counts for the kind,
// or an access ACL of only the three base entries) or -ERANGE (`out_size`
// too small; `out` untouched). `description` names the file in log lines;
// `domain` is the principal domain of the file's volume.
int ConvertToPosixAcl(const pbrpc::AccessControlList& acl, int kind, char* out,
                      size_t out_size, bool is_directory,
                      CredentialsCache* user_mapping,
                      const std::string& description,
                      const std::string& domain);
// ConvertToPosixAcl without a buffer.
int PosixAclSize(const pbrpc::AccessControlList& acl, int kind,
                 CredentialsCache* user_mapping, const std::string& domain);

// A copy of `acl` in which each of OWNER@, GROUP@ and EVERYONE@ without an
// inheritable entry gets one (its last access entry with kDefaultAceFlags)
// when any entry of the list is inheritable. Without an access entry to
// copy, the added entry holds only the flags, which the conversion refuses.
pbrpc::AccessControlList CompleteDefaultAcl(
    const pbrpc::AccessControlList& acl);

// The uid of a named-user entry: a principal "name@<domain>" is looked up
// as "name", any other principal whole.
uint32_t PrincipalToUid(const AclEntry& entry, CredentialsCache* user_mapping,
                        const std::string& domain);

}  // namespace varnelo

#endif  // VARNELO_ACLS_POSIX_ACL_WRITER_H_
