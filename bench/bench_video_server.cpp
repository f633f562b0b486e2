// The video server against python3 -m http.server on one generated 1 GiB media file (a clip looped by stream
// copy; warm cache), in interleaved
// pairs (medians with min-max, the load printed): the time of a full GET by curl (cat of the file printed
// beside, as the floor); then 200 random 64 KiB range requests made while a full stream is open on another
// connection, with the median and 95th percentile time to first byte. Goals: throughput at least 0.8 of
// python's (its time over ours), seek p95 under 5 ms. BENCH_VIDEO_MIB sets the file size, BENCH_PAIRS the
// pairs (default 5). Run: build/bench/bench_video_server
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "servers/video_server.h"
#include "test_support/shell_app.h"
#include "test_support/test_support.h"
#include "bench_timing.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tarv::testing::run_command;

using namespace tarv::bench;

namespace {
// One range request on a fresh connection: milliseconds to the first byte of the answer; the rest is read.
double range_ttfb_ms(int port, const std::string& target, unsigned long long start) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nRange: bytes=" + std::to_string(start) + "-" + std::to_string(start + 65535) +
                          "\r\nConnection: close\r\n\r\n";
  auto t0 = Clock::now();
  ::send(fd, req.data(), req.size(), 0);
  char buf[65536];
  double ttfb = -1;
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    if (ttfb < 0) ttfb = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  ::close(fd);
  return ttfb;
}
}  // namespace

int main() {
  const unsigned long long mib =
      std::getenv("BENCH_VIDEO_MIB") ? std::strtoull(std::getenv("BENCH_VIDEO_MIB"), nullptr, 10) : 1024;
  tarv::testing::TempDir dir;
  // Real media (the server refuses what is not): a 10-s H.264 clip at a high rate, looped by stream copy to
  // the size asked.
  const fs::path clip = dir / "clip.mp4", file = dir / "big.mp4";
  if (run_command(
          {"ffmpeg", "-v",    "error", "-y",        "-f",         "lavfi",   "-i",      "testsrc2=s=1280x720:r=30:d=10",
           "-f",     "lavfi", "-i",    "sine=d=10", "-c:v",       "libx264", "-preset", "ultrafast",
           "-b:v",   "40M",   "-c:a",  "aac",       clip.string()})
              .exit_code != 0 ||
      run_command({"ffmpeg", "-v", "error", "-y", "-stream_loop", "-1", "-i", clip.string(), "-c", "copy", "-fs",
                   std::to_string(mib << 20), "-movflags", "+faststart", file.string()})
              .exit_code != 0) {
    std::fprintf(stderr, "bench_video_server: could not make the media file\n");
    return 1;
  }
  fs::remove(clip);
  const int pairs = pairs_from_env(5);
  print_start("bench_video_server", pairs);
  std::printf("%llu MiB media file\n", static_cast<unsigned long long>(fs::file_size(file) >> 20));
  run_command({"cat", file.string()});  // warm cache
  auto started = tarv::servers::start_video_server(file.string());
  const std::string url = started.value("url", "");
  if (started.value("ok", false) != true || url.find("/video") == std::string::npos) {
    std::fprintf(stderr, "bench_video_server: the server refused the file: %s\n", started.dump().c_str());
    return 1;
  }
  const int port = tarv::servers::video_server_port();
  const std::string target = url.substr(url.find("/video"));

  const fs::path py_out = dir / "py.txt";
  pid_t py = tarv::testing::spawn(
      {"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", dir.path().string()}, {},
      py_out);
  int py_port = 0;
  for (int i = 0; i < 100 && !py_port; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string t = tarv::testing::read_file(py_out);
    size_t p = t.find(" port ");
    if (p != std::string::npos) py_port = std::atoi(t.c_str() + p + 6);
  }
  const std::string py_url = "http://127.0.0.1:" + std::to_string(py_port) + "/big.mp4";
  compare("a full GET of the file by curl", pairs,
          Side{"tarv video server",
               [&] {
                 run_command({"curl", "-s", "-o", "/dev/null", url});
               }},
          Side{"python3 -m http.server",
               [&] {
                 run_command({"curl", "-s", "-o", "/dev/null", py_url});
               }},
          Goal::faster(0.8));
  std::vector<double> cat;
  for (int i = 0; i < pairs; ++i)
    cat.push_back(seconds_of([&] { run_command({"sh", "-c", "cat \"$0\" > /dev/null", file.string()}); }));
  std::printf("  (cat of the file: %s)\n", spread_text(spread_of(cat)).c_str());

  // Seeks while a full stream is open and read slowly on another connection.
  std::thread stream([&] {
    run_command({"curl", "-s", "-o", "/dev/null", "--limit-rate", "50M", "--max-time", "20", url});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::mt19937_64 rng(2);
  std::vector<double> ttfb;
  const unsigned long long size = fs::file_size(file);
  for (int i = 0; i < 200; ++i) ttfb.push_back(range_ttfb_ms(port, target, rng() % (size - 65536)));
  stream.join();
  std::sort(ttfb.begin(), ttfb.end());
  std::printf("200 seeks of 64 KiB during a stream: median %.2f ms   p95 %.2f ms (goal < 5)\n", ttfb[100], ttfb[190]);
  ::kill(py, SIGTERM);
  tarv::servers::stop_video_server();
  print_end();
  return 0;
}
