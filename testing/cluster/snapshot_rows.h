// Copyright the libvarnelo authors.
//
// SnapshotRows: what the test metadata service keeps of its volumes'
// snapshots, beside the namespace rows (namespace_rows.h) in the same
// database: the snapshots of each volume by name and version, the id of
// the volume's ".snapshots" directory, and per file version whether it is
// frozen, the version that replaced it, the older versions it reads
// through to and the truncate epochs that opens issued for it.
//
// A snapshot's namespace is a copy of the volume's inode, entry and
// extended-attribute rows taken when the snapshot was made, kept under
// the row key SnapshotRowKey(uuid, version); the rows methods of
// NamespaceRows read it with that key as their volume. The file versions
// are keyed by the live volume's uuid: a version's data and its underlays
// do not change once it is frozen, whichever namespace names it.
//
// Thread-safety: none; the owner serialises every use and holds the
// transaction.

#ifndef VARNELO_TESTING_CLUSTER_SNAPSHOT_ROWS_H_
#define VARNELO_TESTING_CLUSTER_SNAPSHOT_ROWS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sqlite_db.h"

namespace varnelo::cluster {

// The row key of a snapshot's namespace; the live volume's is its uuid.
std::string SnapshotRowKey(const std::string& uuid, int64_t version);

struct FileVersion {
  // Belongs to a snapshot: its data stays as it is.
  bool frozen = false;
  // The version that took its names in the live volume; 0 while none did.
  int64_t next = 0;
  // The frozen versions it reads through to, the nearest first.
  std::vector<int64_t> underlays;
  // Below this offset blocks it does not hold come from the underlays.
  int64_t read_through_limit = 0;
  // The highest truncate epoch an open with O_TRUNC issued for it; the
  // cut under it is sized by the data services, not recorded yet.
  int64_t issued_truncate_epoch = 0;
};

class SnapshotRows {
 public:
  // Creates the tables in `db`, which must outlive this.
  explicit SnapshotRows(SqliteDb* db);

  // The version of the volume's snapshot `name`, if there is one.
  std::optional<int64_t> FindSnapshot(const std::string& uuid,
                                      const std::string& name);
  // Whether `version` is one of the volume's snapshots.
  bool HasVersion(const std::string& uuid, int64_t version);
  // (name, version) of every snapshot of the volume, by name.
  std::vector<std::pair<std::string, int64_t>> Snapshots(
      const std::string& uuid);
  void AddSnapshot(const std::string& uuid, const std::string& name,
                   int64_t version);

  // The ".snapshots" directory's id; 0 before the first snapshot.
  int64_t DirectoryId(const std::string& uuid);
  void SetDirectoryId(const std::string& uuid, int64_t id);

  // Copies the volume's inode, entry and extended-attribute rows under
  // SnapshotRowKey(uuid, version), and marks every regular file frozen.
  // Returns the ids of the files that were not frozen before, in order.
  std::vector<int64_t> CopyNamespace(const std::string& uuid, int64_t version);

  // A version that no snapshot froze and no overlay made is the default.
  FileVersion LoadVersion(const std::string& uuid, int64_t id);
  void SaveVersion(const std::string& uuid, int64_t id,
                   const FileVersion& version);

 private:
  SqliteDb* const db_;
};

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_SNAPSHOT_ROWS_H_
