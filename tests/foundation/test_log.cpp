// The application log: record format (python3's logging as the oracle), rotation, masking of secrets.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "foundation/masking.h"
#include "test_support/log_capture.h"
#include "test_support/test_support.h"

namespace fs = std::filesystem;
using namespace tarv::foundation;
using tarv::testing::python;
using tarv::testing::read_file;
using tarv::testing::TempDir;
using tarv::testing::write_file;

namespace {

struct LogFixture : ::testing::Test {
  TempDir dir;
  fs::path log = dir / "app.log";
  void SetUp() override {
    reset_app_logger();
    ASSERT_TRUE(setup_app_logger(log));
  }
  void TearDown() override { reset_app_logger(); }
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace

TEST(LogFormat, MatchesPythonLogging) {
  // Instants on either side of a daylight-saving change where the zone has one, and a plain one; one python3
  // run formats them all.
  const long long epochs[] = {1767355445, 1774746000, 1792000000};
  const std::pair<LogLevel, const char*> levels[] = {{LogLevel::INFO, "INFO"},
                                                     {LogLevel::WARNING, "WARNING"},
                                                     {LogLevel::ERROR, "ERROR"},
                                                     {LogLevel::CRITICAL, "CRITICAL"}};
  const std::string msg = "job start: caf\xc3\xa9 %s 100%";
  std::string ours, cases;
  for (long long epoch : epochs) {
    for (auto [level, name] : levels) {
      ours += format_log_record(std::chrono::system_clock::from_time_t(epoch), level, msg);
      cases += std::to_string(epoch) + " " + name + "\n";
    }
  }
  std::string oracle = python(
      "import logging,sys\n"
      "f=logging.Formatter('%(asctime)s [%(levelname)s] %(message)s','%Y-%m-%d %H:%M:%S')\n"
      "out=''\n"
      "for line in sys.stdin.read().split('\\n'):\n"
      "  if not line: continue\n"
      "  e,l=line.split()\n"
      "  r=logging.LogRecord('tarv',getattr(logging,l),'',0,'%s',('job start: caf\\u00e9 %s 100%',),None)\n"
      "  r.created=int(e)+0.25\n"
      "  out+=f.format(r)+'\\n'\n"
      "sys.stdout.buffer.write(out.encode())\n",
      cases);
  EXPECT_EQ(ours, oracle);
  EXPECT_EQ(format_log_record(std::chrono::system_clock::from_time_t(0), LogLevel::ERROR, "m", "trace 1\ntrace 2\n")
                .substr(19),
            " [ERROR] m\ntrace 1\ntrace 2\n");
}

TEST_F(LogFixture, SecondSetUpKeepsOneHandler) {
  TempDir other;
  EXPECT_TRUE(setup_app_logger(other / "app.log"));
  log_info("once");
  log_record(LogLevel::DEBUG, "below the threshold");
  auto lines = lines_of(read_file(log));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[INFO] once"), std::string::npos);
  EXPECT_FALSE(fs::exists(other / "app.log"));
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(LogFixture, RotatesAtFiveMebibytesWithTwoBackups) {
  const std::string chunk(1024 * 1024 - 40, 'x');  // each record just under 1 MiB with its prefix
  auto backup = [&](int n) { return fs::path(log.string() + "." + std::to_string(n)); };
  for (int i = 0; i < 5; ++i) log_info(chunk);
  const auto five = fs::file_size(log);
  EXPECT_LT(five, LOG_MAX_BYTES);
  EXPECT_FALSE(fs::exists(backup(1)));
  log_info("sixth " + chunk);  // would reach 5 MiB: goes into a fresh file
  EXPECT_EQ(fs::file_size(backup(1)), five);
  EXPECT_NE(read_file(log).find("[INFO] sixth"), std::string::npos);
  for (int i = 0; i < 5; ++i) log_info("second " + chunk);
  const std::string first_backup = read_file(backup(1));
  for (int i = 0; i < 5; ++i) log_info("third " + chunk);
  EXPECT_EQ(read_file(backup(2)), first_backup);
  for (int i = 0; i < 5; ++i) log_info("fourth " + chunk);
  EXPECT_FALSE(fs::exists(backup(3)));
  EXPECT_EQ(read_file(backup(2)).find("[INFO] sixth"), std::string::npos);  // the oldest is gone
  for (auto p : {log, backup(1), backup(2)}) EXPECT_LE(fs::file_size(p), LOG_MAX_BYTES);
}

TEST_F(LogFixture, EmptyLogIsNeverRotatedAndAFullOneRotatesBeforeTheFirstLine) {
  log_info(std::string(LOG_MAX_BYTES + 10, 'y'));
  EXPECT_FALSE(fs::exists(log.string() + ".1"));
  reset_app_logger();
  ASSERT_TRUE(setup_app_logger(log));
  log_info("next run");
  EXPECT_GT(fs::file_size(log.string() + ".1"), LOG_MAX_BYTES);
  EXPECT_NE(read_file(log).find("next run"), std::string::npos);
}

TEST_F(LogFixture, ThreadsNeverInterleaveWithinALine) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) log_info("thread " + std::to_string(t) + " " + std::string(300, 'a' + t));
    });
  }
  for (auto& th : threads) th.join();
  auto lines = lines_of(read_file(log));
  ASSERT_EQ(lines.size(), 1600u);
  for (const auto& l : lines) {
    auto pos = l.find("] thread ");
    ASSERT_NE(pos, std::string::npos);
    char c = l.back();
    EXPECT_EQ(l.substr(l.size() - 300), std::string(300, c));
  }
}

TEST_F(LogFixture, PageRelayLevelsCutAndMasking) {
  struct Case {
    const char* level;
    const char* expect;
  } cases[] = {
      {"ERROR", "[ERROR]"}, {"Error", "[ERROR]"}, {"warn", "[WARNING]"}, {"fatal", "[WARNING]"}, {"None", "[WARNING]"}};
  for (const auto& c : cases) EXPECT_TRUE(log_frontend(c.level, "boom").ok);
  log_frontend("error", std::string(5000, 'z'));
  log_frontend("error", "upload failed --password hunter2");
  auto lines = lines_of(read_file(log));
  ASSERT_EQ(lines.size(), 7u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_NE(lines[i].find(std::string(cases[i].expect) + " [front] boom"), std::string::npos) << lines[i];
  }
  EXPECT_EQ(lines[5].size(), std::string("2026-01-01 00:00:00 [ERROR] [front] ").size() + 4000);
  EXPECT_NE(lines[6].find("--password ***"), std::string::npos);
  EXPECT_EQ(lines[6].find("hunter2"), std::string::npos);
}

// Whoever writes a line, it reaches the file masked: a link's secret parameters among others.
TEST_F(LogFixture, EveryLineIsMasked) {
  log_info("Opening https://cdn.example/v.mp4?token=tok123&sig=sig456&password=pw789&x=1");
  log_record(LogLevel::ERROR, "probe failed", "yt-dlp -Upcorrecthorse https://h/v?auth=au1");
  const std::string text = read_file(log);
  for (const char* secret : {"tok123", "sig456", "pw789", "correcthorse", "au1"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
  EXPECT_NE(text.find("?token=***&sig=***&password=***&x=1"), std::string::npos) << text;
}

TEST_F(LogFixture, JobStartLineIsMaskedAndCut) {
  log_job_start("yt-dlp -u alice --password \"p w\" --add-header \"Cookie: sid=1\" " + std::string(3000, 'u'));
  const std::string text = read_file(log);
  EXPECT_NE(text.find("[INFO] job start: yt-dlp -u *** --password *** --add-header \"Cookie: ***\" uuu"),
            std::string::npos);
  EXPECT_EQ(text.find("alice"), std::string::npos);
  EXPECT_EQ(text.find("sid=1"), std::string::npos);
  EXPECT_NE(text.find("u...\n"), std::string::npos);
}

// The test sink takes the records in the file's place, masked as the file would get them, from any thread;
// once it is removed the file gets them again.
TEST_F(LogFixture, TestSinkTakesMaskedRecordsInsteadOfTheFile) {
  {
    LogCapture capture;
    log_info("Opening https://cdn.example/v.mp4?token=tok123");
    log_warning("slow {}", 3);
    log_record(LogLevel::ERROR, "probe failed", "trace 1\nyt-dlp -Upcorrecthorse https://h/v?auth=au1");
    log_critical("gone");
    log_record(LogLevel::DEBUG, "below the threshold");
    std::thread([] { log_info("from a thread"); }).join();
    EXPECT_EQ(capture.numbered(),
              (std::vector<std::string>{"20 Opening https://cdn.example/v.mp4?token=***", "30 slow 3",
                                        "40 probe failed", "50 gone", "20 from a thread"}));
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[2].detail.find("correcthorse"), std::string::npos) << records[2].detail;
    EXPECT_EQ(records[2].detail.find("au1"), std::string::npos) << records[2].detail;
    EXPECT_EQ(records[2].detail.rfind("trace 1\n", 0), 0u) << records[2].detail;
    EXPECT_EQ(records[0].detail, "");
    EXPECT_FALSE(fs::exists(log) && fs::file_size(log) > 0) << read_file(log);
  }
  log_info("after the capture");
  auto lines = lines_of(read_file(log));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[INFO] after the capture"), std::string::npos);
}

TEST(Masking, CommandLines) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"yt-dlp --username alice URL", "yt-dlp --username *** URL"},
      {"yt-dlp --password=s3cr3t URL", "yt-dlp --password=*** URL"},
      {"yt-dlp --password \"two words\" URL", "yt-dlp --password *** URL"},
      {"yt-dlp --password 'two words' URL", "yt-dlp --password *** URL"},
      {"yt-dlp --video-password v1 --ap-password a1 URL", "yt-dlp --video-password *** --ap-password *** URL"},
      {"yt-dlp --ap-username bob --twofactor 123456", "yt-dlp --ap-username *** --twofactor ***"},
      {"yt-dlp --cookies-from-browser chrome URL", "yt-dlp --cookies-from-browser *** URL"},
      {"yt-dlp --cookies /tmp/c.txt URL", "yt-dlp --cookies *** URL"},
      {"yt-dlp --client-certificate-password pw URL", "yt-dlp --client-certificate-password *** URL"},
      {"gallery-dl -u alice -p hunter2 URL", "gallery-dl -u *** -p *** URL"},
      {"yt-dlp -2 654321 URL", "yt-dlp -2 *** URL"},
      {"yt-dlp --PASSWORD secret", "yt-dlp --PASSWORD secret"},
      {"yt-dlp --add-header \"Cookie: sid=abc; t=1\" URL", "yt-dlp --add-header \"Cookie: ***\" URL"},
      {"yt-dlp --add-header 'authorization:Bearer xyz' URL", "yt-dlp --add-header 'authorization:***' URL"},
      {"yt-dlp --add-header COOKIE : a=b URL", "yt-dlp --add-header COOKIE : ***"},
      {"ffmpeg -i in.mp4 -preset slow -pix_fmt yuv420p out.mp4",
       "ffmpeg -i in.mp4 -preset slow -pix_fmt yuv420p out.mp4"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.in), c.out) << c.in;
}

// The forms found by the hostile test: URL credentials, attached short values, every abbreviation yt-dlp
// accepts of a secret option, proxies, credential-named headers, ffmpeg's options, and a header value that
// stops at its line end.
TEST(Masking, EveryFormOfASecret) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"yt-dlp https://alice:hunter2@example.org/v", "yt-dlp https://alice:***@example.org/v"},
      {"ERROR: unable to open ftp://bob:pw@h/x and http://h/y",
       "ERROR: unable to open ftp://bob:***@h/x and http://h/y"},
      {"yt-dlp -phunter2 -ualice URL", "yt-dlp -p*** -u*** URL"},
      {"yt-dlp -2123456 URL", "yt-dlp -2*** URL"},
      {"yt-dlp --pass hunter2 URL", "yt-dlp --pass *** URL"},
      {"yt-dlp --passw=hunter2 URL", "yt-dlp --passw=*** URL"},
      {"yt-dlp --video-pass hunter2 URL", "yt-dlp --video-pass *** URL"},
      {"yt-dlp --user alice --tw 123456 URL", "yt-dlp --user *** --tw *** URL"},
      {"yt-dlp --client-certificate c.pem --client-certificate-key k.pem --client-certificate-pass pw",
       "yt-dlp --client-certificate c.pem --client-certificate-key k.pem --client-certificate-pass ***"},
      {"yt-dlp --proxy socks5://u:hunter2@127.0.0.1:1080 URL", "yt-dlp --proxy socks5://u:***@127.0.0.1:1080 URL"},
      {"yt-dlp --proxy u:hunter2@127.0.0.1:1080 URL", "yt-dlp --proxy u:***@127.0.0.1:1080 URL"},
      {"yt-dlp --add-header \"X-Api-Key: hunter2\" URL", "yt-dlp --add-header \"X-Api-Key: ***\" URL"},
      {"yt-dlp --add-header X-Auth-Token:hunter2 URL", "yt-dlp --add-header X-Auth-Token:***"},
      {"ffmpeg -cookies \"sid=hunter2\" -headers 'X: y' -password hunter2 -i http://h/v out.mp4",
       "ffmpeg -cookies *** -headers *** -password *** -i http://h/v out.mp4"},
      {"line1 Cookie: a=b\nline2 keep me\nline3 yt-dlp -p hunter2 URL\n",
       "line1 Cookie: ***\nline2 keep me\nline3 yt-dlp -p *** URL\n"},
      {"Authorization: Bearer x\r\nnext line", "Authorization: ***\r\nnext line"},
      // Not secrets: ffmpeg's own options beginning with p or u, and numbers.
      {"ffmpeg -preset:v slow -profile:v high -pix_fmt yuv420p -progress pipe:1 -user_agent UA -update 1 x",
       "ffmpeg -preset:v slow -profile:v high -pix_fmt yuv420p -progress pipe:1 -user_agent UA -update 1 x"},
      {"mean_volume: -20.5 dB", "mean_volume: -20.5 dB"},
      // Runs of short flags ending with a secret option and its attached value.
      {"yt-dlp -Upcorrecthorse -iualice -qvphunter2 URL", "yt-dlp -Up*** -iu*** -qvp*** URL"},
      {"Blocked injected yt-dlp option: -Upcorrecthorse", "Blocked injected yt-dlp option: -Up***"},
      // Secret parameters of a link.
      {"GET https://cdn.example/v.mp4?token=abc123&sig=def&x=1#access_token=zz",
       "GET https://cdn.example/v.mp4?token=***&sig=***&x=1#access_token=***"},
      {"opening http://h/p?PASSWORD=hunter2&page=2", "opening http://h/p?PASSWORD=***&page=2"},
      // A Netscape cookie-file line (tabs, or JSON's "\t"), a #HttpOnly_ one, a bare JWT, GitHub tokens.
      {".example.com\tTRUE\t/\tFALSE\t1799999999\tsid\tcookiesecret1\nnext",
       ".example.com\tTRUE\t/\tFALSE\t1799999999\tsid\t***\nnext"},
      {"#HttpOnly_.x.org\tTRUE\t/a b\tTRUE\t0\tSAPISID\tv a l", "#HttpOnly_.x.org\tTRUE\t/a b\tTRUE\t0\tSAPISID\t***"},
      {"jar \".h.com\\tFALSE\\t/\\tFALSE\\t0\\tk\\tcookiesecret2\\n.b\"",
       "jar \".h.com\\tFALSE\\t/\\tFALSE\\t0\\tk\\t***\\n.b\""},
      {"token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl_-x done", "token *** done"},
      {"x=eyJhbGciOiJub25lIn0.eyJzdWIiOiIxIn0. next", "x=*** next"},
      {"ghp_AbCdEf0123456789AbCdEf0123456789AbCd gho_AbCdEf0123456789AbCdEf0123456789AbCd", "ghp_*** gho_***"},
      {"'ghs_AbCdEf0123456789AbCdEf01' github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyz",
       "'ghs_***' github_pat_***"},
      // Not secrets: a tab-separated table, a file named eyJ..., a word beginning with gh.
      {"name\tTRUE\tx\tsize 1", "name\tTRUE\tx\tsize 1"},
      {"saved eyJhbGciOi.mp4 and ghp_short", "saved eyJhbGciOi.mp4 and ghp_short"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.in), c.out) << c.in;

  std::vector<std::string> in = {"yt-dlp",
                                 "-phunter2",
                                 "--pass",
                                 "hunter2",
                                 "--video-pass=hunter2",
                                 "--proxy",
                                 "u:hunter2@h:1",
                                 "--add-header",
                                 "X-Api-Key: hunter2",
                                 "https://a:hunter2@h/v",
                                 "-password",
                                 "hunter2",
                                 "-2123456"};
  std::vector<std::string> out = {"yt-dlp",
                                  "-p***",
                                  "--pass",
                                  "***",
                                  "--video-pass=***",
                                  "--proxy",
                                  "u:***@h:1",
                                  "--add-header",
                                  "X-Api-Key: ***",
                                  "https://a:***@h/v",
                                  "-password",
                                  "***",
                                  "-2***"};
  EXPECT_EQ(mask_secret_args(in), out);
  EXPECT_EQ(mask_secret_args({"yt-dlp", "-Upcorrecthorse", "https://h/v?sig=s1"}),
            (std::vector<std::string>{"yt-dlp", "-Up***", "https://h/v?sig=***"}));
}

TEST(Masking, ArgumentLists) {
  std::vector<std::string> in = {"yt-dlp",
                                 "-u",
                                 "alice",
                                 "--password=pw",
                                 "--add-header",
                                 "Cookie: a=b",
                                 "--video-password",
                                 "v",
                                 "--cookies-from-browser=firefox",
                                 "URL"};
  std::vector<std::string> out = {"yt-dlp",
                                  "-u",
                                  "***",
                                  "--password=***",
                                  "--add-header",
                                  "Cookie: ***",
                                  "--video-password",
                                  "***",
                                  "--cookies-from-browser=***",
                                  "URL"};
  EXPECT_EQ(mask_secret_args(in), out);
}

TEST(Masking, CommandForLogCap) {
  EXPECT_EQ(command_for_log(""), "");
  std::string exact(2000, 'a');
  EXPECT_EQ(command_for_log(exact), exact);
  std::string longer(2001, 'a');
  std::string logged = command_for_log(longer);
  EXPECT_EQ(logged.size(), 2003u);
  EXPECT_EQ(logged.substr(2000), "...");
  // The cut counts characters, not bytes, and never splits one.
  std::string accents;
  for (int i = 0; i < 2001; ++i) accents += "\xc3\xa9";
  EXPECT_EQ(command_for_log(accents), accents.substr(0, 4000) + "...");
}
