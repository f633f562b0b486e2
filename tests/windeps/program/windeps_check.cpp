// A Windows program linked against every library of the Windows dependency cache, run under wine: each
// library does one real piece of work (a UTF match through the JIT, a database written and read back, a zip
// written and read back, an HTTP exchange on loopback, formatting and JSON). Prints one line per check and
// exits 1 at the first failure.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <httplib.h>
#include <pcre2.h>
#include <sqlite3.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counts failed checks across the whole run; main turns any nonzero count into exit status 1.
int failures = 0;

// Records a failure without stopping, so a caller that cannot go on must return by itself. The
// flush gets each line out even if a later library call crashes the process.
void check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

void pcre2_check() {
  uint32_t jit = 0;
  pcre2_config(PCRE2_CONFIG_JIT, &jit);
  check(jit == 1, "pcre2 built with JIT");
  int code = 0;
  PCRE2_SIZE offset = 0;
  const char* pattern = R"((\p{L}+)-(\d+))";
  // PCRE2_UTF makes the pattern and subject read as code points rather than bytes, and PCRE2_UCP
  // gives \d Unicode meaning too.
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP,
                                 &code, &offset, nullptr);
  check(re != nullptr, "pcre2 compiles a UTF + UCP pattern");
  if (!re) return;
  check(pcre2_jit_compile(re, PCRE2_JIT_COMPLETE) == 0, "pcre2 JIT-compiles it");
  const std::string subject = "voir \xC3\xA9t\xC3\xA9-2024 ici";  // "été-2024"
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  // The return value is one more than the highest group that matched, so 3 means the whole match
  // plus both groups.
  int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md, nullptr);
  std::string word;
  if (rc == 3) {
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    // Offsets count bytes, and pair 1 is the first group: "voir " takes 5 bytes and the word 5
    // more (two 2-byte letters and a t), so this is substr(5, 5).
    word = subject.substr(ov[2], ov[3] - ov[2]);
  }
  check(rc == 3 && word == "\xC3\xA9t\xC3\xA9", "pcre2 matches a non-ASCII word (" + word + ")");
  pcre2_match_data_free(md);
  pcre2_code_free(re);
}

void sqlite_check() {
  check(sqlite3_threadsafe() != 0, "sqlite built thread-safe");
  // A database left by an earlier run would already hold table t and make CREATE TABLE fail.
  std::remove("windeps_check.db");
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2("file:windeps_check.db", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI,
                            nullptr) == SQLITE_OK;
  // Each step runs only if the ones before it succeeded, so one flag carries the result to the
  // check after the close.
  ok = ok && sqlite3_exec(db, "CREATE TABLE t(k TEXT, v INTEGER)", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* st = nullptr;
  ok = ok && sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &st, nullptr) == SQLITE_OK;
  if (ok) {
    sqlite3_bind_text(st, 1, "cl\xC3\xA9", -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 2, 42);
    ok = sqlite3_step(st) == SQLITE_DONE;
  }
  // The statement must go before the connection: sqlite3_close refuses with SQLITE_BUSY while one
  // is outstanding. Finalizing null does nothing.
  sqlite3_finalize(st);
  sqlite3_close(db);
  check(ok, "sqlite creates a database file and writes a row");
  // Opened again read-only: the row is on disk.
  db = nullptr;
  std::string k;
  int v = 0;
  ok = sqlite3_open_v2("windeps_check.db", &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
       sqlite3_prepare_v2(db, "SELECT k, v FROM t", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW;
  if (ok) {
    // The text belongs to the statement and dies with it, so it is copied into k before the
    // finalize.
    k = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    v = sqlite3_column_int(st, 1);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  check(ok && k == "cl\xC3\xA9" && v == 42, "sqlite reads the row back after reopening");
}

void zip_check() {
  const std::string text(20000, 'z');
  int err = 0;
  zip_t* z = zip_open("windeps_check.zip", ZIP_CREATE | ZIP_TRUNCATE, &err);
  bool ok = z != nullptr;
  if (ok) {
    // The final 0 leaves the buffer with the caller. libzip reads it only in zip_close, so text
    // must outlive that call.
    zip_source_t* src = zip_source_buffer(z, text.data(), text.size(), 0);
    // zip_file_add returns the new entry's index, which is 0 for the first one in an emptied
    // archive.
    ok = src && zip_file_add(z, "dossier/texte.txt", src, ZIP_FL_ENC_UTF_8) == 0;
    // The archive is written here, so a failure can first show at this point. The call stands left
    // of && so that it runs even when the add failed.
    ok = zip_close(z) == 0 && ok;
  }
  check(ok, "libzip writes an archive");
  z = zip_open("windeps_check.zip", ZIP_RDONLY, &err);
  std::string back;
  zip_stat_t sb;
  ok = z != nullptr && zip_stat(z, "dossier/texte.txt", 0, &sb) == 0;
  if (ok) {
    zip_file_t* f = zip_fopen(z, "dossier/texte.txt", 0);
    // sb.size is the uncompressed size, so a single read should return the whole entry.
    std::vector<char> buf(sb.size);
    ok = f && zip_fread(f, buf.data(), buf.size()) == static_cast<zip_int64_t>(buf.size());
    back.assign(buf.begin(), buf.end());
    if (f) zip_fclose(f);
  }
  if (z) zip_close(z);
  check(ok && back == text, "libzip reads the entry back");
  // 20000 identical bytes deflate to far less than 1000, whereas a stored entry would keep its
  // full size. sb is read only when zip_stat filled it.
  check(ok && sb.comp_method == ZIP_CM_DEFLATE && sb.comp_size < 1000, "libzip deflates through zlib");
}

void http_check() {
  httplib::Server server;
  server.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("bonjour " + req.get_param_value("n"), "text/plain");
  });
  server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "application/octet-stream");
  });
  // The system picks a free port, so parallel runs do not collide; binding before the thread
  // starts makes the number known to the client.
  const int port = server.bind_to_any_port("127.0.0.1");
  check(port > 0, "httplib binds a loopback port");
  if (port <= 0) return;
  // The thread uses the local server by reference, so it must be joined before this function
  // returns.
  std::thread t([&] { server.listen_after_bind(); });
  // Never stop a server before it listens: the stop would be ignored.
  for (int i = 0; i < 500 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  httplib::Client client("127.0.0.1", port);
  auto r = client.Get("/hello?n=wine");
  check(r && r->status == 200 && r->body == "bonjour wine", "httplib serves and fetches on loopback");
  std::string blob(100000, '\0');
  // 7 is odd, so the low byte runs through all 256 values, zero included: i = 37 gives 259, stored
  // as 3. A transfer that stopped at a NUL or altered bytes would show.
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 7);
  auto p = client.Post("/echo", blob, "application/octet-stream");
  check(p && p->status == 200 && p->body == blob, "httplib carries a binary body both ways");
  // Stopping makes listen_after_bind return; without it the join would wait forever.
  server.stop();
  t.join();
}

void header_libraries_check() {
  check(fmt::format("{:>6}|{:.2f}|{}", "ab", 3.14159, 42) == "    ab|3.14|42", "fmt formats (header-only)");
  auto j = nlohmann::ordered_json::parse(R"({"b":1,"a":[true,null,"\u00e9"]})");
  check(j.dump() == "{\"b\":1,\"a\":[true,null,\"\xC3\xA9\"]}", "nlohmann json keeps key order and UTF-8");
}

}  // namespace

int main() {
  pcre2_check();
  sqlite_check();
  zip_check();
  http_check();
  header_libraries_check();
  std::printf("%s\n", failures ? "windeps check failed" : "windeps check passed");
  return failures ? 1 : 0;
}
