// Copyright the libvarnelo authors.

#include "namespace_rows.h"

namespace varnelo::cluster {
namespace {

constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS volumes(uuid BLOB PRIMARY KEY, name BLOB "
    "UNIQUE, tenant BLOB, storage BLOB, configuration BLOB, next_id "
    "INTEGER);"
    "CREATE TABLE IF NOT EXISTS inodes(volume BLOB, id INTEGER, mode INTEGER,"
    " owner BLOB, grp BLOB, nlinks INTEGER, size INTEGER, atime INTEGER,"
    " ctime INTEGER, mtime INTEGER, crtime INTEGER, rdev INTEGER, target BLOB,"
    " epoch INTEGER, immutable INTEGER, attributes INTEGER, layout BLOB,"
    " acl BLOB, PRIMARY KEY(volume, id));"
    "CREATE TABLE IF NOT EXISTS entries(volume BLOB, parent INTEGER, name "
    "BLOB, child INTEGER, PRIMARY KEY(volume, parent, name));"
    "CREATE INDEX IF NOT EXISTS entries_by_child ON entries(volume, child);"
    "CREATE TABLE IF NOT EXISTS xattrs(volume BLOB, id INTEGER, name BLOB,"
    " value BLOB, PRIMARY KEY(volume, id, name));";

constexpr char kVolumeColumns[] =
    "SELECT uuid, name, tenant, storage, configuration FROM volumes ";

Volume ReadVolume(const SqliteStatement& row) {
  Volume volume;
  volume.uuid = row.Blob(0);
  volume.name = row.Blob(1);
  volume.tenant = row.Blob(2);
  volume.storage.ParseFromString(row.Blob(3));
  volume.configuration.ParseFromString(row.Blob(4));
  return volume;
}

}  // namespace

NamespaceRows::NamespaceRows(const std::string& directory)
    : db_(directory + "/namespace.db") {
  db_.Exec(kSchema);
}

std::optional<Volume> NamespaceRows::FindVolume(const std::string& uuid) {
  SqliteStatement select(&db_, std::string(kVolumeColumns) + "WHERE uuid = ?");
  select.Bind(1, uuid);
  if (!select.Step()) {
    return std::nullopt;
  }
  return ReadVolume(select);
}

std::optional<Volume> NamespaceRows::FindVolumeByName(const std::string& name) {
  SqliteStatement select(&db_, std::string(kVolumeColumns) + "WHERE name = ?");
  select.Bind(1, name);
  if (!select.Step()) {
    return std::nullopt;
  }
  return ReadVolume(select);
}

std::vector<Volume> NamespaceRows::Volumes() {
  SqliteStatement select(&db_, std::string(kVolumeColumns) + "ORDER BY name");
  std::vector<Volume> volumes;
  while (select.Step()) {
    volumes.push_back(ReadVolume(select));
  }
  return volumes;
}

void NamespaceRows::SaveVolume(const Volume& volume) {
  SqliteStatement upsert(
      &db_,
      "INSERT INTO volumes(uuid, name, tenant, storage, configuration, "
      "next_id) VALUES (?, ?, ?, ?, ?, 2) ON CONFLICT(uuid) DO UPDATE SET "
      "name = excluded.name, tenant = excluded.tenant, storage = "
      "excluded.storage, configuration = excluded.configuration");
  upsert.Bind(1, volume.uuid)
      .Bind(2, volume.name)
      .Bind(3, volume.tenant)
      .Bind(4, volume.storage.SerializeAsString())
      .Bind(5, volume.configuration.SerializeAsString())
      .Run();
}

int64_t NamespaceRows::TakeInodeId(const std::string& volume) {
  SqliteStatement select(&db_, "SELECT next_id FROM volumes WHERE uuid = ?");
  select.Bind(1, volume);
  if (!select.Step()) {
    throw SqliteError("no volume " + volume);
  }
  const int64_t id = select.Int(0);
  SqliteStatement update(&db_, "UPDATE volumes SET next_id = ? WHERE uuid = ?");
  update.Bind(1, id + 1).Bind(2, volume).Run();
  return id;
}

std::optional<Inode> NamespaceRows::LoadInode(const std::string& volume,
                                              int64_t id) {
  SqliteStatement select(
      &db_,
      "SELECT mode, owner, grp, nlinks, size, atime, ctime, mtime, crtime, "
      "rdev, target, epoch, immutable, attributes, layout, acl FROM inodes "
      "WHERE volume = ? AND id = ?");
  select.Bind(1, volume).Bind(2, id);
  if (!select.Step()) {
    return std::nullopt;
  }
  Inode inode;
  inode.id = id;
  inode.mode = static_cast<int32_t>(select.Int(0));
  inode.owner = select.Blob(1);
  inode.group = select.Blob(2);
  inode.nlinks = static_cast<int32_t>(select.Int(3));
  inode.size = select.Int(4);
  inode.atime_s = select.Int(5);
  inode.ctime_s = select.Int(6);
  inode.mtime_s = select.Int(7);
  inode.crtime_s = select.Int(8);
  inode.rdev = select.Int(9);
  inode.symlink_target = select.Blob(10);
  inode.truncate_epoch = select.Int(11);
  inode.immutable = select.Int(12) != 0;
  inode.windows_attributes = select.Int(13);
  inode.layout.ParseFromString(select.Blob(14));
  inode.acl.ParseFromString(select.Blob(15));
  return inode;
}

void NamespaceRows::SaveInode(const std::string& volume, const Inode& inode) {
  SqliteStatement upsert(
      &db_,
      "INSERT OR REPLACE INTO inodes(volume, id, mode, owner, grp, nlinks, "
      "size, atime, ctime, mtime, crtime, rdev, target, epoch, immutable, "
      "attributes, layout, acl) VALUES "
      "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  upsert.Bind(1, volume)
      .Bind(2, inode.id)
      .Bind(3, int64_t{inode.mode})
      .Bind(4, inode.owner)
      .Bind(5, inode.group)
      .Bind(6, int64_t{inode.nlinks})
      .Bind(7, inode.size)
      .Bind(8, inode.atime_s)
      .Bind(9, inode.ctime_s)
      .Bind(10, inode.mtime_s)
      .Bind(11, inode.crtime_s)
      .Bind(12, inode.rdev)
      .Bind(13, inode.symlink_target)
      .Bind(14, inode.truncate_epoch)
      .Bind(15, int64_t{inode.immutable ? 1 : 0})
      .Bind(16, inode.windows_attributes)
      .Bind(17, inode.layout.SerializeAsString())
      .Bind(18, inode.acl.SerializeAsString())
      .Run();
}

void NamespaceRows::DeleteInode(const std::string& volume, int64_t id) {
  SqliteStatement inode(&db_, "DELETE FROM inodes WHERE volume = ? AND id = ?");
  inode.Bind(1, volume).Bind(2, id).Run();
  SqliteStatement xattrs(&db_,
                         "DELETE FROM xattrs WHERE volume = ? AND id = ?");
  xattrs.Bind(1, volume).Bind(2, id).Run();
}

std::optional<int64_t> NamespaceRows::FindEntry(const std::string& volume,
                                                int64_t parent,
                                                const std::string& name) {
  SqliteStatement select(
      &db_,
      "SELECT child FROM entries WHERE volume = ? AND parent = ? AND name = ?");
  select.Bind(1, volume).Bind(2, parent).Bind(3, name);
  if (!select.Step()) {
    return std::nullopt;
  }
  return select.Int(0);
}

void NamespaceRows::SetEntry(const std::string& volume, int64_t parent,
                             const std::string& name, int64_t child) {
  SqliteStatement upsert(&db_,
                         "INSERT OR REPLACE INTO entries(volume, parent, name, "
                         "child) VALUES (?, ?, ?, ?)");
  upsert.Bind(1, volume).Bind(2, parent).Bind(3, name).Bind(4, child).Run();
}

void NamespaceRows::DeleteEntry(const std::string& volume, int64_t parent,
                                const std::string& name) {
  SqliteStatement remove(
      &db_, "DELETE FROM entries WHERE volume = ? AND parent = ? AND name = ?");
  remove.Bind(1, volume).Bind(2, parent).Bind(3, name).Run();
}

std::vector<std::pair<std::string, int64_t>> NamespaceRows::ListEntries(
    const std::string& volume, int64_t parent, const std::string& from,
    int64_t limit) {
  SqliteStatement select(
      &db_,
      "SELECT name, child FROM entries WHERE volume = ? AND parent = ? AND "
      "name >= ? ORDER BY name LIMIT ?");
  select.Bind(1, volume).Bind(2, parent).Bind(3, from).Bind(4, limit);
  std::vector<std::pair<std::string, int64_t>> entries;
  while (select.Step()) {
    entries.emplace_back(select.Blob(0), select.Int(1));
  }
  return entries;
}

int64_t NamespaceRows::CountEntries(const std::string& volume, int64_t parent) {
  SqliteStatement select(
      &db_, "SELECT COUNT(*) FROM entries WHERE volume = ? AND parent = ?");
  select.Bind(1, volume).Bind(2, parent);
  select.Step();
  return select.Int(0);
}

std::vector<std::pair<int64_t, std::string>> NamespaceRows::Links(
    const std::string& volume, int64_t id) {
  SqliteStatement select(&db_,
                         "SELECT parent, name FROM entries WHERE volume = ? "
                         "AND child = ? ORDER BY parent, name");
  select.Bind(1, volume).Bind(2, id);
  std::vector<std::pair<int64_t, std::string>> links;
  while (select.Step()) {
    links.emplace_back(select.Int(0), select.Blob(1));
  }
  return links;
}

std::vector<std::pair<std::string, std::string>> NamespaceRows::Xattrs(
    const std::string& volume, int64_t id) {
  SqliteStatement select(&db_,
                         "SELECT name, value FROM xattrs WHERE volume = ? AND "
                         "id = ? ORDER BY name");
  select.Bind(1, volume).Bind(2, id);
  std::vector<std::pair<std::string, std::string>> xattrs;
  while (select.Step()) {
    xattrs.emplace_back(select.Blob(0), select.Blob(1));
  }
  return xattrs;
}

std::optional<std::string> NamespaceRows::FindXattr(const std::string& volume,
                                                    int64_t id,
                                                    const std::string& name) {
  SqliteStatement select(
      &db_,
      "SELECT value FROM xattrs WHERE volume = ? AND id = ? AND name = ?");
  select.Bind(1, volume).Bind(2, id).Bind(3, name);
  if (!select.Step()) {
    return std::nullopt;
  }
  return select.Blob(0);
}

void NamespaceRows::SetXattr(const std::string& volume, int64_t id,
                             const std::string& name,
                             const std::string& value) {
  SqliteStatement upsert(&db_,
                         "INSERT OR REPLACE INTO xattrs(volume, id, name, "
                         "value) VALUES (?, ?, ?, ?)");
  upsert.Bind(1, volume).Bind(2, id).Bind(3, name).Bind(4, value).Run();
}

bool NamespaceRows::DeleteXattr(const std::string& volume, int64_t id,
                                const std::string& name) {
  SqliteStatement remove(
      &db_, "DELETE FROM xattrs WHERE volume = ? AND id = ? AND name = ?");
  remove.Bind(1, volume).Bind(2, id).Bind(3, name).Run();
  return db_.changes() > 0;
}

Volume RequireVolume(NamespaceRows* rows, const std::string& uuid) {
  std::optional<Volume> volume = rows->FindVolume(uuid);
  if (!volume.has_value()) {
    throw MetadataError(pbrpc::ENTITY_NOT_FOUND, pbrpc::POSIX_ERROR_ENOENT,
                        "no volume " + uuid);
  }
  return *std::move(volume);
}

Inode RequireInode(NamespaceRows* rows, const std::string& volume, int64_t id) {
  std::optional<Inode> inode = rows->LoadInode(volume, id);
  if (!inode.has_value()) {
    throw MetadataError(pbrpc::ERRNO, pbrpc::POSIX_ERROR_ENOENT,
                        "no file " + std::to_string(id));
  }
  return *std::move(inode);
}

Inode RequireEntry(NamespaceRows* rows, const std::string& volume,
                   int64_t parent_id, const std::string& name) {
  const std::optional<int64_t> id = rows->FindEntry(volume, parent_id, name);
  if (!id.has_value()) {
    throw MetadataError(pbrpc::ERRNO, pbrpc::POSIX_ERROR_ENOENT,
                        "no entry " + name);
  }
  return RequireInode(rows, volume, *id);
}

void RequireNoEntry(NamespaceRows* rows, const std::string& volume,
                    int64_t parent_id, const std::string& name) {
  if (rows->FindEntry(volume, parent_id, name).has_value()) {
    throw MetadataError(pbrpc::ERRNO, pbrpc::POSIX_ERROR_EEXIST,
                        name + " exists");
  }
}

}  // namespace varnelo::cluster
