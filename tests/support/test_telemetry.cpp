// Telemetry against a loopback stand-in of the service: the queue and its sender, the install id, the
// report body and its tokens, the crash reports of a previous run and the session's lifecycle.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "test_support/collector.h"
#include "config/config.h"
#include "foundation/paths.h"
#include "foundation/pyjson.h"
#include "foundation/version.h"
#include "support/telemetry.h"
#include "test_support/test_support.h"
#include "tools/http_fetch.h"

namespace {
namespace fs = std::filesystem;
namespace sup = tarv::support;
using tarv::Json;
using tarv::testing::Collector;
using tarv::testing::read_file;
using tarv::testing::TempDir;
using tarv::testing::write_file;

// Lists the queue directory, oldest first. Directory iteration has no defined order, but the names
// start with a 13-digit millisecond count, so sorting them as text sorts them by age. Temporary
// files are included, and a directory that does not exist yet gives an empty list.
std::vector<fs::path> pending(const fs::path& data) {
  std::vector<fs::path> out;
  if (!fs::exists(data / "telemetry/pending")) return out;
  for (const auto& e : fs::directory_iterator(data / "telemetry/pending")) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Parses the finished items in queue order. A leftover "x.json.tmp" has the extension ".tmp" and
// is skipped, so its half-written content does not reach the parser.
std::vector<Json> pending_items(const fs::path& data) {
  std::vector<Json> out;
  for (const auto& p : pending(data))
    if (p.extension() == ".json") out.push_back(Json::parse(read_file(p)));
  return out;
}

// Telemetry keeps its session state in the process, not in an object, so each test begins and ends
// with a reset and works in its own directory against its own collector.
class telemetry : public ::testing::Test {
 protected:
  void SetUp() override {
    tarv::foundation::AppPaths p;
    p.documents_dir = dir.path();
    tarv::foundation::set_app_paths(p);
    // The collector is reached over plain http on the loopback address, which the fetcher has to
    // be told to accept.
    tarv::tools::set_allow_loopback_http(true);
    ::setenv("TARV_ACCOUNT_URL", collector.url().c_str(), 1);
    sup::telemetry_reset_for_tests();
    // Drops a clock set by an earlier test. Such a clock can read a local variable of that test's
    // body, which no longer exists here.
    sup::telemetry_set_clock_for_tests(nullptr);
  }
  void TearDown() override {
    sup::telemetry_reset_for_tests();
    ::unsetenv("TARV_ACCOUNT_URL");
  }
  TempDir dir;
  // Built before SetUp runs, so its address is already known when the environment variable is set.
  Collector collector;
};

// The queue holds fifty items, and adding one more drops the oldest: after n = 0 to 50 have been
// queued, 1 to 50 remain.
TEST_F(telemetry, QueueKeepsTheNewestFiftyAndIgnoresTemporaryFiles) {
  for (int i = 0; i < 50; ++i) sup::telemetry_queue(dir.path(), "report", Json{{"n", i}});
  // The name sorts before every real item, so if temporary files counted towards the limit, this
  // would be the first file to be evicted.
  write_file(dir / "telemetry/pending/0000-leftover.json.tmp", "{");
  auto before = pending(dir.path());
  // Fifty items and the temporary file: reaching the limit has not evicted anything yet.
  ASSERT_EQ(before.size(), 51u);
  sup::telemetry_queue(dir.path(), "report", Json{{"n", 50}});
  auto items = pending_items(dir.path());
  ASSERT_EQ(items.size(), 50u);
  // Items queued within the same few milliseconds must still sort in the order they were added, or
  // the wrong one would be dropped and these two checks would fail.
  EXPECT_EQ(items.front()["body"]["n"], 1);
  EXPECT_EQ(items.back()["body"]["n"], 50);
  // The stored form of an item: the endpoint's name, then the body unchanged.
  EXPECT_EQ(items.back().dump(), R"({"endpoint":"report","body":{"n":50}})");
  EXPECT_TRUE(fs::exists(dir / "telemetry/pending/0000-leftover.json.tmp"));
  // The name: milliseconds, a hyphen, 8 lowercase hex digits.
  std::string name = pending(dir.path()).back().filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{13}-[0-9a-f]{8}\.json)"))) << name;
}

// Each answer decides the fate of its item. 200 and 204 remove it and count as sent, 404 removes
// it without counting, and 503 keeps it and ends the pass. The return value is the number
// delivered, not the number removed.
TEST_F(telemetry, FlushFollowsEachStatus) {
  EXPECT_EQ(sup::telemetry_flush(dir.path()), 0) << "empty queue";
  EXPECT_TRUE(collector.posted().empty());
  // Even numbers go to "report" and odd ones to "telemetry", so the order of the paths below also
  // shows the order of sending.
  for (int i = 0; i < 5; ++i) sup::telemetry_queue(dir.path(), i % 2 ? "telemetry" : "report", Json{{"n", i}});
  // Items that are not posts: deleted without a copy.
  write_file(dir / "telemetry/pending/0000000000001-aaaaaaaa.json", R"({"endpoint": "crash", "body": {}})");
  // These three names carry tiny time stamps and sort ahead of the real items, so the flush meets
  // them first. They must not use up a scripted answer: one has an endpoint that is not accepted,
  // this one a body that is not an object, and the next is not JSON.
  write_file(dir / "telemetry/pending/0000000000002-bbbbbbbb.json", R"({"endpoint": "report", "body": []})");
  write_file(dir / "telemetry/pending/0000000000003-cccccccc.json", "not json");
  // The answers go to n = 0, 1, 2 and 3 in turn; n = 4 is not attempted because the 503 stops the
  // pass.
  collector.script({200, 204, 404, 503});
  // An empty token means an anonymous post: the apikey header is sent, but no Authorization
  // header.
  EXPECT_EQ(sup::telemetry_flush(dir.path(), nullptr, std::string()), 2);
  auto posted = collector.posted();
  ASSERT_EQ(posted.size(), 4u);
  EXPECT_EQ(posted[0].path, "/functions/v1/report");
  EXPECT_EQ(posted[1].path, "/functions/v1/telemetry");
  EXPECT_EQ(posted[0].apikey, std::string(tarv::config::SUPABASE_KEY));
  EXPECT_FALSE(posted[0].has_authorization);
  auto left = pending_items(dir.path());
  ASSERT_EQ(left.size(), 2u) << "the 503 item and the one after it stay";
  EXPECT_EQ(left[0]["body"]["n"], 3);
  // A token, when given, goes as a bearer.
  collector.clear();
  // The two items left behind are sent by the next pass, so a 503 delays an item without losing
  // it.
  EXPECT_EQ(sup::telemetry_flush(dir.path(), nullptr, std::string("tok")), 2);
  EXPECT_EQ(collector.posted()[0].authorization, "Bearer tok");
  EXPECT_TRUE(pending(dir.path()).empty());
}

// Without an HTTP status, nothing is known about delivery, so the flush counts zero and keeps both
// items. A port that refuses the connection and one that stays silent are treated alike.
TEST_F(telemetry, FlushStopsWhenNothingAnswers) {
  sup::telemetry_queue(dir.path(), "report", Json{{"n", 1}});
  sup::telemetry_queue(dir.path(), "report", Json{{"n", 2}});
  ::setenv("TARV_ACCOUNT_URL", ("http://127.0.0.1:" + std::to_string(tarv::testing::closed_port())).c_str(), 1);
  EXPECT_EQ(sup::telemetry_flush(dir.path(), nullptr, std::string()), 0);
  EXPECT_EQ(pending_items(dir.path()).size(), 2u);
  tarv::testing::SilentPort silent;
  ::setenv("TARV_ACCOUNT_URL", ("http://127.0.0.1:" + std::to_string(silent.port())).c_str(), 1);
  EXPECT_EQ(sup::telemetry_flush(dir.path(), nullptr, std::string()), 0);
  EXPECT_EQ(pending_items(dir.path()).size(), 2u);
}

// The bad states are a missing id, 35 hex digits without hyphens, and an upper-case id whose first
// group has 16 digits. Each is replaced by a fresh id, which is then stored and returned from
// there on.
TEST_F(telemetry, InstallIdIsMadeWhenMissingOrMalformed) {
  const char* bad[] = {R"({"crash_log_size": 12})",
                       R"({"install_id": "0123456789abcdef0123456789abcdef012", "crash_log_size": 12})",
                       R"({"install_id": "0123456789ABCDEF-0123-4567-89AB-CDEF01234567", "crash_log_size": 12})"};
  fs::create_directories(dir / "telemetry");
  for (const char* text : bad) {
    write_file(dir / "telemetry/state.json", text);
    auto id = sup::telemetry_install_id(dir.path());
    // The id is optional, so this must stop the test before the value is dereferenced.
    ASSERT_TRUE(id);
    EXPECT_TRUE(
        std::regex_match(*id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    Json state = Json::parse(read_file(dir / "telemetry/state.json"));
    // Writing the id must preserve the other keys of the state. If the crash log counter were
    // lost, blocks that had already been reported would be sent again.
    EXPECT_EQ(state["crash_log_size"], 12);
    EXPECT_EQ(sup::telemetry_install_id(dir.path()), id) << "kept once valid";
    EXPECT_EQ(sup::telemetry_snapshot().install_id, id);
  }
  // A state file that holds valid JSON but no object gives no id at all, rather than a new one.
  write_file(dir / "telemetry/state.json", "[1]");
  EXPECT_FALSE(sup::telemetry_install_id(dir.path()));
}

// Covers the limits on a report's fields, then the rules for an error code, then the machine
// tokens on their own.
TEST_F(telemetry, ReportBodyTokensAndCodes) {
  Json r = sup::telemetry_report("user", "error", std::string(4100, 'x'), nullptr, "/home/demo",
                                 Json{{"arch", "x86_64"}}, "E_1.x-y");
  // The message is cut at 4000 characters, here from 4100.
  EXPECT_EQ(r["message"].get<std::string>().size(), 4000u);
  EXPECT_EQ(r["os"], "linux");
  EXPECT_EQ(r["app_version"], tarv::foundation::app_version().value_or("0.0.0"));
  // Building a report does not create an install id; the machine data holds what was passed in
  // until some other call has made one.
  EXPECT_EQ(r["machine"].dump(), R"({"arch":"x86_64"})") << "no install id yet";
  EXPECT_EQ(r["error_code"], "E_1.x-y");
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  // The order of the keys is part of the check, with the optional error_code last.
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "kind", "app_version", "os", "machine", "message", "log",
                                            "error_code"}));
  // A null out means that the input yields no code. The "x" in the last row is a marker for "some
  // code is returned", as the 64-character result is not compared.
  struct Code {
    Json in;
    const char* out;
  };
  // A code may have up to 64 characters, so 64 pass and 65 do not. A number is turned into text,
  // 404 into "404", but 0 counts as no error, and a blank or "!" rejects the whole value.
  const Code codes[] = {{0, nullptr},       {"", nullptr},
                        {nullptr, nullptr}, {"a b", nullptr},
                        {"a!", nullptr},    {std::string(65, 'a'), nullptr},
                        {404, "404"},       {std::string(64, 'a'), "x"}};
  for (const auto& c : codes) {
    auto got = sup::telemetry_error_code(c.in);
    EXPECT_EQ(got.has_value(), c.out != nullptr) << c.in.dump();
    if (got && std::string(c.out) != "x") EXPECT_EQ(*got, c.out);
  }
  Json m = sup::telemetry_machine();
  ASSERT_TRUE(m.contains("arch"));
  // The Windows version is gathered on Windows only, so the key is left out here rather than sent
  // empty.
  EXPECT_FALSE(m.contains("os_version"));
}

TEST_F(telemetry, PreferenceTokensMatchPython) {
  // Each key exercises one branch. defaultOutput becomes default_output with the value "custom",
  // since a path has characters a token may not have; the blank string becomes "default"; 24
  // characters pass and 25 become "custom"; sessionCookies, the list and "Bad Key" are dropped.
  // Numbers turn into text, so 2.0 must give "2.0" and 1e-07 must keep Python's spelling.
  Json settings = Json::parse(R"({"theme": "dark", "defaultOutput": "/home/demo/Videos", "startWithWindows": true,
    "minimizeToTray": false, "speed": 2.5, "two": 2.0, "tiny": 1e-07, "count": -3, "empty": "  ", "sessionCookies": "x",
    "list": [1], "ABCD": "abc", "long25": "aaaaaaaaaaaaaaaaaaaaaaaaa", "ok24": "aaaaaaaaaaaaaaaaaaaaaaaa", "sp": "a b",
    "Bad Key": true})");
  Json ours = sup::telemetry_prefs({settings});
  // The reference states the rules in a few lines. It tests for bool before int because a Python
  // bool is also an int, and true would otherwise be sent as the text "True".
  std::string py = tarv::testing::python(R"PY(
import json, re, sys
s = json.loads(sys.stdin.read())
KEY = re.compile(r"^[a-z0-9_.:-]{1,64}$"); PREF = re.compile(r"^[A-Za-z0-9_.+-]{1,24}$")
SECRET = re.compile(r"cookie|token|passw|secret|credential|session|auth|api.?key", re.I)
out = {}
for k, v in s.items():
    name = re.sub(r"(?<!^)(?=[A-Z])", "_", str(k)).lower()
    if not KEY.match(name) or SECRET.search(name): continue
    if isinstance(v, bool): out[name] = v
    elif isinstance(v, (int, float)): out[name] = str(v)[:24]
    elif isinstance(v, str): out[name] = v if PREF.match(v) else ("custom" if v.strip() else "default")
    if len(out) >= 80: break
sys.stdout.write(json.dumps(out))
)PY",
                                         settings.dump());
  // Python writes blanks after its separators, so its output is parsed and dumped again; what is
  // then compared is keys, values and order.
  EXPECT_EQ(ours.dump(), Json::parse(py).dump());
  Json many = Json::object();
  // The limit keeps the first eighty in insertion order, k0 to k79, not a sorted selection.
  for (int i = 0; i < 200; ++i) many["k" + std::to_string(i)] = true;
  Json eighty = sup::telemetry_prefs({many});
  EXPECT_EQ(eighty.size(), 80u);
  EXPECT_TRUE(eighty.contains("k79"));
  // Settings that are not an object are the caller's mistake and throw, unlike an odd value inside
  // them, which is skipped or replaced.
  EXPECT_THROW(sup::telemetry_prefs({Json::array({1})}), std::invalid_argument);
}

// The tail starts at the session's offset, so a report does not carry lines of an earlier run, and
// it is capped at 30000 bytes.
TEST_F(telemetry, LogTailFollowsTheSessionOffset) {
  EXPECT_EQ(sup::telemetry_log_tail(dir.path(), ""), "") << "no app.log";
  std::string log(40000, 'a');
  log += "\nCookie: secret\nlast line 0123456789";
  write_file(dir / "app.log", log);
  const int64_t size = static_cast<int64_t>(log.size());
  EXPECT_EQ(sup::telemetry_log_tail(dir.path(), "", size), "") << "the session wrote nothing";
  // Ten bytes before the end, so exactly the ten digits that close the log.
  EXPECT_EQ(sup::telemetry_log_tail(dir.path(), "", size - 10), "0123456789");
  // No offset, an offset of 0 and one past the end all give the same tail. The last case arises
  // when the log has become shorter than it was at the session's start, and the offset then says
  // nothing useful.
  for (auto start : {std::optional<int64_t>(), std::optional<int64_t>(0), std::optional<int64_t>(size + 5)}) {
    std::string t = sup::telemetry_log_tail(dir.path(), "", start);
    EXPECT_EQ(t.size(), 29997u) << "the last 30000 bytes, then scrubbed (\"secret\" became \"***\")";
    EXPECT_NE(t.find("Cookie: ***\nlast line"), std::string::npos);
  }
}

// An entry counts as failed when it is an object with neither success nor cancelled set. The first
// three entries are therefore skipped, and the two detailed ones plus the thirty with just a title
// give 32.
TEST_F(telemetry, DiagFailuresListsScrubbedFailedJobs) {
  Json history = Json::array();
  history.push_back(Json{{"success", true}, {"title", "ok"}});
  history.push_back(Json{{"cancelled", true}});
  history.push_back("not an object");
  history.push_back(Json{{"title", ""},
                         {"error", "failed at /home/demo/x"},
                         {"errorDetail", Json{{"code", "E1"}, {"attempts", 0}, {"lastError", "Cookie: abc"}}},
                         {"command", "yt-dlp -p hunter2 URL"}});
  history.push_back(Json{{"origin", "extension"}, {"errorDetail", "text"}, {"date", "d"}});
  for (int i = 0; i < 30; ++i) history.push_back(Json{{"title", "t" + std::to_string(i)}});
  Json f = sup::diag_failures(history, "/home/demo", 20);
  ASSERT_EQ(f.size(), 20u);
  // Empty fields such as the title are left out, but attempts = 0 is kept because zero is
  // information. The fields of errorDetail are lifted to the top level, lastError under the name
  // raw_error, and a missing origin becomes "app".
  EXPECT_EQ(
      f[0].dump(),
      R"({"origin":"app","message":"failed at ~/x","code":"E1","attempts":0,"raw_error":"Cookie: ***","command":"yt-dlp -p *** URL"})");
  // An errorDetail that is plain text has no fields to lift, so it adds nothing.
  EXPECT_EQ(f[1].dump(), R"({"date":"d","origin":"extension"})");
  // A history that is not an array gives an empty list instead of an error.
  EXPECT_EQ(sup::diag_failures(Json::object(), "", 20).size(), 0u);
  EXPECT_EQ(sup::diag_failures(history, "", 50).size(), 32u);
}

// Makes one crash log block: a header line, a short stack and the summary as the last line. The
// summary is what a report uses as its message, so the tests identify blocks by it.
std::string block(const std::string& summary) {
  return "=== 2026-10-22T14:03:07 [main] Tarv ?\nStack (most recent call last):\n  f\n" + summary + "\n";
}

// Reading starts at crash_log_size, the length already handled. Seven new blocks give five
// reports, E: 2 to E: 6, oldest first.
TEST_F(telemetry, CollectReportsTheLastFiveNewBlocks) {
  std::string log;
  for (int i = 0; i < 7; ++i) log += block("E: " + std::to_string(i));
  write_file(dir / "crash_log.txt", log);
  EXPECT_EQ(sup::telemetry_collect_crashes(dir.path(), "", Json::object()), 5);
  auto items = pending_items(dir.path());
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0]["body"]["message"], "E: 2");
  EXPECT_EQ(items[4]["body"]["message"], "E: 6");
  EXPECT_EQ(items[4]["body"]["source"], "auto");
  EXPECT_EQ(items[4]["body"]["kind"], "crash");
  // The report's log is the block followed by the tail of app.log; there is no app.log here, so
  // the part after the separator is empty.
  EXPECT_EQ(items[4]["body"]["log"], block("E: 6") + "\n--- app.log ---\n");
  // The counter moves to the end of the file, past the two blocks that were left out, so those are
  // not reported later.
  EXPECT_EQ(Json::parse(read_file(dir / "telemetry/state.json"))["crash_log_size"], log.size());
  EXPECT_EQ(sup::telemetry_collect_crashes(dir.path(), "", Json::object()), 0) << "nothing new";
  // Only blanks: no report, the counter still moves.
  std::ofstream(dir / "crash_log.txt", std::ios::app) << "\n  \n";
  EXPECT_EQ(sup::telemetry_collect_crashes(dir.path(), "", Json::object()), 0);
  // The appended newline, two blanks and newline are four bytes.
  EXPECT_EQ(Json::parse(read_file(dir / "telemetry/state.json"))["crash_log_size"], log.size() + 4);
  // A counter that is not a number counts as 0 and is rewritten.
  write_file(dir / "telemetry/state.json", R"({"install_id": "x", "crash_log_size": "abc"})");
  fs::remove_all(dir / "telemetry/pending");
  // Read from 0 again, the same seven blocks give five reports once more.
  EXPECT_EQ(sup::telemetry_collect_crashes(dir.path(), "", Json::object()), 5);
  Json state = Json::parse(read_file(dir / "telemetry/state.json"));
  EXPECT_EQ(state["crash_log_size"], log.size() + 4);
  // Collecting changes the counter alone; even a malformed install id is carried over as it was.
  EXPECT_EQ(state["install_id"], "x");
}

// When both do not fit in 30000 bytes, the tail of app.log gives way and the block stays whole at
// the front, since the block is what explains the crash.
TEST_F(telemetry, CrashLogKeepsTheBlockWhenTheTailIsLong) {
  write_file(dir / "app.log", std::string(50000, 't'));
  write_file(dir / "crash_log.txt", block("E: long session"));
  EXPECT_EQ(sup::telemetry_collect_crashes(dir.path(), "", Json::object()), 1);
  std::string l = pending_items(dir.path())[0]["body"]["log"];
  EXPECT_EQ(l.size(), 30000u);
  // A search limited to position 0 checks that the text starts with the block, the separator and
  // the tail.
  EXPECT_EQ(l.rfind(block("E: long session") + "\n--- app.log ---\nttt", 0), 0u);
}

// A session marker still on disk means that its run did not end by itself. Its packet is queued in
// all four cases, but the abnormal-exit report is made only if the run was neither stopped on
// purpose nor explained by a crash block, which supplies the message instead.
TEST_F(telemetry, DeadSessionsAreReportedOnce) {
  struct Case {
    const char* phase;
    bool stopped;
    bool with_block;
    const char* message;  // nullptr: no abnormal-exit report
  };
  const Case cases[] = {{"starting", false, false, "Crash during startup (native crash or app killed)"},
                        {"running", false, false, "Unexpected exit (native crash or app killed)"},
                        {"running", true, false, nullptr},
                        {"running", false, true, "E: block"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.phase) + (c.stopped ? " stopped" : "") + (c.with_block ? " block" : ""));
    // Removes the state file too, so the crash counter of the case before cannot hide this case's
    // block.
    fs::remove_all(dir / "telemetry");
    fs::remove(dir / "crash_log.txt");
    fs::create_directories(dir / "telemetry");
    // The packet stored in the marker claims a clean exit; the collector has to turn that to false
    // before queueing it.
    write_file(dir / "telemetry/session.json",
               Json{{"session_id", "s1"},
                    {"phase", c.phase},
                    {"log_offset", 0},
                    {"packet", Json{{"session_id", "s1"}, {"clean_exit", true}, {"counters", Json::object()}}}}
                   .dump());
    if (c.stopped) write_file(dir / "telemetry/stopped", "1");
    if (c.with_block) write_file(dir / "crash_log.txt", block("E: block"));
    int n = sup::telemetry_collect_crashes(dir.path(), "", Json::object());
    auto items = pending_items(dir.path());
    // The packet, plus a report where one is due. The test must stop here on a mismatch, as
    // items[1] is read below.
    ASSERT_EQ(items.size(), c.message ? 2u : 1u);
    EXPECT_EQ(items[0]["endpoint"], "telemetry") << "the packet first";
    EXPECT_EQ(items[0]["body"]["clean_exit"], false);
    // The return value counts reports, so the packet is not included.
    EXPECT_EQ(n, c.message ? 1 : 0);
    if (c.message) EXPECT_EQ(items[1]["body"]["message"], c.message);
    // The marker and the stop flag are both consumed, so the dead run is not reported twice and
    // the flag cannot silence a later crash.
    EXPECT_FALSE(fs::exists(dir / "telemetry/session.json"));
    EXPECT_FALSE(fs::exists(dir / "telemetry/stopped"));
  }
  // A marker of another instance (marker false) is neither read nor removed.
  fs::remove_all(dir / "telemetry");
  fs::remove(dir / "crash_log.txt");
  fs::create_directories(dir / "telemetry");
  write_file(dir / "telemetry/session.json", R"({"session_id": "s2", "phase": "running"})");
  EXPECT_EQ(sup::telemetry_collect_crashes(dir.path(), "", Json::object(), false), 0);
  EXPECT_TRUE(fs::exists(dir / "telemetry/session.json"));
  write_file(dir / "telemetry/session.json", R"({"phase": "running"})");
  EXPECT_EQ(sup::telemetry_collect_crashes(dir.path(), "", Json::object()), 0);
  EXPECT_TRUE(fs::exists(dir / "telemetry/session.json")) << "no session id: left alone";
}

// Follows one session on a clock the test moves by hand, in seconds: counting needs a started
// session, the marker on disk lags behind the counters in memory, and the end sends the packet and
// removes the marker.
TEST_F(telemetry, SessionStartCountReadyEnd) {
  EXPECT_FALSE(sup::telemetry_count(dir.path(), "early")) << "before the start";
  double now = 1'000'000;
  sup::telemetry_set_clock_for_tests([&now] { return now; });
  write_file(dir / "app_settings.json", R"({"theme": "dark"})");
  write_file(dir / "app.log", "0123456789");
  // False means that no earlier run had a crash to report.
  EXPECT_FALSE(sup::telemetry_start(dir.path(), ""));
  Json marker = Json::parse(read_file(dir / "telemetry/session.json"));
  EXPECT_EQ(marker["phase"], "starting");
  // The ten bytes already in app.log belong to an earlier run, so the session's own part starts at
  // 10.
  EXPECT_EQ(marker["log_offset"], 10);
  EXPECT_EQ(marker["packet"]["prefs"].dump(), R"({"theme":"dark"})");
  // A counter name must be a string of 1 to 64 characters without capitals or blanks; anything
  // else is refused and leaves the counters alone.
  for (const Json& bad : {Json("Upper"), Json("a b"), Json(""), Json(std::string(65, 'a')), Json(5)})
    EXPECT_FALSE(sup::telemetry_count(dir.path(), bad)) << bad.dump();
  EXPECT_TRUE(sup::telemetry_count(dir.path(), std::string(64, 'a')));
  EXPECT_TRUE(sup::telemetry_count(dir.path(), "page:send"));
  now += 10;
  EXPECT_TRUE(sup::telemetry_count(dir.path(), "page:send"));
  // The marker is not rewritten on each count, to spare the disk. At 10 s it still has the empty
  // counters from the start; at 41 s the next count writes all three.
  EXPECT_EQ(Json::parse(read_file(dir / "telemetry/session.json"))["packet"]["counters"].size(), 0u)
      << "10 s: no write";
  now += 31;
  EXPECT_TRUE(sup::telemetry_count(dir.path(), "page:send"));
  EXPECT_EQ(Json::parse(read_file(dir / "telemetry/session.json"))["packet"]["counters"]["page:send"], 3);
  for (int i = 0; i < 600; ++i) sup::telemetry_count(dir.path(), "k" + std::to_string(i));
  // The limit is on distinct names. Two exist already, so 498 of the 600 new ones are taken and
  // the rest are refused.
  EXPECT_EQ(sup::telemetry_snapshot().counters.size(), 500u);
  EXPECT_TRUE(sup::telemetry_count(dir.path(), "page:send")) << "an existing key still counts";
  sup::telemetry_mark_ready(dir.path());
  EXPECT_EQ(Json::parse(read_file(dir / "telemetry/session.json"))["phase"], "running");
  // 10 + 31 + 59.9 gives 100.9 s, and the packet must say 100: the duration is cut, not rounded.
  now += 59.9;
  collector.clear();
  sup::telemetry_end(dir.path());
  EXPECT_FALSE(fs::exists(dir / "telemetry/session.json"));
  auto posted = collector.posted();
  ASSERT_FALSE(posted.empty());
  const Json& packet = posted.back().body;
  EXPECT_EQ(posted.back().path, "/functions/v1/telemetry");
  EXPECT_EQ(packet["clean_exit"], true);
  EXPECT_EQ(packet["duration_s"], 100);
  // Counted four times: three before the flood of names and once after it.
  EXPECT_EQ(packet["counters"]["page:send"], 4);
  // The start on the test's clock, 1,000,000 s after the epoch, in UTC.
  EXPECT_EQ(packet["started_at"], "1970-01-12T13:46:40Z");
  EXPECT_TRUE(sup::telemetry_count(dir.path(), "page:send")) << "after the end: counted, no marker";
  EXPECT_FALSE(fs::exists(dir / "telemetry/session.json"));
  sup::telemetry_end(dir.path());  // a second end does nothing
  EXPECT_TRUE(pending(dir.path()).empty());
}

TEST_F(telemetry, KilledStartupIsReportedAtTheNextStart) {
  // A run that died before its page was ready: the next start waits for the flush and reports it.
  fs::create_directories(dir / "telemetry");
  write_file(dir / "telemetry/session.json", Json{{"session_id", "dead"},
                                                  {"phase", "starting"},
                                                  {"log_offset", 0},
                                                  {"packet", Json{{"session_id", "dead"}, {"clean_exit", true}}}}
                                                 .dump());
  // True tells the caller that a crash of an earlier run was reported. The posts can be read right
  // after the call because the start waits for them in this case.
  EXPECT_TRUE(sup::telemetry_start(dir.path(), ""));
  auto posted = collector.posted();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].body["session_id"], "dead");
  EXPECT_EQ(posted[0].body["clean_exit"], false);
  EXPECT_EQ(posted[1].body["message"], "Crash during startup (native crash or app killed)");
  // The start makes the install id before it reports, so the report carries it.
  ASSERT_TRUE(posted[1].body["machine"].contains("install_id"));
  // The end without flush queues the packet and sends nothing.
  collector.clear();
  sup::telemetry_end(dir.path(), false);
  // The packet stays on disk for a later flush.
  EXPECT_EQ(pending_items(dir.path()).size(), 1u);
  EXPECT_TRUE(collector.posted().empty());
}

// The crashing process reports for itself: its packet goes first, marked as not clean, then the
// new block, without waiting for another start.
TEST_F(telemetry, CrashNowSendsTheNewBlockAtOnce) {
  sup::telemetry_start(dir.path(), "");
  write_file(dir / "crash_log.txt", block("std::runtime_error: boom"));
  // Forgets whatever the start may have posted, so the count below covers the crash alone.
  collector.clear();
  sup::telemetry_crash_now(dir.path(), "");
  auto posted = collector.posted();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].body["clean_exit"], false);
  EXPECT_EQ(posted[1].body["message"], "std::runtime_error: boom");
  // Marking the session as ended makes the later telemetry_end a no-op; otherwise a second packet
  // would claim a clean exit.
  EXPECT_TRUE(sup::telemetry_snapshot().ended);
  EXPECT_FALSE(fs::exists(dir / "telemetry/session.json"));
  sup::telemetry_end(dir.path());  // nothing more
  EXPECT_TRUE(pending(dir.path()).empty());
  // A process that never started a session leaves another instance's marker alone.
  sup::telemetry_reset_for_tests();
  // After the reset this process has no session of its own, so the marker must belong to another
  // running instance.
  write_file(dir / "telemetry/session.json", R"({"session_id": "other", "phase": "running"})");
  sup::telemetry_crash_now(dir.path(), "");
  EXPECT_TRUE(fs::exists(dir / "telemetry/session.json"));
}

}  // namespace
