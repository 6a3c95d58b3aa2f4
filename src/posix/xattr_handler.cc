// Copyright the libvarnelo authors.

#include "posix/xattr_handler.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "acls/acl_model.h"
#include "acls/nfs4_acl_canonical.h"
#include "acls/nfs4_acl_xdr.h"
#include "acls/posix_acl_parser.h"
#include "acls/posix_acl_writer.h"
#include "base/exceptions.h"
#include "base/log.h"
#include "posix/fuse_options.h"
#include "rpc/access_key_repository.h"
#include "threads/operation_context.h"
#include "volume/client_implementation.h"
#include "volume/credentials_cache.h"
#include "volume/effective_volume_access.h"
#include "volume/inode_operations.h"

namespace varnelo {
namespace {

constexpr char kXattrClientPrefix[] = "varnelo.";
constexpr char kXattrUserClientPrefix[] = "user.varnelo.";
constexpr char kXattrSystemPrefix[] = "system.";
constexpr char kXattrAppleSecurityName[] = "com.apple.system.Security";
constexpr uint32_t kXattrFileTypeMask = 0xF000;
constexpr uint32_t kXattrDirectoryFileType = 0x4000;

bool XattrNameStartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// At most kLoggedValueLimit bytes of a value, and its length.
std::string LoggedXattrValue(const std::string& value) {
  if (value.size() <= XAttrHandler::kLoggedValueLimit) return value;
  return value.substr(0, XAttrHandler::kLoggedValueLimit) + "... (" +
         std::to_string(value.size()) + " bytes)";
}

}  // namespace

XAttrHandler::XAttrHandler(std::shared_ptr<ClientImplementation> client,
                           FuseOptions* options, EffectiveVolumeAccess* access,
                           CredentialsCache* credentials_cache)
    : client_(std::move(client)),
      options_(options),
      effective_volume_access_(access),
      credentials_cache_(credentials_cache) {
  VN_CHECK(options_ != nullptr) << "options_ != nullptr";
  VN_CHECK(effective_volume_access_ != nullptr) << "effective_volume_access_";
}

XAttrHandler::~XAttrHandler() = default;

std::string XAttrHandler::NormalizeName(const std::string& name) {
  return XattrNameStartsWith(name, kXattrUserClientPrefix) ? name.substr(5)
                                                           : name;
}

bool XAttrHandler::IsSystemName(const std::string& name) {
  return XattrNameStartsWith(name, kXattrSystemPrefix) ||
         name == kXattrAppleSecurityName;
}

bool XAttrHandler::IsClientPrefixed(const std::string& name) {
  return XattrNameStartsWith(name, kXattrClientPrefix) ||
         XattrNameStartsWith(name, kXattrUserClientPrefix);
}

int XAttrHandler::GetXAttrType(const std::string& name, XAttrType* type) const {
  if (name == kStatusPagePortXattrName) {
    *type = XAttrType::kStatusPagePort;
    return 0;
  }
  if (name == kAccessKeyXattrName) {
    *type = XAttrType::kAccessKey;
    return 0;
  }
  if (effective_volume_access_->inode_operations == nullptr) return -ENODATA;
  if (name == kNfs4AclXattrName) {
    *type = XAttrType::kNfs4Acl;
    return 0;
  }
  if (name == kPosixAclAccessXattrName || name == kPosixAclDefaultXattrName) {
    *type = XAttrType::kPosixAcl;
    return 0;
  }
  if (IsClientPrefixed(name)) {
    *type = XAttrType::kSystemAttribute;
    return 0;
  }
  if (IsSystemName(name) || !options_->user_xattr_) return -EOPNOTSUPP;
  *type = XAttrType::kUserAttribute;
  return 0;
}

std::string XAttrHandler::FileDescription() const {
  return effective_volume_access_->inode_operations->GetVolumeUuid() + ":" +
         std::to_string(effective_volume_access_->file_or_directory_id.value());
}

int XAttrHandler::GetXAttr(const std::string& raw_name, char* buffer,
                           size_t size) {
  const std::string name = NormalizeName(raw_name);
  XAttrType type;
  if (const int classified = GetXAttrType(name, &type); classified < 0)
    return classified;
  switch (type) {
    case XAttrType::kStatusPagePort: {
      VN_CHECK(client_ != nullptr) << "client_";
      const std::string port = std::to_string(client_->GetHttpPort());
      if (size == 0) return static_cast<int>(port.size());
      if (size < port.size()) return -ERANGE;
      std::memcpy(buffer, port.data(), port.size());
      return static_cast<int>(port.size());
    }
    case XAttrType::kAccessKey:
      return -EOPNOTSUPP;
    case XAttrType::kNfs4Acl: {
      pbrpc::AccessControlList stored;
      GetAcl(&stored, true);
      pbrpc::AccessControlList shown;
      AclToNfs4Acl(stored, &shown, IsDirectory());
      size_t length = 0;
      const std::unique_ptr<char[]> value = SerializeNfs4Acl(shown, &length);
      if (value == nullptr) return -ENODATA;
      if (size == 0) return static_cast<int>(length);
      if (size < length) return -ERANGE;
      std::memcpy(buffer, value.get(), length);
      return static_cast<int>(length);
    }
    case XAttrType::kPosixAcl: {
      pbrpc::AccessControlList stored;
      if (GetAcl(&stored, false) == 0) return -ENODATA;
      InodeOperations* inode_operations =
          effective_volume_access_->inode_operations.get();
      if (size == 0) {
        return PosixAclSize(stored, AclType(name),
                            inode_operations->GetCredentialsCache(),
                            inode_operations->GetTenant());
      }
      return ConvertToPosixAcl(
          stored, AclType(name), buffer, size, IsDirectory(),
          inode_operations->GetCredentialsCache(), FileDescription(),
          inode_operations->GetTenant());
    }
    case XAttrType::kSystemAttribute:
      return GetSystemAttribute(name, buffer, size);
    case XAttrType::kUserAttribute: {
      const EffectiveVolumeAccess& access = *effective_volume_access_;
      if (size == 0) {
        int32_t value_size = 0;
        if (!access.inode_operations->GetXAttrSize(
                static_cast<int64_t>(access.snapshot_version),
                access.file_or_directory_id, name, &value_size)) {
          return -ENODATA;
        }
        return value_size;
      }
      std::string value;
      if (!access.inode_operations->GetXAttr(
              static_cast<int64_t>(access.snapshot_version),
              access.file_or_directory_id, name, &value)) {
        return -ENODATA;
      }
      if (value.size() > size) return -ERANGE;
      std::memcpy(buffer, value.data(), value.size());
      return static_cast<int>(value.size());
    }
  }
  return -EOPNOTSUPP;
}

int XAttrHandler::GetSystemAttribute(const std::string& name, char* buffer,
                                     size_t size) {
  if (size == 0) return static_cast<int>(kSystemAttributeProbeSize);
  const EffectiveVolumeAccess& access = *effective_volume_access_;
  std::string value;
  if (!access.inode_operations->GetXAttr(
          static_cast<int64_t>(access.snapshot_version),
          access.file_or_directory_id, name, &value)) {
    return -ENODATA;
  }
  if (value.size() <= size) {
    std::memcpy(buffer, value.data(), value.size());
    return static_cast<int>(value.size());
  }
  if (value.size() <= kSystemAttributeProbeSize) return -ERANGE;
  // Larger than the size the probe announced: the caller could never read
  // it, so it learns why instead.
  VN_LOG(kLogError) << "Cannot return system attribute " << name << " for file "
                    << FileDescription()
                    << " as its value is too big: " << LoggedXattrValue(value);
  const std::string text = "Value is larger (" + std::to_string(value.size()) +
                           ") than provided buffer (" + std::to_string(size) +
                           "). " + "Please see log.";
  if (text.size() > size) return -ERANGE;
  std::memcpy(buffer, text.data(), text.size());
  return static_cast<int>(text.size());
}

int XAttrHandler::SetXAttrs(std::vector<XAttrSetItem> items) {
  size_t index = 0;
  while (index < items.size()) {
    XAttrSetItem& item = items[index];
    item.name = NormalizeName(item.name);
    XAttrType type;
    if (const int classified = GetXAttrType(item.name, &type); classified < 0) {
      return classified;
    }
    int result = 0;
    switch (type) {
      case XAttrType::kStatusPagePort:
        return -EOPNOTSUPP;
      case XAttrType::kAccessKey:
        result = SetAccessKey(item.value, item.value_length);
        break;
      case XAttrType::kNfs4Acl: {
        pbrpc::AccessControlList parsed;
        if (item.value_length > static_cast<size_t>(INT32_MAX) ||
            !ParseNfs4Acl(item.value, static_cast<int32_t>(item.value_length),
                          &parsed)) {
          return -EINVAL;
        }
        pbrpc::AccessControlList canonical;
        AclFromNfs4Acl(parsed, &canonical, IsDirectory());
        SetAcl(canonical);
        break;
      }
      case XAttrType::kPosixAcl:
        result = SetPosixAcl(item);
        break;
      case XAttrType::kSystemAttribute:
      case XAttrType::kUserAttribute:
        ++index;  // stored with the others at the end
        continue;
    }
    if (result != 0) return result;
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(index));
  }
  if (items.empty()) return 0;
  const EffectiveVolumeAccess& access = *effective_volume_access_;
  access.inode_operations->SetXAttrs(
      static_cast<int64_t>(access.snapshot_version),
      access.file_or_directory_id, items);
  return 0;
}

int XAttrHandler::SetPosixAcl(const XAttrSetItem& item) {
  CredentialsCache* cache =
      effective_volume_access_->inode_operations->GetCredentialsCache();
  if (cache == nullptr) return -EINVAL;
  pbrpc::AccessControlList current;
  GetAcl(&current, true);
  pbrpc::AccessControlList replaced;
  if (AclType(item.name) == kPosixDefaultAcl) {
    const int parsed = ParsePosixDefaultAcl(
        &replaced, item.value, item.value_length, IsDirectory(), cache);
    if (parsed < 0) return parsed;
    KeepAccessEntries(&replaced, current);
  } else {
    const int parsed = ParsePosixAccessAcl(
        &replaced, item.value, item.value_length, IsDirectory(), cache);
    if (parsed < 0) return parsed;
    KeepDefaultEntries(&replaced, current);
  }
  SetAcl(replaced);
  return 0;
}

int XAttrHandler::RemoveXAttr(const std::string& raw_name) {
  const std::string name = NormalizeName(raw_name);
  XAttrType type;
  if (const int classified = GetXAttrType(name, &type); classified < 0)
    return classified;
  const EffectiveVolumeAccess& access = *effective_volume_access_;
  switch (type) {
    case XAttrType::kStatusPagePort:
    case XAttrType::kAccessKey:
    case XAttrType::kNfs4Acl:
      return -EOPNOTSUPP;
    case XAttrType::kPosixAcl: {
      pbrpc::AccessControlList stored;
      if (GetAcl(&stored, false) == 0) return 0;
      pbrpc::AccessControlList kept;
      if (AclType(name) == kPosixDefaultAcl) {
        KeepAccessEntries(&kept, stored);
      } else {
        KeepDefaultEntries(&kept, stored);
      }
      SetAcl(kept);
      return 0;
    }
    case XAttrType::kSystemAttribute:
    case XAttrType::kUserAttribute:
      access.inode_operations->RemoveXAttr(
          static_cast<int64_t>(access.snapshot_version),
          access.file_or_directory_id, name);
      return 0;
  }
  return -EOPNOTSUPP;
}

int XAttrHandler::ListXAttr(char* buffer, size_t size) {
  const EffectiveVolumeAccess& access = *effective_volume_access_;
  VN_CHECK(access.inode_operations != nullptr)
      << "effective_volume_access_->inode_operations";
  pbrpc::XAttrs stored;
  access.inode_operations->ListXattrs(
      static_cast<int64_t>(access.snapshot_version),
      access.file_or_directory_id, &stored);
  size_t total = 0;
  for (const pbrpc::XAttr& attribute : stored.xattrs()) {
    const std::string& name = attribute.name();
    if (!IsClientPrefixed(name) &&
        (IsSystemName(name) || !options_->user_xattr_))
      continue;
    const size_t at = total;
    total += name.size() + 1;
    if (size == 0) continue;
    if (size < total)
      return -ERANGE;  // also for sizes beyond 2^31: never past the buffer
    std::memcpy(buffer + at, name.c_str(), name.size() + 1);
  }
  return static_cast<int>(total);
}

int XAttrHandler::GetAcl(pbrpc::AccessControlList* acl, bool from_mode) {
  const EffectiveVolumeAccess& access = *effective_volume_access_;
  VN_CHECK(access.inode_operations != nullptr)
      << "effective_volume_access_->inode_operations";
  const int64_t snapshot = static_cast<int64_t>(access.snapshot_version);
  access.inode_operations->GetAcl(snapshot, access.file_or_directory_id, acl);
  pbrpc::Stat stat;
  try {
    access.inode_operations->GetAttr(snapshot, access.file_or_directory_id,
                                     &stat, nullptr, nullptr, nullptr);
  } catch (const PosixErrorException& e) {
    if (e.posix_errno() != EACCES)
      throw;  // without the right to stat: no mode known
  }
  if (acl->entries_size() == 0 && from_mode && stat.posix_attrs().has_mode()) {
    AclFromMode(static_cast<uint32_t>(stat.posix_attrs().mode()), acl);
  }
  return acl->entries_size();
}

void XAttrHandler::SetAcl(const pbrpc::AccessControlList& acl) {
  const EffectiveVolumeAccess& access = *effective_volume_access_;
  VN_CHECK(access.inode_operations != nullptr)
      << "effective_volume_access_->inode_operations";
  access.inode_operations->SetAcl(static_cast<int64_t>(access.snapshot_version),
                                  access.file_or_directory_id, acl);
}

int XAttrHandler::AclType(const std::string& name) {
  if (name == kPosixAclDefaultXattrName) return kPosixDefaultAcl;
  VN_CHECK(name == kPosixAclAccessXattrName)
      << "attribute_name == POSIX_ACL_XATTR_ACCESS";
  return kPosixAccessAcl;
}

int XAttrHandler::GetPosixMode() {
  const EffectiveVolumeAccess& access = *effective_volume_access_;
  pbrpc::Stat stat;
  access.inode_operations->GetAttr(
      static_cast<int64_t>(access.snapshot_version),
      access.file_or_directory_id, &stat, nullptr, nullptr, nullptr);
  VN_THROW_UNLESS(stat.has_posix_attrs() && stat.posix_attrs().has_mode(),
                  "the service sent no mode for " << FileDescription());
  return stat.posix_attrs().mode();
}

bool XAttrHandler::IsDirectory() {
  return (static_cast<uint32_t>(GetPosixMode()) & kXattrFileTypeMask) ==
         kXattrDirectoryFileType;
}

int XAttrHandler::SetAccessKey(const char* value, size_t size) {
  VN_CHECK(credentials_cache_ != nullptr) << "credentials_cache_";
  const OperationContext* context = OperationContext::Current();
  VN_CHECK(context != nullptr) << "an operation context";
  const std::string user = credentials_cache_->UidToUsername(context->uid());
  const std::string text(value == nullptr ? "" : std::string(value, size));
  RegisterAccessKeyFromXattr(kAccessKeyXattrName, text,
                             options_->default_permissions_);
  if (!options_->default_permissions_) return 0;
  // The kernel checks permissions against the caller: a key of another
  // user would let the caller act as that user. It leaves again on every
  // failure, also when the registry cannot be asked.
  std::string key_user;
  try {
    VN_CHECK(client_ != nullptr) << "client_";
    key_user = client_->whoAmI().username();
  } catch (...) {
    DeregisterAccessKeyForUserFromXattr(context->uid(), text);
    throw;
  }
  if (key_user != user) {
    DeregisterAccessKeyForUserFromXattr(context->uid(), text);
    VN_LOG(kLogError) << "Can't register access key since default_permissions "
                      << "are enabled. User " << user
                      << " cannot impersonate user " << key_user;
    throw PosixErrorException(EINVAL, "");
  }
  return 0;
}

}  // namespace varnelo
