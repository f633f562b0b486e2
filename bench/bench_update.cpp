// Self-update against the outside tools, on loopback, in interleaved pairs (medians with min-max): download and
// verify a 200 MiB update (against curl -o plus sha256sum, goal at most 1.5x), hash a kept 200 MiB file
// (against sha256sum, goal 1.5x), and install a 51 MiB extension archive (against unzip, goal 2x).
// BENCH_UPDATE_MIB and BENCH_EXTENSION_MIB set the sizes, BENCH_PAIRS the pairs (default 5).
// Run: build/bench/bench_update
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "foundation/base64.h"
#include "foundation/listening.h"
#include "test_support/test_support.h"
#include "tools/http_fetch.h"
#include "update/app_update.h"
#include "update/extension_update.h"
#include "bench_timing.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tarv::testing::run_command;

using namespace tarv::bench;

namespace {

// Megabytes from the environment. atol answers 0 for text that isn't a number, so unset, empty,
// non-numeric, zero and negative values all take the fallback; "64" gives 64.
long env_mib(const char* name, long fallback) {
  const char* v = std::getenv(name);
  long n = v ? std::atol(v) : 0;
  return n > 0 ? n : fallback;
}

// Writes exactly `bytes` bytes, refilling a 1 MiB block before each write so the file is not one
// block repeated. The fixed seed makes the content the same on every run. For 1.5 MiB it writes
// one whole block, then 512 KiB of a second; zero or less leaves an empty file.
void write_random(const fs::path& p, long long bytes) {
  std::mt19937_64 rng(42);
  std::string block(1 << 20, '\0');
  FILE* f = std::fopen(p.c_str(), "wb");
  for (long long left = bytes; left > 0;) {
    for (size_t i = 0; i + 8 <= block.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(block.data() + i, &v, 8);
    }
    size_t n = static_cast<size_t>(std::min<long long>(left, static_cast<long long>(block.size())));
    std::fwrite(block.data(), 1, n, f);
    left -= static_cast<long long>(n);
  }
  std::fclose(f);
}
}  // namespace

int main() {
  tarv::testing::TempDir dir;
  const long mib = env_mib("BENCH_UPDATE_MIB", 200);
  const long ext_mib = env_mib("BENCH_EXTENSION_MIB", 51);
  fs::path served = dir / "served";
  fs::create_directories(served);
  const fs::path file = served / "Tarv.AppImage";
  write_random(file, mib << 20);
  // The first 64 characters of sha256sum's line are the digest in hex; the file name follows. This
  // one value is the reference for both the download and the hashing rows.
  const std::string sha = run_command({"sha256sum", file.string()}).output.substr(0, 64);

  httplib::Server server;
  server.set_mount_point("/", served.string());
  // The port is chosen by the system, so the bind has to come before the listener starts and
  // before the URL is built.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener = tarv::foundation::start_listening("test-server", server);
  // Set before the first download, because the offer's URL is plain http on 127.0.0.1.
  tarv::tools::set_allow_loopback_http(true);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/Tarv.AppImage";

  const int pairs = pairs_from_env(5);
  print_start("bench_update", pairs);
  std::printf("%ld MiB update, %ld MiB extension\n", mib, ext_mib);

  // 1. Download and verify.
  const fs::path theirs_out = dir / "curl.out";
  tarv::update::UpdateOffer offer;
  offer.version = "9.9.9";
  offer.url = url;
  offer.sha256 = sha;
  offer.size = static_cast<int64_t>(fs::file_size(file));
  const fs::path dest = dir / "update";
  // Shared by the three rows and never set back to true. The call stands left of `&& ok`, so it
  // still runs, and is still timed, after an earlier failure.
  bool ok = true;
  // Each side's output is removed in its untimed preparation, so no run finds the file of the one
  // before. If curl plus sha256sum take 1.0 s, ours may take up to 1.5 s.
  compare("download + verify", pairs,
          Side{"download_app_update", [&] { ok = tarv::update::download_app_update(offer, dest).ok && ok; },
               [&] { fs::remove_all(dest); }},
          Side{"curl -o + sha256sum",
               [&] {
                 run_command({"curl", "-s", "-o", theirs_out.string(), url});
                 run_command({"sha256sum", theirs_out.string()});
               },
               [&] { fs::remove(theirs_out); }},
          Goal::at_most(1.5));
  if (!ok) std::printf("download_app_update FAILED\n");

  // 2. Hash the kept file.
  tarv::update::download_app_update(offer, dest);
  const fs::path kept = dest / tarv::update::app_update_file_name(offer.version);
  // No preparation here: both sides only read the same kept file. Ours is checked against the
  // reference digest on every run, so a fast but wrong hash ends in exit code 1.
  compare("hash a kept download", pairs,
          Side{"_file_sha256", [&] { ok = tarv::update::_file_sha256(kept) == sha && ok; }},
          Side{"sha256sum",
               [&] {
                 run_command({"sha256sum", kept.string()});
               }},
          Goal::at_most(1.5));
  if (!ok) std::printf("_file_sha256 gave another digest\n");

  // 3. Install the extension: ~2000 files, half random (stored as is), half text (deflated).
  const fs::path zip = dir / "extension.zip";
  const std::string make_zip = R"PY(
import json, os, random, sys, zipfile
path, total = sys.argv[1], int(sys.argv[2]) << 20
rnd = random.Random(7)
with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('manifest.json', json.dumps({'manifest_version': 3, 'name': 'Tarv', 'version': '9.9.9'}))
    z.writestr('build-id.json', json.dumps({'build': 'bench'}))
    i, size = 0, 0
    while size < total:
        n = 25000
        data = rnd.randbytes(n) if i % 2 else ('const x%d = "%s";\n' % (i, 'tarv' * 8) * (n // 50)).encode()
        z.writestr('js/part%04d/file%d.%s' % (i // 100, i, 'bin' if i % 2 else 'js'), data)
        size += len(data)
        i += 1
)PY";
  run_command({"python3", "-c", make_zip, zip.string(), std::to_string(ext_mib)});
  const fs::path unzip_dir = dir / "unzipped";
  const fs::path ext = dir / "base" / "extension";
  // Only the parent is made; `ext` itself is absent at the start of each install, since the
  // preparation removes it.
  fs::create_directories(ext.parent_path());
  compare("install the extension", pairs,
          Side{"install_extension_zip",
               [&] {
                 auto failure = tarv::update::install_extension_zip(zip, ext, "9.9.9");
                 if (failure) {
                   std::printf("install_extension_zip: %s\n", failure->c_str());
                   ok = false;
                 }
               },
               [&] { fs::remove_all(ext); }},
          Side{"unzip -q -o",
               [&] {
                 run_command({"unzip", "-q", "-o", zip.string(), "-d", unzip_dir.string()});
               },
               [&] { fs::remove_all(unzip_dir); }},
          Goal::at_most(2.0));
  print_end();

  // Stopping the server lets the listening thread return; the join must follow before `listener`
  // is destroyed, as destroying a joinable std::thread terminates the program.
  server.stop();
  listener.join();
  // The exit code tells only whether Tarv's own operations succeeded; a missed goal is printed as
  // OVER and still exits 0.
  return ok ? 0 : 1;
}
