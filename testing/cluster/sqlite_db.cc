// Copyright the libvarnelo authors.

#include "sqlite_db.h"

#include <sqlite3.h>

namespace varnelo::cluster {
namespace {

[[noreturn]] void FailSqlite(sqlite3* db, const std::string& what) {
  throw SqliteError(what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "?"));
}

}  // namespace

SqliteDb::SqliteDb(const std::string& path) {
  if (sqlite3_open_v2(
          path.c_str(), &db_,
          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
          nullptr) != SQLITE_OK) {
    const std::string message = "cannot open " + path;
    std::string detail = db_ != nullptr ? sqlite3_errmsg(db_) : "";
    sqlite3_close(db_);
    db_ = nullptr;
    throw SqliteError(message + ": " + detail);
  }
  sqlite3_busy_timeout(db_, 5000);
  // The log is written before a commit returns; a killed process loses
  // nothing that was committed (only a machine crash could).
  Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
}

SqliteDb::~SqliteDb() { sqlite3_close(db_); }

void SqliteDb::Exec(const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error != nullptr ? error : "?";
    sqlite3_free(error);
    throw SqliteError(message + " in " + sql);
  }
}

int64_t SqliteDb::changes() const { return sqlite3_changes(db_); }

SqliteStatement::SqliteStatement(SqliteDb* db, std::string_view sql) : db_(db) {
  if (sqlite3_prepare_v2(db->handle(), sql.data(), static_cast<int>(sql.size()),
                         &statement_, nullptr) != SQLITE_OK) {
    FailSqlite(db->handle(), "cannot prepare " + std::string(sql));
  }
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(statement_); }

SqliteStatement& SqliteStatement::Bind(int position, int64_t value) {
  if (sqlite3_bind_int64(statement_, position, value) != SQLITE_OK) {
    FailSqlite(db_->handle(), "bind");
  }
  return *this;
}

SqliteStatement& SqliteStatement::Bind(int position, std::string_view blob) {
  // An empty blob binds as a zero-length blob, never as NULL.
  static const char kEmpty = 0;
  if (sqlite3_bind_blob64(statement_, position,
                          blob.empty() ? &kEmpty : blob.data(), blob.size(),
                          SQLITE_TRANSIENT) != SQLITE_OK) {
    FailSqlite(db_->handle(), "bind");
  }
  return *this;
}

bool SqliteStatement::Step() {
  const int result = sqlite3_step(statement_);
  if (result == SQLITE_ROW) {
    return true;
  }
  if (result == SQLITE_DONE) {
    return false;
  }
  FailSqlite(db_->handle(), "step");
}

void SqliteStatement::Run() {
  while (Step()) {
  }
}

int64_t SqliteStatement::Int(int column) const {
  return sqlite3_column_int64(statement_, column);
}

std::string SqliteStatement::Blob(int column) const {
  const void* bytes = sqlite3_column_blob(statement_, column);
  const int size = sqlite3_column_bytes(statement_, column);
  return bytes == nullptr ? std::string()
                          : std::string(static_cast<const char*>(bytes),
                                        static_cast<size_t>(size));
}

bool SqliteStatement::IsNull(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

SqliteTransaction::SqliteTransaction(SqliteDb* db) : db_(db) {
  db_->Exec("BEGIN IMMEDIATE");
}

SqliteTransaction::~SqliteTransaction() {
  if (!done_) {
    sqlite3_exec(db_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

void SqliteTransaction::Commit() {
  db_->Exec("COMMIT");
  done_ = true;
}

}  // namespace varnelo::cluster
