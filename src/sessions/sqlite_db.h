// A small owner of one SQLite connection and its statements, for the sign-in profile's cookie database.
// Errors come back as text, never as exceptions. One object per thread.
#pragma once
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarv::sessions {

class SqliteDb {
 public:
  // Opens an existing database file (read-only or read-write); `error()` says why when it failed.
  SqliteDb(const std::filesystem::path& path, bool read_only, double busy_timeout_s = 0);
  ~SqliteDb();
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  bool ok() const { return db_ != nullptr && error_.empty(); }
  const std::string& error() const { return error_; }
  // Runs one statement with its text parameters bound in order; `row` receives each row's columns as text
  // (null as ""). False with `error()` set on failure.
  bool exec(const std::string& sql, const std::vector<std::string>& params = {},
            const std::function<void(const std::vector<std::string>&)>& row = {});
  // Rows changed by the last statement.
  int changes() const { return db_ ? sqlite3_changes(db_) : 0; }

 private:
  sqlite3* db_ = nullptr;
  std::string error_;
};

}  // namespace tarv::sessions
