// A small wrapper over one SQLite connection: cached prepared statements,
// bound parameters only, and errors as values. Not thread-safe by itself: the
// owner serialises access.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orv::local {

// One use of a cached prepared statement; resets it when it goes away.
class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
    other.stmt_ = nullptr;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds the values to parameters 1..n in order.
  template <typename... Values>
  Statement& Bind(const Values&... values) {
    int index = 0;
    (BindOne(++index, values), ...);
    return *this;
  }

  // Advances to the next row: true when a row is ready, false when done.
  Result<bool> Step();
  // Runs the statement to its end, ignoring rows.
  Status Run();

  std::string Text(int column) const;
  std::int64_t Int(int column) const;
  bool Flag(int column) const { return Int(column) != 0; }

 private:
  void BindOne(int index, std::string_view value);
  void BindOne(int index, const std::string& value) { BindOne(index, std::string_view(value)); }
  void BindOne(int index, const char* value) { BindOne(index, std::string_view(value)); }
  void BindOne(int index, std::int64_t value);
  void BindOne(int index, int value) { BindOne(index, static_cast<std::int64_t>(value)); }
  void BindOne(int index, bool value) { BindOne(index, static_cast<std::int64_t>(value ? 1 : 0)); }

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  int bind_error_ = SQLITE_OK;
};

class Database {
 public:
  // Opens (creating when missing) the database file in WAL mode.
  static Result<std::unique_ptr<Database>> Open(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs SQL text without parameters (schema, pragmas, transaction control).
  Status Exec(const char* sql);
  // Copies the write-ahead log into the database file and empties the log, so
  // that old page images (deleted secrets among them) leave the log file.
  Status Checkpoint();
  // A statement for `sql`, which must be a string literal: its address keys the cache.
  Result<Statement> Prepare(const char* sql);
  // True when the last failed step broke a UNIQUE constraint.
  bool LastWasConstraint() const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::map<const char*, sqlite3_stmt*> cache_;
};

// Begins a transaction and rolls it back unless Commit() succeeded.
class Transaction {
 public:
  explicit Transaction(Database& db) : db_(db) {}
  ~Transaction();
  Status Begin();
  Status Commit();

 private:
  Database& db_;
  bool open_ = false;
};

}  // namespace orv::local
