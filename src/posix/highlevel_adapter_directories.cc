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
#include "file/file_size_records.h"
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
            PopulateMultiVolumeList(entries, validity_ms);
          });
    } else {
      if (!options_->default_permissions_) {
        access.inode_operations->Access(
            static_cast<int64_t>(access.snapshot_version),
            access.file_or_directory_id, R_OK);
      }
      if (!access.inode_operations->uses_incremental_readdir()) {
        // The client core's own view of the multi-volume root lists in
        // full.
        InodeOperations* operations = access.inode_operations.get();
        inner = std::make_unique<FullDirectoryHandle>(
            access.file_or_directory_id,
            [operations](file_id_t directory,
                         std::vector<pbrpc::DirectoryEntry>* entries,
                         int64_t* validity_ms,
                         std::map<std::string, std::string>* names) {
              operations->ReadDirFullDirectory(directory, entries, validity_ms,
                                               names);
            });
      } else {
        inner = std::make_unique<IncrementalDirectoryHandle>(
            access.inode_operations->GetVolumeUuid(),
            access.file_or_directory_id,
            static_cast<int64_t>(access.snapshot_version),
            access.inode_operations.get(), !options_->ReaddirIncludesAcls());
      }
    }
    // Only a volume's own root lacks the service's "..".
    const bool is_volume_root =
        access.inode_operations != nullptr &&
        access.inode_operations->uses_incremental_readdir() &&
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
          return fill(name.c_str(),
                      mapped != nullptr ? mapped->c_str() : nullptr,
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

void HighlevelAdapter::PopulateMultiVolumeList(
    std::vector<pbrpc::DirectoryEntry>* entries, int64_t* validity_ms) {
  entries->clear();
  pbrpc::DirectoryEntry entry;
  entry.set_name(".");
  SetVirtualRootStat(entry.mutable_stbuf());
  entries->push_back(entry);
  ResetToParentEntry(&entry);
  entries->push_back(entry);
  for (const dir::VolumeNameMapping& volume :
       client_->GetVolumeList(GetEffectiveTenant())) {
    if (volume.deleted()) continue;
    pbrpc::DirectoryEntry& listed = entries->emplace_back();
    listed.set_name(volume.name());
    SetNobodyDirectoryStat(listed.mutable_stbuf());
    // Every volume's root directory is directory 1.
    listed.mutable_stbuf()->set_file_id(kRootDirectoryId);
  }
  *validity_ms = kMultiVolumeListValidityMs;
}

int HighlevelAdapter::readdir(const std::string& path,
                              const std::string& iteration_cursor,
                              int max_entries, bool exclude_posix_attrs,
                              bool exclude_xattrs, bool exclude_acl,
                              bool skip_cache,
                              pbrpc::DirectoryEntries** result) {
  return RunWatched(kOperationReaddir, "readdir", [&] {
    EffectiveVolumeAccess access = ResolvePath(PrefixAndNormalizePath(path),
                                               /*allow_multi_volume_root=*/true,
                                               /*open_volume=*/true);
    std::vector<pbrpc::DirectoryEntry> entries;
    std::string resume_cursor;
    int64_t validity_ms = 0;
    if (access.inode_operations == nullptr) {
      PopulateMultiVolumeList(&entries, &validity_ms);
    } else if (!access.inode_operations->uses_incremental_readdir()) {
      access.inode_operations->ReadDirFullDirectory(
          access.file_or_directory_id, &entries, &validity_ms, nullptr);
    } else {
      // A limit of 2 or less asks for the configured chunk size; what is
      // beyond max_entries is cut here and resumed by name.
      access.inode_operations->ReadDirIncremental(
          static_cast<int64_t>(access.snapshot_version),
          access.file_or_directory_id,
          StatExclusions{.posix_attrs = exclude_posix_attrs,
                         .xattrs = exclude_xattrs,
                         .acl = exclude_acl},
          skip_cache, iteration_cursor, max_entries,
          [&](const pbrpc::DirectoryEntry& entry, int64_t, int64_t, bool last,
              const std::string& next) {
            if (static_cast<int64_t>(entries.size()) >=
                static_cast<int64_t>(max_entries)) {
              resume_cursor = entry.name();
              return false;
            }
            entries.push_back(entry);
            if (last) resume_cursor = next;
            return true;
          });
    }
    auto listing = std::make_unique<pbrpc::DirectoryEntries>();
    for (const pbrpc::DirectoryEntry& entry : entries) {
      pbrpc::DirectoryEntry* copy = listing->add_entries();
      *copy = entry;
      ApplyReadThroughLimit(copy->mutable_stbuf());
    }
    listing->set_iteration_cursor(resume_cursor);
    *result = listing.release();
    return 0;
  });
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
    EffectiveVolumeAccess access = ResolveWithInodeOperations(
        PrefixAndNormalizePath(path), /*allow_multi_volume_root=*/false,
        /*open_volume=*/true);
    XAttrHandler handler(client_, options_, &access, &credentials_cache_);
    return handler.ListXAttr(list, size);
  });
}

int HighlevelAdapter::removexattr(const char* path, const char* name) {
  return RunWatched(kOperationRemovexattr, "removexattr", [&] {
    ThrowIfXattrsDisabled();
    if (name == nullptr) throw PosixErrorException(EFAULT, "No attribute name");
    // The volume is not opened for a removal: a volume's directory whose
    // volume is not open has no attributes to remove.
    EffectiveVolumeAccess access = ResolvePath(
        PrefixAndNormalizePath(path), /*allow_multi_volume_root=*/false,
        /*open_volume=*/false);
    XAttrHandler handler(client_, options_, &access, &credentials_cache_);
    return handler.RemoveXAttr(name);
  });
}

int HighlevelAdapter::setxattr(const char* path,
                               const std::vector<XAttrSetItem>& settings) {
  return RunWatched(kOperationSetxattr, "setxattr", [&] {
    ThrowIfXattrsDisabled();
    EffectiveVolumeAccess access = ResolvePath(
        PrefixAndNormalizePath(path), /*allow_multi_volume_root=*/false,
        /*open_volume=*/true);
    XAttrHandler handler(client_, options_, &access, &credentials_cache_);
    return handler.SetXAttrs(settings);
  });
}

int HighlevelAdapter::setacl(const char* path,
                             const pbrpc::AccessControlList& acl) {
  return RunWatched(kOperationSetacl, "setacl", [&] {
    EffectiveVolumeAccess access = ResolveWithInodeOperations(
        PrefixAndNormalizePath(path), /*allow_multi_volume_root=*/false,
        /*open_volume=*/true);
    XAttrHandler handler(client_, options_, &access, &credentials_cache_);
    handler.SetAcl(acl);
    return 0;
  });
}

int HighlevelAdapter::getacl(const char* path, pbrpc::AccessControlList* acl) {
  return RunWatched(kOperationGetacl, "getacl", [&] {
    const std::string normalized = PrefixAndNormalizePath(path);
    // No ACL is kept for the multi-volume root ("/" in every spelling).
    if (multi_volume_ && normalized == "/") {
      throw PosixErrorException(ENOSYS, "The multi-volume root has no ACL");
    }
    // Not opened for the query: a volume's directory whose volume is not
    // open is EIO.
    EffectiveVolumeAccess access = ResolveWithInodeOperations(
        normalized, /*allow_multi_volume_root=*/true, /*open_volume=*/false);
    XAttrHandler handler(client_, options_, &access, &credentials_cache_);
    return handler.GetAcl(acl, /*from_mode=*/true);
  });
}

}  // namespace varnelo
