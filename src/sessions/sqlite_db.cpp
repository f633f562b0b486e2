/*
 * Opens a connection in the constructor, runs prepared statements on it and closes it in the
 * destructor. A failed open leaves the handle null with the reason kept, so a later exec returns
 * false instead of touching SQLite.
 */
#include "sessions/sqlite_db.h"

#include "foundation/os_files.h"

namespace tarv::sessions {

SqliteDb::SqliteDb(const std::filesystem::path& path, bool read_only, double busy_timeout_s) {
  int flags = (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX;
  // SQLite reads file names as UTF-8 on every system.
  if (sqlite3_open_v2(foundation::path_to_utf8(path).c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    // SQLite may hand back a handle even when opening fails; its message is copied before the
    // close, which frees it.
    error_ = db_ ? sqlite3_errmsg(db_) : "unable to open database file";
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
    return;
  }
  // SQLite takes milliseconds: 2.5 seconds becomes 2500.
  if (busy_timeout_s > 0) sqlite3_busy_timeout(db_, static_cast<int>(busy_timeout_s * 1000));
}

SqliteDb::~SqliteDb() {
  if (db_) sqlite3_close(db_);
}

bool SqliteDb::exec(const std::string& sql, const std::vector<std::string>& params,
                    const std::function<void(const std::vector<std::string>&)>& row) {
  if (!db_) {
    if (error_.empty()) error_ = "database is not open";
    return false;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
    error_ = sqlite3_errmsg(db_);
    return false;
  }
  // Parameters count from 1 in SQLite, so params[0] binds to index 1.
  for (size_t i = 0; i < params.size(); ++i)
    sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].c_str(), static_cast<int>(params[i].size()),
                      SQLITE_TRANSIENT);
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    if (!row) continue;
    std::vector<std::string> cols;
    const int n = sqlite3_column_count(st);
    for (int c = 0; c < n; ++c) {
      const unsigned char* t = sqlite3_column_text(st, c);
      // The byte count keeps text with embedded zero bytes whole; a null column gives length 0.
      cols.emplace_back(t ? reinterpret_cast<const char*>(t) : "", static_cast<size_t>(sqlite3_column_bytes(st, c)));
    }
    row(cols);
  }
  bool ok = rc == SQLITE_DONE;
  if (!ok) error_ = sqlite3_errmsg(db_);
  sqlite3_finalize(st);
  return ok;
}

}  // namespace tarv::sessions
