// The Windows halves of the extension's channel that are plain logic, checked here: the peer decision over
// program paths, the bridge's registry keys over a memory registry, the PNG written from drawn icon pixels
// (read back by python3), and the file manager's arguments.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "config/extension_browsers.h"
#include "ipc/bridge_install.h"
#include "ipc/bridge_register.h"
#include "ipc/extension_browsers.h"
#include "ipc/extension_peer.h"
#include "plateforme/plateforme_bureau.h"
#include "test_support/test_support.h"

namespace {
namespace fs = std::filesystem;
namespace pf = tarv::plateforme;
using tarv::ipc::extension_peer_allowed;

// Each row pairs a peer path with a platform flag and the answer wanted. The rows that are refused
// differ from an allowed path by a suffix, a folder, a letter's case on Linux or the whole
// program, so a prefix match or a comparison of file names alone would fail here.
TEST(ExtensionPeer, DecisionOverProgramPaths) {
  const std::vector<std::string> win_allowed = {"C:\\Program Files\\Tarv\\bridge\\tarv-bridge.exe"};
  const std::vector<std::string> linux_allowed = {"/home/u/.local/share/Tarv/bridge/tarv_bridge",
                                                  "/opt/t/bridge/tarv_bridge"};
  struct Case {
    std::optional<std::string> peer;
    bool windows;
    bool expected;
  };
  const Case cases[] = {
      {"C:\\Program Files\\Tarv\\bridge\\tarv-bridge.exe", true, true},
      {"c:\\program files\\tarv\\BRIDGE\\TARV-BRIDGE.EXE", true, true},         // file names without case
      {"C:/Program Files/Tarv/bridge/tarv-bridge.exe", true, true},             // either separator
      {"\\\\?\\C:\\Program Files\\Tarv\\bridge\\tarv-bridge.exe", true, true},  // long-path form
      {"C:\\Program Files\\Tarv\\bridge\\tarv-bridge.exe.bak", true, false},
      {"C:\\Program Files\\Tarv\\tarv-bridge.exe", true, false},
      {"C:\\Users\\u\\Downloads\\tarv-bridge.exe", true, false},  // a copy elsewhere is another program
      {"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", true, false},
      {std::nullopt, true, false},  // the peer's program could not be read
      {"", true, false},
      {"/opt/t/bridge/tarv_bridge", false, true},
      {"/home/u/.local/share/Tarv/bridge/tarv_bridge", false, true},
      {"/opt/t/bridge/TARV_BRIDGE", false, false},  // Linux names keep their case
      {"/usr/bin/python3", false, false},
      {std::nullopt, false, false},
      {"", false, false},
  };
  // The flag picks both the list and the comparison rule, so each row meets paths written for its
  // own platform.
  for (const auto& c : cases)
    EXPECT_EQ(extension_peer_allowed(c.peer, c.windows ? win_allowed : linux_allowed, c.windows), c.expected)
        << (c.peer ? *c.peer : "(none)") << " windows=" << c.windows;
  // An unresolvable allowed file (empty) matches nothing, not even an empty peer.
  EXPECT_FALSE(extension_peer_allowed(std::string(), {""}, false));
  // Both sides are empty here, so plain equality would answer true; the Windows rules must still
  // answer false.
  EXPECT_FALSE(extension_peer_allowed(std::string(), {""}, true));
  // The long form of a network path needs more than its prefix cut off: \\?\UNC\srv becomes \\srv,
  // with the two leading backslashes put back, and the name is lowered so that B.exe and b.exe
  // compare equal.
  EXPECT_EQ(tarv::ipc::normalized_image_path("\\\\?\\UNC\\srv\\share\\B.exe", true), "\\\\srv\\share\\b.exe");
  EXPECT_EQ(tarv::ipc::normalized_image_path("\\??\\C:\\X.exe", true), "c:\\x.exe");
}

// An empty value name means the key's default value in the Windows registry. Any answer other than
// a RegValue becomes "(missing)", so an absent key shows up as a readable mismatch in the
// comparisons below.
std::string default_value(pf::MemoryRegistry& reg, const std::string& key) {
  auto v = reg.query_value(pf::RegRoot::CurrentUser, key, "");
  auto* value = std::get_if<pf::RegValue>(&v);
  return value ? value->text : std::string("(missing)");
}

TEST(ExtensionBridgeRegistry, KeysWrittenForEveryKnownBrowserAndRemoved) {
  pf::MemoryRegistry reg;
  const std::string manifest = "C:\\Program Files\\Tarv\\bridge\\com.tarvtools.tarv.json";
  // Another application's host under the same browser key stays untouched.
  reg.set_string(pf::RegRoot::CurrentUser, "Software\\Google\\Chrome\\NativeMessagingHosts\\org.other.host", "", "x");
  // The second round finds every key already present and must still report the full list, so the
  // list names the keys written, not the ones newly created.
  for (int round = 0; round < 2; ++round) {  // the same keys each start
    auto done = tarv::ipc::register_bridge_keys(reg, manifest);
    EXPECT_EQ(done.error, "");
    EXPECT_EQ(done.browsers, (std::vector<std::string>{"chrome", "chromium", "edge", "brave", "vivaldi", "yandex",
                                                       "thorium", "coccoc"}));
  }
  // These paths are spelled out in full because the loop further down builds its paths with
  // bridge_host_key; an error in that helper would go unnoticed there.
  EXPECT_EQ(default_value(reg, "Software\\Google\\Chrome\\NativeMessagingHosts\\com.tarvtools.tarv"), manifest);
  EXPECT_EQ(default_value(reg, "Software\\Microsoft\\Edge\\NativeMessagingHosts\\com.tarvtools.tarv"), manifest);
  EXPECT_EQ(default_value(reg, "Software\\BraveSoftware\\Brave-Browser\\NativeMessagingHosts\\com.tarvtools.tarv"),
            manifest);
  for (const auto& row : tarv::ipc::BRIDGE_REGISTRY_KEYS)
    EXPECT_EQ(default_value(reg, tarv::ipc::bridge_host_key(row.hosts)), manifest) << row.browser;

  // The answer lists the removed keys in table order, each with its root in front, which is why
  // Chrome comes first.
  auto removed = tarv::ipc::unregister_bridge_keys(reg);
  EXPECT_EQ(removed.size(), std::size(tarv::ipc::BRIDGE_REGISTRY_KEYS));
  EXPECT_EQ(removed.front(), "HKCU\\Software\\Google\\Chrome\\NativeMessagingHosts\\com.tarvtools.tarv");
  for (const auto& row : tarv::ipc::BRIDGE_REGISTRY_KEYS) {
    EXPECT_FALSE(reg.has_key(pf::RegRoot::CurrentUser, tarv::ipc::bridge_host_key(row.hosts))) << row.browser;
    // Only the host's own key goes. The NativeMessagingHosts key above it stays, since other
    // applications may keep their hosts there.
    EXPECT_TRUE(reg.has_key(pf::RegRoot::CurrentUser, std::string(row.hosts))) << row.browser;
  }
  EXPECT_EQ(default_value(reg, "Software\\Google\\Chrome\\NativeMessagingHosts\\org.other.host"), "x");
  EXPECT_TRUE(tarv::ipc::unregister_bridge_keys(reg).empty());  // nothing left to remove
}

// Edge is third in the writing order, so chrome and chromium are done when the refusal comes and
// brave and the later browsers are not reported.
TEST(ExtensionBridgeRegistry, RefusedKeyStopsTheWriting) {
  pf::MemoryRegistry reg;
  reg.deny(pf::RegRoot::CurrentUser, "Software\\Microsoft\\Edge\\NativeMessagingHosts\\com.tarvtools.tarv");
  auto done = tarv::ipc::register_bridge_keys(reg, "C:\\m.json");
  EXPECT_EQ(done.browsers, (std::vector<std::string>{"chrome", "chromium"}));
  // Code 5 is Windows' "access denied". Only the code is looked for, so the rest of the message
  // can change freely.
  EXPECT_NE(done.error.find("[WinError 5]"), std::string::npos) << done.error;
}

// Each block has its own empty registry, so a key written in one situation cannot satisfy or spoil
// the check of another. The folder is shared, and its content moves on from one block to the next.
TEST(ExtensionBridgeRegistry, StartUpRepairOnlyWithTheSetupProgramsManifest) {
  tarv::testing::TempDir dir;
  {
    pf::MemoryRegistry reg;  // no manifest: no key may point at a missing bridge
    EXPECT_FALSE(tarv::ipc::repair_bridge_windows(reg, dir.path()).has_value());
    for (const auto& row : tarv::ipc::BRIDGE_REGISTRY_KEYS)
      EXPECT_FALSE(reg.has_key(pf::RegRoot::CurrentUser, tarv::ipc::bridge_host_key(row.hosts)));
  }
  // A folder with the manifest's name exists as a path, so a bare existence check would accept it
  // and register keys that lead to no readable manifest.
  fs::create_directories(dir.path() / "com.tarvtools.tarv.json");  // a folder is not the manifest
  {
    pf::MemoryRegistry reg;
    EXPECT_FALSE(tarv::ipc::repair_bridge_windows(reg, dir.path()).has_value());
  }
  // The folder has to go first, because a file of the same name cannot be created while it is
  // there.
  fs::remove(dir.path() / "com.tarvtools.tarv.json");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // repair looks for it. An empty object is enough to let the repair go on.
  std::ofstream(dir.path() / "com.tarvtools.tarv.json") << "{}";
  {
    pf::MemoryRegistry reg;
    auto done = tarv::ipc::repair_bridge_windows(reg, dir.path());
    ASSERT_TRUE(done.has_value());
    // The answer counts one entry for each row of the key table, and the value written is the
    // manifest's full path in the folder that was passed in.
    EXPECT_EQ(done->size(), std::size(tarv::ipc::BRIDGE_REGISTRY_KEYS));
    EXPECT_EQ(default_value(reg, "Software\\Google\\Chrome\\NativeMessagingHosts\\com.tarvtools.tarv"),
              (dir.path() / "com.tarvtools.tarv.json").string());
  }
  {
    pf::MemoryRegistry reg;  // a refused key: the failure is logged and nothing is answered
    reg.deny(pf::RegRoot::CurrentUser, "Software\\Google\\Chrome\\NativeMessagingHosts\\com.tarvtools.tarv");
    EXPECT_FALSE(tarv::ipc::repair_bridge_windows(reg, dir.path()).has_value());
  }
}

TEST(ExtensionIcons, PngFromDrawnPixelsReadBackByPython) {
  // 48 x 48 premultiplied B, G, R, A: opaque, half-transparent, transparent with leftover colour, and a
  // premultiplied value above its alpha (clamped to 255).
  const int size = 48;
  std::string bgra;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      unsigned char b = 0, g = 0, r = 0, a = 0;
      // The four kinds of pixel run along diagonals, so every row and every column holds all of
      // them.
      switch ((x + y) % 4) {
        case 0:
          // Blue follows x and green follows y, so swapped axes or channels change the result. The
          // largest value is 47 * 5 = 235, which still fits in a byte.
          b = static_cast<unsigned char>(x * 5);
          g = static_cast<unsigned char>(y * 5);
          r = 200;
          a = 255;
          break;
        case 1:
          b = 64;
          g = 32;
          r = 127;
          a = 128;
          break;
        case 2:
          b = 9;
          g = 8;
          r = 7;
          a = 0;
          break;
        default:
          b = 200;
          g = 100;
          r = 50;
          a = 100;
          break;
      }
      bgra += static_cast<char>(b);
      bgra += static_cast<char>(g);
      bgra += static_cast<char>(r);
      bgra += static_cast<char>(a);
    }
  const std::string png = tarv::ipc::png_from_premultiplied_bgra(size, bgra);
  ASSERT_FALSE(png.empty());
  tarv::testing::TempDir dir;
  // Binary mode keeps a platform from changing newline bytes inside the PNG data, and the
  // temporary stream is closed before python3 opens the file.
  std::ofstream(dir / "i.png", std::ios::binary) << png;
  // The reader uses only Python's own struct and zlib, so it shares no code with the writer under
  // test. A row takes 1 filter byte plus 4 * 48 colour bytes, 193 in all, and the filter must be 0
  // for the bytes to be plain pixels. A failed assert ends in a non-zero exit code, which the test
  // checks before it compares pixels.
  const char* script = R"PY(
import struct, sys, zlib
d = open(sys.argv[1], 'rb').read()
assert d[:8] == b'\x89PNG\r\n\x1a\n'
pos, chunks = 8, []
while pos < len(d):
    n, = struct.unpack('>I', d[pos:pos + 4]); kind = d[pos + 4:pos + 8]; body = d[pos + 8:pos + 8 + n]
    crc, = struct.unpack('>I', d[pos + 8 + n:pos + 12 + n])
    assert crc == zlib.crc32(kind + body) & 0xffffffff, kind
    chunks.append((kind, body)); pos += 12 + n
assert [k for k, _ in chunks] == [b'IHDR', b'IDAT', b'IEND'], chunks
assert chunks[0][1] == struct.pack('>IIBBBBB', 48, 48, 8, 6, 0, 0, 0)
assert d[-4:] == bytes.fromhex('ae426082')
raw = zlib.decompress(chunks[1][1])
assert len(raw) == 48 * (1 + 4 * 48)
out = []
for y in range(48):
    row = raw[y * 193:(y + 1) * 193]
    assert row[0] == 0
    out.append(row[1:].hex())
print(''.join(out))
)PY";
  auto r = tarv::testing::run_command({"python3", "-c", script, (dir / "i.png").string()});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::string expected;
  // Gives two lower-case digits, as Python's hex() does. The value must stay below 256, or the
  // first index would run past the sixteen digits.
  auto hex = [](unsigned v) {
    static const char* d = "0123456789abcdef";
    return std::string{d[v >> 4], d[v & 15]};
  };
  for (size_t i = 0; i < bgra.size(); i += 4) {
    // The bytes go through unsigned char because plain char may be signed; 200 would otherwise
    // turn negative and then into a huge unsigned number.
    unsigned b = static_cast<unsigned char>(bgra[i]), g = static_cast<unsigned char>(bgra[i + 1]),
             rr = static_cast<unsigned char>(bgra[i + 2]), a = static_cast<unsigned char>(bgra[i + 3]);
    // Alpha 0 would divide by zero, so those pixels keep their bytes as they are.
    if (a) {
      // The division drops the remainder: 64 * 255 / 128 gives 127. With blue 200 at alpha 100 the
      // result is 510, which is cut to 255.
      b = std::min(255u, b * 255 / a);
      g = std::min(255u, g * 255 / a);
      rr = std::min(255u, rr * 255 / a);
    }
    // The drawn bytes come as blue, green, red, alpha, while PNG stores red first, so blue and red
    // change places.
    expected += hex(rr) + hex(g) + hex(b) + hex(a);
  }
  // Python's print ends the row data with a newline, so only the text before it is compared.
  EXPECT_EQ(r.output.substr(0, r.output.find('\n')), expected);
  // Spot values: straight colour from premultiplied, transparent bytes kept, clamping.
  EXPECT_NE(expected.find("fd3f7f80"), std::string::npos);  // 127,32,64 at alpha 128
  EXPECT_NE(expected.find("07080900"), std::string::npos);
  EXPECT_NE(expected.find("7fffff64"), std::string::npos);  // 50,100,200 at alpha 100

  // Dropping four bytes takes away one whole pixel: 9212 bytes are left where 48 * 48 * 4 = 9216
  // are needed.
  EXPECT_EQ(tarv::ipc::png_from_premultiplied_bgra(size, bgra.substr(4)), "");  // wrong length
  EXPECT_EQ(tarv::ipc::png_from_premultiplied_bgra(0, ""), "");
  // Without the Windows layer no program icon is drawn; a missing program never reaches it.
  EXPECT_FALSE(tarv::ipc::exe_icon_png(dir / "missing.exe").has_value());
  EXPECT_FALSE(tarv::ipc::exe_icon_png(dir.path()).has_value());
}

TEST(ExtensionFiles, FileManagerArgumentsOnWindows) {
  // Where the backslash is no separator this is a single path component. The expected values are
  // therefore built with the same path operations as the arguments, and the test holds on either
  // platform.
  const fs::path base = "C:\\Program Files\\Tarv";
  // For Chromium the folder around manifest.json is opened, while for Firefox the packed file
  // itself is shown selected in its folder.
  EXPECT_EQ(tarv::ipc::explorer_argv("chromium", base / "extension" / "manifest.json"),
            (std::vector<std::string>{"explorer", (base / "extension").string()}));
  EXPECT_EQ(tarv::ipc::explorer_argv("firefox", base / "extension-firefox" / "tarv.xpi"),
            (std::vector<std::string>{"explorer", "/select,", (base / "extension-firefox" / "tarv.xpi").string()}));
}

}  // namespace

// The setup program's manifest, written at build time by cmake/bridge_manifest.cmake from the configuration,
// is the object the program itself makes for a bridge named relatively to the manifest.
TEST(BridgeManifest, BuildScriptWritesTheProgramsOwnObject) {
  tarv::testing::TempDir dir;
  const fs::path out = dir / "com.tarvtools.tarv.json";
  const std::string source = TARV_SOURCE_DIR;
  // CMake takes the -D settings only when they stand before -P, so the script path has to stay
  // last.
  auto r = tarv::testing::run_command(
      {TARV_CMAKE_COMMAND, "-DHEADER=" + source + "/src/config/extension_browsers.h", "-DBRIDGE=tarv-bridge.exe",
       "-DOUT=" + out.string(), "-P", source + "/cmake/bridge_manifest.cmake"},
      "", true);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::ifstream in(out);
  // Both sides are compared as parsed JSON, so the script's spacing and line breaks do not matter.
  const auto written = tarv::Json::parse(in);
  EXPECT_EQ(written, tarv::ipc::chromium_host_manifest("tarv-bridge.exe"));
}
