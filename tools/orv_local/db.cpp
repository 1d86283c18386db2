#include "tools/orv_local/db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace orv::local {
namespace {

Error SqlError(sqlite3* db, const char* what) {
  return Error(std::string("database error (") + what + "): " + sqlite3_errmsg(db));
}

// The mask drops the file type bits, so 0100644 prints as 0644.
std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The database holds licence texts and token digests. It is used only in a
// folder that no one else can write (else another user could put a file of
// theirs, or a link, in its place), only when it is a plain file of ours that
// no one else can write, and it is kept readable by its owner alone; a new
// one is made so before SQLite opens it. SQLite makes its WAL and shared
// memory files with the database's permissions.
Status PrepareOwnerOnly(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat seen {};
  if (::stat(folder.c_str(), &seen) != 0) return Error("cannot use the database folder " + folder + ": " + std::strerror(errno));
  // The sticky bit makes no difference: a shared folder with mode 1777 is refused too.
  if ((seen.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Error("refusing the database folder " + folder + ": others can write it (mode " + ModeText(seen.st_mode) +
                 "); give --db a path in a folder that only you can write, such as one that mktemp -d made");
  }
  // lstat looks at a link itself; stat would report its target, or call a dangling link missing.
  if (::lstat(path.c_str(), &seen) == 0) {
    if (S_ISLNK(seen.st_mode)) return Error("refusing the database " + path + ": it is a symbolic link");
    if (!S_ISREG(seen.st_mode)) return Error("refusing the database " + path + ": it is not a plain file");
    if (seen.st_uid != ::geteuid()) return Error("refusing the database " + path + ": another user owns it");
    if ((seen.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return Error("refusing the database " + path + ": others can write it (mode " + ModeText(seen.st_mode) + ")");
    }
    if ((seen.st_mode & 077) != 0 && ::chmod(path.c_str(), 0600) != 0) {
      return Error("cannot make the database " + path + " readable by its owner alone: " + std::strerror(errno));
    }
    return Ok();
  }
  if (errno != ENOENT) return Error("cannot use the database " + path + ": " + std::strerror(errno));
  // O_EXCL makes this fail if anything took the name since lstat. The file stays empty, which
  // SQLite accepts as a new database.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error("cannot create the database " + path + ": " + std::strerror(errno));
  ::close(fd);
  return Ok();
}

}  // namespace

Statement::~Statement() {
  if (stmt_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

// SQLITE_TRANSIENT has SQLite copy the text, so value may go away before Step. A failure is kept
// in bind_error_, and Step then refuses to run.
void Statement::BindOne(int index, std::string_view value) {
  int rc = sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                             SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) bind_error_ = rc;
}

void Statement::BindOne(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) bind_error_ = rc;
}

Result<bool> Statement::Step() {
  if (bind_error_ != SQLITE_OK) return SqlError(db_, "bind");
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return SqlError(db_, "step");
}

Status Statement::Run() {
  for (;;) {
    auto row = Step();
    if (!row) return std::move(row).takeError();
    if (!*row) return Ok();
  }
}

std::string Statement::Text(int column) const {
  // The text is asked for before its size, so the size is that of the converted text; using it
  // keeps embedded NUL bytes. SQL NULL becomes an empty string.
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::int64_t Statement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

Result<std::unique_ptr<Database>> Database::Open(const std::string& path) {
  ORV_RETURN_IF_ERROR(PrepareOwnerOnly(path));
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually leaves a handle even on failure; its message is copied before the close frees
    // it.
    std::string message = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close(raw);
    return Error("cannot open database " + path + ": " + message);
  }
  std::unique_ptr<Database> db(new Database(raw));
  sqlite3_busy_timeout(raw, 5000);
  ORV_RETURN_IF_ERROR(db->Exec("PRAGMA journal_mode=WAL"));
  ORV_RETURN_IF_ERROR(db->Exec("PRAGMA synchronous=NORMAL"));
  ORV_RETURN_IF_ERROR(db->Exec("PRAGMA foreign_keys=ON"));
  // Deleted rows (licence contents among them) are overwritten with zeros, not left in free pages.
  ORV_RETURN_IF_ERROR(db->Exec("PRAGMA secure_delete=ON"));
  return db;
}

Database::~Database() {
  // sqlite3_close refuses while statements remain, so they go first.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

Status Database::Exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message != nullptr ? message : "unknown error";
    sqlite3_free(message);
    return Error("database error: " + text);
  }
  return Ok();
}

Status Database::Checkpoint() { return Exec("PRAGMA wal_checkpoint(TRUNCATE)"); }

Result<Statement> Database::Prepare(const char* sql) {
  // Two live Statements for one literal would share a cursor and bindings, so the first must be
  // gone before the second is prepared.
  auto found = cache_.find(sql);
  if (found != cache_.end()) return Statement(db_, found->second);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    return SqlError(db_, "prepare");
  }
  cache_.emplace(sql, stmt);
  return Statement(db_, stmt);
}

bool Database::LastWasConstraint() const {
  // Foreign key, NOT NULL and other constraint failures give true as well.
  return sqlite3_errcode(db_) == SQLITE_CONSTRAINT;
}

Transaction::~Transaction() {
  if (open_) (void)db_.Exec("ROLLBACK");
}

Status Transaction::Begin() {
  // Takes the write lock at once, so waiting for another writer happens here and not at a first
  // write in the middle.
  ORV_RETURN_IF_ERROR(db_.Exec("BEGIN IMMEDIATE"));
  open_ = true;
  return Ok();
}

Status Transaction::Commit() {
  ORV_RETURN_IF_ERROR(db_.Exec("COMMIT"));
  open_ = false;
  return Ok();
}

}  // namespace orv::local
