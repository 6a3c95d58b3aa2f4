// Copyright the libvarnelo authors.

#include "snapshot_rows.h"

#include <charconv>

namespace varnelo::cluster {
namespace {

constexpr char kSnapshotSchema[] =
    "CREATE TABLE IF NOT EXISTS snapshots(volume BLOB, name BLOB, version "
    "INTEGER, PRIMARY KEY(volume, name));"
    "CREATE TABLE IF NOT EXISTS snapshot_directories(volume BLOB PRIMARY "
    "KEY, id INTEGER);"
    "CREATE TABLE IF NOT EXISTS file_versions(volume BLOB, id INTEGER, "
    "frozen INTEGER, next INTEGER, underlays BLOB, read_through_limit "
    "INTEGER, issued_epoch INTEGER DEFAULT 0, PRIMARY KEY(volume, id));";

constexpr int64_t kRegularFileType = 0100000;
constexpr int64_t kFileTypeBits = 0170000;

std::string JoinIds(const std::vector<int64_t>& ids) {
  std::string text;
  for (const int64_t id : ids) {
    if (!text.empty()) {
      text += ',';
    }
    text += std::to_string(id);
  }
  return text;
}

std::vector<int64_t> SplitIds(const std::string& text) {
  std::vector<int64_t> ids;
  const char* at = text.data();
  const char* const end = text.data() + text.size();
  while (at < end) {
    int64_t id = 0;
    const auto [next, ec] = std::from_chars(at, end, id);
    if (ec != std::errc() || (next < end && *next != ',')) {
      throw SqliteError("bad underlay list " + text);
    }
    ids.push_back(id);
    at = next < end ? next + 1 : next;
  }
  return ids;
}

}  // namespace

std::string SnapshotRowKey(const std::string& uuid, int64_t version) {
  return uuid + "@" + std::to_string(version);
}

SnapshotRows::SnapshotRows(SqliteDb* db) : db_(db) {
  db_->Exec(kSnapshotSchema);
}

std::optional<int64_t> SnapshotRows::FindSnapshot(const std::string& uuid,
                                                  const std::string& name) {
  SqliteStatement select(
      db_, "SELECT version FROM snapshots WHERE volume = ? AND name = ?");
  select.Bind(1, uuid).Bind(2, name);
  if (!select.Step()) {
    return std::nullopt;
  }
  return select.Int(0);
}

bool SnapshotRows::HasVersion(const std::string& uuid, int64_t version) {
  SqliteStatement select(
      db_, "SELECT 1 FROM snapshots WHERE volume = ? AND version = ?");
  select.Bind(1, uuid).Bind(2, version);
  return select.Step();
}

std::vector<std::pair<std::string, int64_t>> SnapshotRows::Snapshots(
    const std::string& uuid) {
  SqliteStatement select(
      db_,
      "SELECT name, version FROM snapshots WHERE volume = ? ORDER BY name");
  select.Bind(1, uuid);
  std::vector<std::pair<std::string, int64_t>> snapshots;
  while (select.Step()) {
    snapshots.emplace_back(select.Blob(0), select.Int(1));
  }
  return snapshots;
}

void SnapshotRows::AddSnapshot(const std::string& uuid, const std::string& name,
                               int64_t version) {
  SqliteStatement insert(
      db_, "INSERT INTO snapshots(volume, name, version) VALUES (?, ?, ?)");
  insert.Bind(1, uuid).Bind(2, name).Bind(3, version).Run();
}

int64_t SnapshotRows::DirectoryId(const std::string& uuid) {
  SqliteStatement select(
      db_, "SELECT id FROM snapshot_directories WHERE volume = ?");
  select.Bind(1, uuid);
  return select.Step() ? select.Int(0) : 0;
}

void SnapshotRows::SetDirectoryId(const std::string& uuid, int64_t id) {
  SqliteStatement upsert(
      db_,
      "INSERT OR REPLACE INTO snapshot_directories(volume, id) "
      "VALUES (?, ?)");
  upsert.Bind(1, uuid).Bind(2, id).Run();
}

std::vector<int64_t> SnapshotRows::CopyNamespace(const std::string& uuid,
                                                 int64_t version) {
  const std::string key = SnapshotRowKey(uuid, version);
  std::vector<int64_t> newly_frozen;
  SqliteStatement thawed(
      db_,
      "SELECT id FROM inodes WHERE volume = ? AND (mode & ?) = ? AND id NOT "
      "IN (SELECT id FROM file_versions WHERE volume = ? AND frozen = 1) "
      "ORDER BY id");
  thawed.Bind(1, uuid).Bind(2, kFileTypeBits).Bind(3, kRegularFileType);
  thawed.Bind(4, uuid);
  while (thawed.Step()) {
    newly_frozen.push_back(thawed.Int(0));
  }
  SqliteStatement inodes(
      db_,
      "INSERT INTO inodes(volume, id, mode, owner, grp, nlinks, size, atime, "
      "ctime, mtime, crtime, rdev, target, epoch, immutable, attributes, "
      "layout, acl) SELECT ?, id, mode, owner, grp, nlinks, size, atime, "
      "ctime, mtime, crtime, rdev, target, epoch, immutable, attributes, "
      "layout, acl FROM inodes WHERE volume = ?");
  inodes.Bind(1, key).Bind(2, uuid).Run();
  SqliteStatement entries(
      db_,
      "INSERT INTO entries(volume, parent, name, child) SELECT ?, parent, "
      "name, child FROM entries WHERE volume = ?");
  entries.Bind(1, key).Bind(2, uuid).Run();
  SqliteStatement xattrs(
      db_,
      "INSERT INTO xattrs(volume, id, name, value) SELECT ?, id, name, value "
      "FROM xattrs WHERE volume = ?");
  xattrs.Bind(1, key).Bind(2, uuid).Run();
  SqliteStatement freeze(
      db_,
      "INSERT INTO file_versions(volume, id, frozen, next, underlays, "
      "read_through_limit) SELECT volume, id, 1, 0, '', 0 FROM inodes WHERE "
      "volume = ? AND (mode & ?) = ? ON CONFLICT(volume, id) DO UPDATE SET "
      "frozen = 1");
  freeze.Bind(1, uuid).Bind(2, kFileTypeBits).Bind(3, kRegularFileType).Run();
  return newly_frozen;
}

FileVersion SnapshotRows::LoadVersion(const std::string& uuid, int64_t id) {
  SqliteStatement select(
      db_,
      "SELECT frozen, next, underlays, read_through_limit, issued_epoch FROM "
      "file_versions WHERE volume = ? AND id = ?");
  select.Bind(1, uuid).Bind(2, id);
  FileVersion version;
  if (select.Step()) {
    version.frozen = select.Int(0) != 0;
    version.next = select.Int(1);
    version.underlays = SplitIds(select.Blob(2));
    version.read_through_limit = select.Int(3);
    version.issued_truncate_epoch = select.Int(4);
  }
  return version;
}

void SnapshotRows::SaveVersion(const std::string& uuid, int64_t id,
                               const FileVersion& version) {
  SqliteStatement upsert(
      db_,
      "INSERT OR REPLACE INTO file_versions(volume, id, frozen, next, "
      "underlays, read_through_limit, issued_epoch) VALUES (?, ?, ?, ?, ?, ?, "
      "?)");
  upsert.Bind(1, uuid)
      .Bind(2, id)
      .Bind(3, int64_t{version.frozen ? 1 : 0})
      .Bind(4, version.next)
      .Bind(5, JoinIds(version.underlays))
      .Bind(6, version.read_through_limit)
      .Bind(7, version.issued_truncate_epoch)
      .Run();
}

}  // namespace varnelo::cluster
