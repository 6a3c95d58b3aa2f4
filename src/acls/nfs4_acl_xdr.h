// Copyright the libvarnelo authors.
//
// The "system.nfs4_acl" attribute value in XDR: big-endian u32 words, the
// number of entries, then per entry its type (0 allow, 1 deny), flags,
// access mask, principal length L and the L principal bytes filled with
// zero bytes up to a multiple of 4. In the model allow is 1 and deny 2.
//
//   pbrpc::AccessControlList parsed;
//   if (!ParseNfs4Acl(value, size, &parsed)) return -EINVAL;
//   std::unique_ptr<char[]> out = SerializeNfs4Acl(canonical, &length);
//
// The value comes from the application: every length is computed in 64
// bits and checked against the bytes that remain before anything is read,
// and no allocation follows the announced count.
//
// Thread-safety: plain functions over the caller's data.

#ifndef VARNELO_ACLS_NFS4_ACL_XDR_H_
#define VARNELO_ACLS_NFS4_ACL_XDR_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "metadata/GlobalTypes.pb.h"

namespace varnelo {

// Appends one entry per encoded entry to `acl` (passed empty). False for
// a malformed value: no list, fewer than 4 bytes, an entry that does not
// fit (each needs at least 17 remaining bytes, also the last one), a type
// other than 0 and 1, fewer entries than announced. A principal ends at
// its first zero byte; bytes after the announced entries are ignored.
bool ParseNfs4Acl(const char* value, int32_t size,
                  pbrpc::AccessControlList* acl);

// The length of the value of `acl`, every entry counted (also one with an
// empty principal); with no list, 0 and false.
bool Nfs4AclSize(const pbrpc::AccessControlList* acl, size_t* length);

// The value of `acl` without its entries of empty principal (also those
// whose principal starts with a zero byte, which encode to none), and its
// length; null when the bytes written disagree with the length computed.
// Every value written parses with ParseNfs4Acl.
std::unique_ptr<char[]> SerializeNfs4Acl(const pbrpc::AccessControlList& acl,
                                         size_t* length);

}  // namespace varnelo

#endif  // VARNELO_ACLS_NFS4_ACL_XDR_H_
