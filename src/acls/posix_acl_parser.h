// Copyright the libvarnelo authors.
//
// Reads a POSIX ACL attribute value (the kernel's "system.posix_acl_access"
// and "system.posix_acl_default" byte format, acl_model.h) into the entries
// of the ACL model. The value comes from the application, so every length
// is checked against the bytes given; named ids become names through the
// user mapping.
//
//   pbrpc::AccessControlList parsed;
//   int result = ParsePosixAccessAcl(&parsed, value, size, is_directory,
//   cache); if (result < 0) return result;   // -EINVAL or -EOPNOTSUPP
//
// The entries come out in the order owner, named users, owning group,
// named groups, everyone (deny entries where a later class holds rights
// that an earlier one lacks); named entries keep their full permissions,
// while the POSIX mask lands in posix_access_mask or posix_default_mask.
//
// Thread-safety: works on the caller's list; the user mapping locks itself.

#ifndef VARNELO_ACLS_POSIX_ACL_PARSER_H_
#define VARNELO_ACLS_POSIX_ACL_PARSER_H_

#include <cstddef>

#include "metadata/GlobalTypes.pb.h"

namespace varnelo {

class CredentialsCache;

// Appends to `acl` (passed empty) the entries of the value of `kind`
// (kPosixAccessAcl or kPosixDefaultAcl). 0, or -EINVAL (fewer than 4
// bytes, a length not 4 plus a multiple of 8, a named id 0xFFFFFFFF or one
// that maps to "-1", a missing owner, owning-group or other entry) or
// -EOPNOTSUPP (a version other than 2). A value of exactly 4 bytes yields
// no entries. The list may hold a mask value after a failure; the caller
// discards it. Failures of the user mapping propagate as exceptions.
int ParsePosixAcl(pbrpc::AccessControlList* acl, int kind, const char* value,
                  size_t size, bool is_directory,
                  CredentialsCache* user_mapping);
int ParsePosixAccessAcl(pbrpc::AccessControlList* acl, const char* value,
                        size_t size, bool is_directory,
                        CredentialsCache* user_mapping);
int ParsePosixDefaultAcl(pbrpc::AccessControlList* acl, const char* value,
                         size_t size, bool is_directory,
                         CredentialsCache* user_mapping);

}  // namespace varnelo

#endif  // VARNELO_ACLS_POSIX_ACL_PARSER_H_
