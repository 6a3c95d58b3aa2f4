// Copyright the libvarnelo authors.
//
// The extended attributes and ACLs of one resolved file, for both
// adapters. The handler owns the vocabulary of attribute names and decides
// per name whether the client answers it, converts it to or from the
// file's ACL, passes it to the metadata service through the volume's
// inode operations, or refuses it:
//
//   "varnelo.statuspage_port"    the client's status page port (read-only)
//   "varnelo.access_key"         registers an access key (write-only)
//   "system.nfs4_acl"            the ACL in the NFSv4 encoding
//   "system.posix_acl_access",
//   "system.posix_acl_default"   one POSIX part of the ACL
//   other "varnelo." names       the service's (or client's) attributes
//   other "system." names        refused
//   any other name               user attributes, unless "-o nouser_xattr"
//
// A name beginning "user.varnelo." is the same attribute as "varnelo."
// with the rest. On a file without inode operations (the multi-volume
// root) every name but the first two answers -ENODATA.
//
//   EffectiveVolumeAccess access = ...;
//   XAttrHandler handler(client, options, &access, nullptr);
//   int size = handler.GetXAttr("system.posix_acl_access", nullptr, 0);
//
// Results are lengths or 0 on success and negated errno values for what
// the Parts answer that way; errors of the inode operations and the user
// mapping pass as exceptions to the adapter's mapping.
//
// Ownership: made on the stack per request; keeps the client alive; the
// access, options and credentials cache belong to the calling operation.
//
// Thread-safety: one request on one thread.

#ifndef VARNELO_POSIX_XATTR_HANDLER_H_
#define VARNELO_POSIX_XATTR_HANDLER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "metadata/GlobalTypes.pb.h"
#include "volume/lowlevel_metadata_cache_entry.h"

namespace varnelo {

class ClientImplementation;
class CredentialsCache;
class FuseOptions;
struct EffectiveVolumeAccess;

enum class XAttrType {
  kStatusPagePort = 0,
  kAccessKey = 1,
  kNfs4Acl = 2,
  kPosixAcl = 3,
  kSystemAttribute = 4,
  kUserAttribute = 5,
};

inline constexpr char kStatusPagePortXattrName[] = "varnelo.statuspage_port";
inline constexpr char kAccessKeyXattrName[] = "varnelo.access_key";

class XAttrHandler {
 public:
  // What a size query of a system attribute answers without asking.
  static constexpr size_t kSystemAttributeProbeSize = 65536;
  // The most of a value that a log line shows.
  static constexpr size_t kLoggedValueLimit = 256;

  // `client` and `options` must not be null (internal check);
  // `credentials_cache` is needed by setxattr of the access key only.
  XAttrHandler(std::shared_ptr<ClientImplementation> client,
               FuseOptions* options, EffectiveVolumeAccess* access,
               CredentialsCache* credentials_cache = nullptr);
  ~XAttrHandler();

  XAttrHandler(const XAttrHandler&) = delete;
  XAttrHandler& operator=(const XAttrHandler&) = delete;

  // With size 0 the size of the value, else the bytes written.
  int GetXAttr(const std::string& name, char* buffer, size_t size);
  // In list order; the first failure ends the call (items applied before
  // it stay). The ACL and access-key items are applied one by one, the
  // rest in one request at the end, with their flags.
  int SetXAttrs(std::vector<XAttrSetItem> items);
  int RemoveXAttr(const std::string& name);
  // The names NUL-terminated; with size 0 the bytes needed; -ERANGE for a
  // smaller buffer. Needs inode operations.
  int ListXAttr(char* buffer, size_t size);

  // The stored ACL, or with `from_mode` the entries of the mode bits for
  // a file without one; the number of entries.
  int GetAcl(pbrpc::AccessControlList* acl, bool from_mode);
  void SetAcl(const pbrpc::AccessControlList& acl);

  // kPosixDefaultAcl for "system.posix_acl_default", kPosixAccessAcl for
  // "system.posix_acl_access".
  static int AclType(const std::string& name);
  bool IsDirectory();
  int GetPosixMode();
  // Registers the access key; with default permissions it must belong to
  // the caller, else it is removed again (PosixErrorException EINVAL).
  int SetAccessKey(const char* value, size_t size);
  // 0 with the name's type, or -ENODATA / -EOPNOTSUPP.
  int GetXAttrType(const std::string& name, XAttrType* type) const;

  // "user.varnelo.x" becomes "varnelo.x"; every other name stays.
  static std::string NormalizeName(const std::string& name);
  // Names that begin with "system." and "com.apple.system.Security".
  static bool IsSystemName(const std::string& name);
  static bool IsClientPrefixed(const std::string& name);

 private:
  int GetSystemAttribute(const std::string& name, char* buffer, size_t size);
  int SetPosixAcl(const XAttrSetItem& item);
  // "<volume uuid>:<file id>".
  std::string FileDescription() const;

  const std::shared_ptr<ClientImplementation> client_;
  FuseOptions* const options_;
  EffectiveVolumeAccess* const effective_volume_access_;
  CredentialsCache* const credentials_cache_;
};

}  // namespace varnelo

#endif  // VARNELO_POSIX_XATTR_HANDLER_H_
