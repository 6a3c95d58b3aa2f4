// Copyright the libvarnelo authors.
//
// SqliteDb: the few pieces of SQLite that the test metadata service keeps
// its namespace with. One connection; statements are prepared per use and
// bound by position. Every failure of SQLite throws SqliteError, so that a
// request's transaction (SqliteTransaction) rolls back as the exception
// passes.
//
//   SqliteDb db(dir + "/namespace.db");
//   SqliteTransaction transaction(&db);
//   SqliteStatement insert(&db, "INSERT INTO t VALUES (?, ?)");
//   insert.Bind(1, int64_t{7}).Bind(2, std::string_view("x")).Run();
//   transaction.Commit();
//
// Thread-safety: none; the owner serialises every use of a connection
// and its statements.

#ifndef VARNELO_TESTING_CLUSTER_SQLITE_DB_H_
#define VARNELO_TESTING_CLUSTER_SQLITE_DB_H_

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace varnelo::cluster {

class SqliteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SqliteDb {
 public:
  // Opens (creates) the database file in write-ahead-log mode: a commit
  // that returned survives the end of the process.
  explicit SqliteDb(const std::string& path);
  ~SqliteDb();
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  // Runs statements without results.
  void Exec(const std::string& sql);
  sqlite3* handle() const { return db_; }
  // Rows that the last INSERT, UPDATE or DELETE changed.
  int64_t changes() const;

 private:
  sqlite3* db_ = nullptr;
};

class SqliteStatement {
 public:
  SqliteStatement(SqliteDb* db, std::string_view sql);
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  // Positions count from 1. Text and blobs are copied.
  SqliteStatement& Bind(int position, int64_t value);
  SqliteStatement& Bind(int position, std::string_view blob);
  // True while a row is there to read.
  bool Step();
  // Steps to the end, for statements without rows.
  void Run();
  // Columns count from 0.
  int64_t Int(int column) const;
  std::string Blob(int column) const;
  bool IsNull(int column) const;

 private:
  SqliteDb* const db_;
  sqlite3_stmt* statement_ = nullptr;
};

// BEGIN IMMEDIATE on construction; ROLLBACK on destruction unless
// committed.
class SqliteTransaction {
 public:
  explicit SqliteTransaction(SqliteDb* db);
  ~SqliteTransaction();
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;

  void Commit();

 private:
  SqliteDb* const db_;
  bool done_ = false;
};

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_SQLITE_DB_H_
