// Copyright the libvarnelo authors.
//
// NamespaceRows: the rows the test metadata service keeps in SQLite, one
// database per service: volumes (their layout template and configuration),
// inodes, directory entries and extended attributes. Names are bytes and
// sort as unsigned bytes. The callers (MetadataNamespace) hold a
// transaction around every request; these methods only read and write
// rows.
//
// Thread-safety: none; the owner serialises every use.

#ifndef VARNELO_TESTING_CLUSTER_NAMESPACE_ROWS_H_
#define VARNELO_TESTING_CLUSTER_NAMESPACE_ROWS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata_error.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "sqlite_db.h"

namespace varnelo::cluster {

inline constexpr int64_t kRootId = 1;

struct Volume {
  std::string uuid;
  std::string name;
  std::string tenant;
  // On-disk format, distribution and replication factor of every file;
  // its layout's one segment names the stripes' devices and the length of
  // each segment (start offset ignored).
  pbrpc::FileStorageDescriptor storage;
  // What getEffectiveVolumeConfiguration answers; its IO policy is the
  // effective policy of every open.
  pbrpc::VolumeConfiguration configuration;
};

struct Inode {
  int64_t id = 0;
  int32_t mode = 0;  // type and permission bits
  std::string owner;
  std::string group;
  int32_t nlinks = 0;
  int64_t size = 0;
  int64_t atime_s = 0;
  int64_t ctime_s = 0;
  int64_t mtime_s = 0;
  int64_t crtime_s = 0;
  int64_t rdev = 0;
  std::string symlink_target;
  int64_t truncate_epoch = 0;
  bool immutable = false;
  int64_t windows_attributes = 0;
  pbrpc::FileLayout layout;  // regular files; version 0 until allocated
  pbrpc::AccessControlList acl;

  bool IsDirectory() const { return (mode & 0170000) == 0040000; }
  bool IsRegular() const { return (mode & 0170000) == 0100000; }
  bool IsSymlink() const { return (mode & 0170000) == 0120000; }
};

class NamespaceRows {
 public:
  // Opens (creates) the database in `directory`.
  explicit NamespaceRows(const std::string& directory);

  SqliteDb* db() { return &db_; }

  // Volumes.
  std::optional<Volume> FindVolume(const std::string& uuid);
  std::optional<Volume> FindVolumeByName(const std::string& name);
  std::vector<Volume> Volumes();
  void SaveVolume(const Volume& volume);
  // The next unused inode id of the volume, taken.
  int64_t TakeInodeId(const std::string& volume);

  // Inodes.
  std::optional<Inode> LoadInode(const std::string& volume, int64_t id);
  void SaveInode(const std::string& volume, const Inode& inode);
  // With its extended attributes.
  void DeleteInode(const std::string& volume, int64_t id);

  // Directory entries.
  std::optional<int64_t> FindEntry(const std::string& volume, int64_t parent,
                                   const std::string& name);
  void SetEntry(const std::string& volume, int64_t parent,
                const std::string& name, int64_t child);
  void DeleteEntry(const std::string& volume, int64_t parent,
                   const std::string& name);
  // Up to `limit` (name, child) pairs of the directory whose names are not
  // below `from`, in name order.
  std::vector<std::pair<std::string, int64_t>> ListEntries(
      const std::string& volume, int64_t parent, const std::string& from,
      int64_t limit);
  int64_t CountEntries(const std::string& volume, int64_t parent);
  // Every (parent, name) that names the inode.
  std::vector<std::pair<int64_t, std::string>> Links(const std::string& volume,
                                                     int64_t id);

  // Extended attributes, in name order.
  std::vector<std::pair<std::string, std::string>> Xattrs(
      const std::string& volume, int64_t id);
  std::optional<std::string> FindXattr(const std::string& volume, int64_t id,
                                       const std::string& name);
  void SetXattr(const std::string& volume, int64_t id, const std::string& name,
                const std::string& value);
  // False when there was none.
  bool DeleteXattr(const std::string& volume, int64_t id,
                   const std::string& name);

 private:
  SqliteDb db_;
};

// As FindVolume and LoadInode, but a missing row throws MetadataError:
// ENTITY_NOT_FOUND for a volume, ENOENT for an inode.
Volume RequireVolume(NamespaceRows* rows, const std::string& uuid);
Inode RequireInode(NamespaceRows* rows, const std::string& volume, int64_t id);

// The inode that `name` in directory `parent_id` names; ENOENT without it.
Inode RequireEntry(NamespaceRows* rows, const std::string& volume,
                   int64_t parent_id, const std::string& name);

// EEXIST when directory `parent_id` holds `name`.
void RequireNoEntry(NamespaceRows* rows, const std::string& volume,
                    int64_t parent_id, const std::string& name);

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_NAMESPACE_ROWS_H_
