// Copyright the libvarnelo authors.
//
// Directory handles and extended attributes of HighlevelAdapter.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "posix/adapter_error_mapping.h"
#include "posix/directory_handle.h"
#include "posix/fuse_options.h"
#include "posix/highlevel_adapter.h"
#include "posix/posix_helper.h"
#include "posix/xattr_handler.h"
#include "volume/client_implementation.h"
#include "volume/inode_operations.h"

namespace varnelo {
namespace {

constexpr int64_t kMultiVolumeListValidityMs = 10000;
constexpr int32_t kDirectoryModeAllAccess = 040777;

// A directory handle that keeps the inode operations it reads through
// alive for as long as it is open, and knows whether it lists a volume's
// root (whose ".." no service lists).
class AdapterDirectoryHandle : public DirectoryHandle {
 public:
  AdapterDirectoryHandle(std::shared_ptr<InodeOperations> inode_operations,
                         std::unique_ptr<DirectoryHandle> inner,
                         bool is_volume_root)
      : DirectoryHandle(inner->directory_id()),
        inode_operations_(std::move(inode_operations)),
        inner_(std::move(inner)),
        is_volume_root_(is_volume_root) {}

  void FillBuffer(const ConvertStatFunction& convert_stat, int64_t offset,
                  const FillHelperFunction& fill_helper, bool add_dot_dot,
                  bool* readdir_completed) override {
    inner_->FillBuffer(convert_stat, offset, fill_helper, add_dot_dot,
                       readdir_completed);
  }

  bool is_volume_root() const { return is_volume_root_; }

 private:
  // Declared first: the inner handle, which points at them, goes first.
  const std::shared_ptr<InodeOperations> inode_operations_;
  const std::unique_ptr<DirectoryHandle> inner_;
  const bool is_volume_root_;
};

void SetMultiVolumeRootEntry(pbrpc::DirectoryEntry* entry) {
  entry->set_name(".");
  pbrpc::Stat* stat = entry->mutable_stbuf();
  stat->set_file_id(kRootDirectoryId);
  pbrpc::PosixAttributes* posix = stat->mutable_posix_attrs();
  posix->set_mode(kDirectoryModeAllAccess);
  posix->set_nlinks(1);
  posix->set_owner("varnelo");
  posix->set_group("nobody");
  const int64_t now = ::time(nullptr);
  posix->set_ctime_s(now);
  posix->set_mtime_s(now);
}

void SetVolumeEntry(const std::string& name, pbrpc::DirectoryEntry* entry) {
  entry->set_name(name);
  pbrpc::Stat* stat = entry->mutable_stbuf();
  stat->set_file_id(kRootDirectoryId);
  pbrpc::PosixAttributes* posix = stat->mutable_posix_attrs();
  posix->set_mode(kDirectoryModeAllAccess);
  posix->set_nlinks(1);
  posix->set_owner("nobody");
  posix->set_group("nobody");
}

}  // namespace

void HighlevelAdapter::ThrowIfXattrsDisabled() const {
  if (options_->disable_xattrs) {
    throw PosixErrorException(ENOSYS, "Extended attributes are disabled");
  }
}

int HighlevelAdapter::opendir(const char* path, DirectoryHandle** handle) {
  return RunWatched(kOperationOpendir, "opendir", [&] {
    const std::string normalized = PrefixAndNormalizePath(path);
    if (handle == nullptr) throw PosixErrorException(EFAULT, "No handle out");
    EffectiveVolumeAccess access = ResolvePath(normalized, true);
    std::unique_ptr<DirectoryHandle> inner;
    if (access.inode_operations == nullptr) {
      inner = std::make_unique<FullDirectoryHandle>(
          access.file_or_directory_id,
          [this](file_id_t, std::vector<pbrpc::DirectoryEntry>* entries,
                 int64_t* validity_ms, std::map<std::string, std::string>*) {
            entries->clear();
            SetMultiVolumeRootEntry(&entries->emplace_back());
            ResetToParentEntry(&entries->emplace_back());
            const std::string tenant =
                client_->HasTenantDomain() ? client_->GetTenantDomain() : "";
            for (const dir::VolumeNameMapping& volume :
                 client_->GetVolumeList(tenant)) {
              if (volume.deleted()) continue;
              SetVolumeEntry(volume.name(), &entries->emplace_back());
            }
            *validity_ms = kMultiVolumeListValidityMs;
          });
    } else {
      if (!options_->default_permissions_) {
        access.inode_operations->Access(
            static_cast<int64_t>(access.snapshot_version),
            access.file_or_directory_id, R_OK);
      }
      inner = std::make_unique<IncrementalDirectoryHandle>(
          access.inode_operations->GetVolumeUuid(),
          access.file_or_directory_id,
          static_cast<int64_t>(access.snapshot_version),
          access.inode_operations.get(), !options_->ReaddirIncludesAcls());
    }
    const bool is_volume_root =
        access.inode_operations != nullptr &&
        access.file_or_directory_id.value() == kRootDirectoryId;
    *handle = new AdapterDirectoryHandle(std::move(access.inode_operations),
                                         std::move(inner), is_volume_root);
    return 0;
  });
}

int HighlevelAdapter::readdir(const char*, uint64_t offset,
                              const DirectoryFillFunction& fill,
                              DirectoryHandle* handle) {
  return RunWatched(kOperationReaddir, "readdir", [&] {
    ThrowUnlessStarted();
    if (handle == nullptr) {
      throw PosixErrorException(EBADF, "readdir of a directory not opened");
    }
    if (!fill) throw PosixErrorException(EFAULT, "No filler");
    auto* directory = static_cast<AdapterDirectoryHandle*>(handle);
    const ConvertStatFunction convert =
        [this](const std::string&, const pbrpc::Stat& stat, struct stat* out) {
          ConvertVarneloStatToUnix(&credentials_cache_, stat, out);
        };
    const FillHelperFunction helper =
        [&fill](const std::string& name, const std::string* mapped,
                const struct stat& record, int64_t snapshot_version,
                int64_t position, int64_t validity, int64_t) {
          struct stat attributes = record;
          return fill(name.c_str(), mapped != nullptr ? mapped->c_str() : nullptr,
                      &attributes, static_cast<long>(snapshot_version),
                      static_cast<unsigned long>(position),
                      static_cast<unsigned long>(validity));
        };
    if (offset > static_cast<uint64_t>(INT64_MAX)) {
      throw PosixErrorException(EINVAL, "Directory position out of range");
    }
    bool completed = false;
    directory->FillBuffer(convert, static_cast<int64_t>(offset), helper,
                          directory->is_volume_root(), &completed);
    return 0;
  });
}

void HighlevelAdapter::releasedir(DirectoryHandle** handle) {
  if (handle == nullptr) return;
  delete *handle;
  *handle = nullptr;
}

int HighlevelAdapter::getxattr(const char* path, const char* name, char* value,
                               size_t size) {
  return RunWatched(kOperationGetxattr, "getxattr", [&] {
    ThrowIfXattrsDisabled();
    const std::string normalized = PrefixAndNormalizePath(path);
    if (name == nullptr) throw PosixErrorException(EFAULT, "No attribute name");
    EffectiveVolumeAccess access = ResolvePath(normalized, true);
    XAttrHandler handler(client_, options_, &access, &credentials_cache_);
    const std::string attribute = XAttrHandler::NormalizeName(name);
    XAttrType type;
    if (const int classified = handler.GetXAttrType(attribute, &type);
        classified < 0) {
      return classified;
    }
    if (type != XAttrType::kSystemAttribute || size == 0) {
      return handler.GetXAttr(name, value, size);
    }
    // A value that does not fit is ERANGE: nothing but the value ever goes
    // into the application's buffer.
    std::string text;
    if (!access.inode_operations->GetXAttr(
            static_cast<int64_t>(access.snapshot_version),
            access.file_or_directory_id, attribute, &text)) {
      return -ENODATA;
    }
    if (text.size() > size) return -ERANGE;
    std::memcpy(value, text.data(), text.size());
    return static_cast<int>(text.size());
  });
}

int HighlevelAdapter::listxattr(const char* path, char* list, size_t size) {
  return RunWatched(kOperationListxattr, "listxattr", [&] {
    ThrowIfXattrsDisabled();
    EffectiveVolumeAccess access =
        ResolvePath(PrefixAndNormalizePath(path), true);
    if (access.inode_operations == nullptr) return 0;
    XAttrHandler handler(client_, options_, &access, &credentials_cache_);
    return handler.ListXAttr(list, size);
  });
}

int HighlevelAdapter::removexattr(const char* path, const char* name) {
  return RunWatched(kOperationRemovexattr, "removexattr", [&] {
    ThrowIfXattrsDisabled();
    const std::string normalized = PrefixAndNormalizePath(path);
    if (name == nullptr) throw PosixErrorException(EFAULT, "No attribute name");
    EffectiveVolumeAccess access = ResolvePath(normalized, true);
    XAttrHandler handler(client_, options_, &access, &credentials_cache_);
    return handler.RemoveXAttr(name);
  });
}

int HighlevelAdapter::setxattr(const char* path,
                               const std::vector<XAttrSetItem>& settings) {
  return RunWatched(kOperationSetxattr, "setxattr", [&] {
    ThrowIfXattrsDisabled();
    EffectiveVolumeAccess access =
        ResolvePath(PrefixAndNormalizePath(path), true);
    XAttrHandler handler(client_, options_, &access, &credentials_cache_);
    return handler.SetXAttrs(settings);
  });
}

}  // namespace varnelo
