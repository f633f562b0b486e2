// Settings, custom presets and history through the page methods' functions, on a private data folder.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <thread>

#include "foundation/folders.h"
#include "foundation/history.h"
#include "foundation/log.h"
#include "foundation/paths.h"
#include "foundation/presets.h"
#include "foundation/pyjson.h"
#include "foundation/safe_json.h"
#include "foundation/settings.h"
#include "test_support/test_support.h"

namespace fs = std::filesystem;
using namespace tarv::foundation;
using tarv::Json;
using tarv::testing::read_file;
using tarv::testing::TempDir;
using tarv::testing::write_file;

namespace {

struct DataFolder : ::testing::Test {
  TempDir dir;
  TempDir home;
  std::string saved_home;
  std::optional<std::string> saved_config;
  void SetUp() override {
    // The Desktop the user's desktop names is read from home/.config: never from the real user's.
    if (const char* c = std::getenv("XDG_CONFIG_HOME")) saved_config = c;
    unsetenv("XDG_CONFIG_HOME");
    AppPaths p;
    p.documents_dir = dir.path();
    set_app_paths(p);
    reset_app_logger();
    ASSERT_TRUE(setup_app_logger(dir / "app.log"));
    const char* h = std::getenv("HOME");
    saved_home = h ? h : "";
    setenv("HOME", home.path().c_str(), 1);
  }
  void TearDown() override {
    reset_app_logger();
    setenv("HOME", saved_home.c_str(), 1);
    if (saved_config) setenv("XDG_CONFIG_HOME", saved_config->c_str(), 1);
  }
  std::string log_text() { return read_file(dir / "app.log"); }
  size_t corrupted_count() {
    size_t n = 0;
    for (auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().find(".corrupted-") != std::string::npos) ++n;
    return n;
  }
};

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

TEST_F(DataFolder, SettingsRoundTripAndDefaults) {
  // First launch.
  EXPECT_EQ(load_app_settings(), Json({{"ok", true}, {"data", "{}"}}));
  EXPECT_EQ(get_settings(), Json({{"defaultOutput", home.path().string()}}));
  fs::create_directories(home / "Desktop");
  EXPECT_EQ(get_settings()["defaultOutput"], (home / "Desktop").string());
  EXPECT_TRUE(read_setting_bool("minimizeToTray", true));
  EXPECT_FALSE(read_setting_bool("autoUpdateApp", false));

  // Stored text comes back as the same value, ASCII only.
  const std::string text = R"({"theme": "été", "defaultOutput": "", "minimizeToTray": "false", "startWithWindows": 0})";
  EXPECT_EQ(save_app_settings(text), Json({{"ok", true}}));
  EXPECT_EQ(read_file(settings_file_path()), text);
  Json loaded = load_app_settings();
  EXPECT_EQ(loaded["data"],
            "{\"theme\": \"\\u00e9t\\u00e9\", \"defaultOutput\": \"\", \"minimizeToTray\": \"false\", "
            "\"startWithWindows\": 0}");
  Json s = get_settings();
  EXPECT_EQ(s["defaultOutput"], (home / "Desktop").string());  // filled in, file unchanged
  EXPECT_EQ(read_file(settings_file_path()), text);
  EXPECT_TRUE(read_setting_bool("minimizeToTray", false));    // the text "false" is true
  EXPECT_FALSE(read_setting_bool("startWithWindows", true));  // 0 is false

  // Read-merge-write stores the filled-in folder, on one line.
  s["startWithWindows"] = true;
  EXPECT_EQ(save_settings(SettingsSave::of(s)), Json({{"ok", true}}));
  EXPECT_EQ(read_file(settings_file_path()), py_dumps(s));
  EXPECT_EQ(Json::parse(read_file(settings_file_path()))["defaultOutput"], (home / "Desktop").string());
}

TEST_F(DataFolder, DefaultOutputIsTheDesktopTheUserDirsName) {
  // A translated Desktop named in user-dirs.dirs wins over home/Desktop; a named folder that does not exist
  // gives way to the home folder's rule.
  fs::create_directories(home / "Desktop");
  fs::create_directories(home / "Bureau");
  fs::create_directories(home / ".config");
  write_file(home / ".config" / "user-dirs.dirs",
             "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/T\u00e9l\u00e9chargements\"\n"
             "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
  EXPECT_EQ(get_settings()["defaultOutput"], (home / "Bureau").string());
  EXPECT_EQ(diag_desktop_dir(), home / "Bureau");
  write_file(home / ".config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Gone\"\n");
  EXPECT_EQ(get_settings()["defaultOutput"], (home / "Desktop").string());
  // XDG_CONFIG_HOME moves the file.
  TempDir config;
  fs::create_directories(home / "Schreibtisch");
  write_file(config / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"" + (home / "Schreibtisch").string() + "\"\n");
  setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  EXPECT_EQ(get_settings()["defaultOutput"], (home / "Schreibtisch").string());
  unsetenv("XDG_CONFIG_HOME");
  // A value the user set is never replaced.
  ASSERT_EQ(save_app_settings(R"({"defaultOutput": "/media/out"})"), Json({{"ok", true}}));
  EXPECT_EQ(get_settings()["defaultOutput"], "/media/out");
}

TEST(UserDirs, DesktopLineParsing) {
  const std::string h = "/home/u";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", "/home/u/Desktop"},
      {"XDG_DESKTOP_DIR=\"$HOME/\"", "/home/u"},
      {"XDG_DESKTOP_DIR=\"$HOME\"", "/home/u"},
      {"  XDG_DESKTOP_DIR=\"/srv/desk\"  # moved", "/srv/desk"},
      {"XDG_DESKTOP_DIR=\"$HOME/My \\\"Desk\\\"\"", "/home/u/My \"Desk\""},
      {"XDG_DESKTOP_DIR=\"$HOME/A\"\nXDG_DESKTOP_DIR=\"$HOME/B\"\n", "/home/u/B"},
      {"XDG_DESKTOP_DIR=\"$HOME/A\"\nXDG_DESKTOP_DIR=\"rel/B\"\n", std::nullopt},
      {"#XDG_DESKTOP_DIR=\"$HOME/A\"", std::nullopt},
      {"XDG_DESKTOP_DIR=$HOME/A", std::nullopt},
      {"XDG_DESKTOP_DIR=\"$HOME/unclosed", std::nullopt},
      {"XDG_DESKTOP_DIR=\"$HOMEX/A\"", std::nullopt},
      {"XDG_DOCUMENTS_DIR=\"$HOME/Docs\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expect] : cases) EXPECT_EQ(desktop_from_user_dirs(text, h), expect) << text;
}

TEST_F(DataFolder, SettingsBadInputAndCorruptFile) {
  ASSERT_EQ(save_app_settings(R"({"a": 1})"), Json({{"ok", true}}));
  Json bad = save_app_settings("{\"a\": ");
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(bad["error"].get<std::string>().rfind("Invalid JSON: ", 0), 0u);
  EXPECT_EQ(read_file(settings_file_path()), R"({"a": 1})");

  // A list: load gives its text, the readers take it as an empty object.
  write_file(settings_file_path(), "[1, 2]");
  EXPECT_EQ(load_app_settings()["data"], "[1, 2]");
  EXPECT_EQ(get_settings(), Json({{"defaultOutput", home.path().string()}}));
  EXPECT_TRUE(read_setting_bool("minimizeToTray", true));

  // extPrefsAt: only whole numbers above 0.
  for (auto [stored, expect] :
       {std::pair<const char*, int64_t>{"true", 0}, {"0", 0}, {"-5", 0}, {"12.5", 0}, {"42", 42}}) {
    write_file(settings_file_path(), std::string("{\"extPrefsAt\": ") + stored + "}");
    EXPECT_EQ(read_ext_prefs_at(), expect) << stored;
  }

  for (auto [stored, expect] : {std::pair<const char*, std::optional<std::string>>{"\"dark\"", "dark"},
                                {"\"light\"", "light"},
                                {"\"Dark\"", std::nullopt},
                                {"1", std::nullopt}}) {
    write_file(settings_file_path(), std::string("{\"appTheme\": ") + stored + "}");
    EXPECT_EQ(read_app_theme(), expect) << stored;
  }

  // Corrupt: defaults, and the file is set aside rather than lost.
  write_file(settings_file_path(), "{\"minimizeToTray\": fal");
  EXPECT_EQ(load_app_settings()["data"], "{}");
  EXPECT_FALSE(fs::exists(settings_file_path()));
  EXPECT_EQ(corrupted_count(), 1u);
}

TEST_F(DataFolder, PresetsRoundTripPerKind) {
  for (const auto& f : custom_preset_files()) {
    SCOPED_TRACE(f.mode_key);
    EXPECT_EQ(load_custom_presets(f.kind)["data"], "{}");
    const std::string text = std::string(R"({"Mine": {"mode": ")") + f.mode_key + R"(", "crf": 23}})";
    EXPECT_EQ(save_custom_presets(f.kind, text), Json({{"ok", true}}));
    EXPECT_EQ(read_file(dir / f.file_name), text);
    EXPECT_EQ(Json::parse(load_custom_presets(f.kind)["data"].get<std::string>()), Json::parse(text));
    Json bad = save_custom_presets(f.kind, "{\"Mine\": ");
    EXPECT_EQ(bad["ok"], false);
    EXPECT_EQ(read_file(dir / f.file_name), text);
  }
  write_file(preset_file_path(PresetKind::GIF), "{oops");
  EXPECT_EQ(load_custom_presets(PresetKind::GIF)["data"], "{}");
  EXPECT_EQ(corrupted_count(), 1u);
}

TEST_F(DataFolder, ExportPresetsThroughTheDialog) {
  std::vector<SaveDialogRequest> asked;
  fs::path out = dir / "export";
  fs::create_directories(out);
  auto answer_with = [&](Json a) {
    return [&, a](const SaveDialogRequest& r) {
      asked.push_back(r);
      return a;
    };
  };
  // No GIF presets yet: "{}" is written under the GIF name.
  Json r = export_presets_dialog(true, false, answer_with((out / "g.json").string()));
  EXPECT_EQ(r, Json({{"ok", true}, {"path", (out / "g.json").string()}}));
  EXPECT_EQ(read_file(out / "g.json"), "{}");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].proposed_name, "tarv_gif_presets.json");
  EXPECT_EQ(asked[0].start_folder, (home / "Downloads").string());
  EXPECT_EQ(asked[0].filters, (std::vector<std::string>{"JSON Files (*.json)", "All files (*.*)"}));

  // Both flags: image wins; a list answer is its first element.
  save_custom_presets(PresetKind::IMAGE, R"({"img": {}})");
  r = export_presets_dialog(true, true, answer_with(Json::array({(out / "i.json").string()})));
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(asked.back().proposed_name, "tarv_image_presets.json");
  EXPECT_EQ(read_file(out / "i.json"), R"({"img": {}})");

  // Video and audio by default; a corrupt source not yet set aside is exported unchanged.
  write_file(preset_file_path(PresetKind::VA), "{broken");
  r = export_presets_dialog(false, false, answer_with((out / "v.json").string()));
  EXPECT_EQ(asked.back().proposed_name, "tarv_presets.json");
  EXPECT_EQ(read_file(out / "v.json"), "{broken");

  // Cancelled: exactly {ok: false, cancelled: true}, nothing written.
  for (Json cancel : {Json(nullptr), Json(""), Json::array()}) {
    EXPECT_EQ(export_presets_dialog(false, false, answer_with(cancel)), Json({{"ok", false}, {"cancelled", true}}));
  }
  // No window yet, a dialog that fails, a path that cannot be written.
  EXPECT_EQ(export_presets_dialog(false, false, SaveDialogFn())["ok"], false);
  EXPECT_TRUE(export_presets_dialog(false, false, SaveDialogFn()).contains("error"));
  Json thrown = export_presets_dialog(
      false, false, [](const SaveDialogRequest&) -> Json { throw std::runtime_error("dialog broke"); });
  EXPECT_EQ(thrown, Json({{"ok", false}, {"error", "dialog broke"}}));
  Json refused = export_presets_dialog(false, false, answer_with((dir / "no/such/folder.json").string()));
  EXPECT_EQ(refused["ok"], false);
  EXPECT_FALSE(refused["error"].get<std::string>().empty());
}

TEST_F(DataFolder, HistoryAddPrunesByAgeThenCount) {
  const int64_t now = now_us();
  auto iso = [](int64_t us) {
    std::time_t t = us / 1000000;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return std::string(buf) + ".000Z";
  };
  Json items = Json::array();
  for (int i = 0; i < 100; ++i) items.push_back({{"id", std::to_string(i)}, {"date", iso(now - i * 60000000LL)}});
  items.push_back({{"id", "old"}, {"date", "2020-01-01T00:00:00.000Z"}});
  ASSERT_TRUE(write_json_file_safe(history_file_path(), items).ok);
  // Reading gives what an addition would keep, and leaves the file as it is.
  const std::string before = read_file(history_file_path());
  Json read = get_history()["items"];
  ASSERT_EQ(read.size(), 100u);
  EXPECT_EQ(read[99]["id"], "99");
  EXPECT_EQ(read_file(history_file_path()), before);

  EXPECT_EQ(
      add_to_history(HistoryAddition{Json{{"id", "new"}, {"date", iso(now)}, {"command", "yt-dlp -p hunter2 URL"}}}),
      Json({{"ok", true}}));
  Json stored = get_history()["items"];
  ASSERT_EQ(stored.size(), 100u);
  EXPECT_EQ(stored[0]["id"], "new");
  EXPECT_EQ(stored[0]["command"], "yt-dlp -p *** URL");
  EXPECT_EQ(stored[99]["id"], "98");  // the last young entry went for the count, the old one for its age
}

// A history of 50,000 entries, beyond the size of any state file, is not damaged: the tab's read gives what
// the retention rule keeps (age first, then count) and writes the file back trimmed; an addition to such a
// file keeps the rule too. Nothing is set aside.
TEST_F(DataFolder, LargeHistoryIsTrimmedNotSetAside) {
  const int64_t now = now_us();
  auto iso = [](int64_t us) {
    std::time_t t = us / 1000000;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return std::string(buf) + ".000Z";
  };
  auto write_large = [&] {
    std::string text = "[";
    const std::string padding(400, 'x');
    for (int i = 0; i < 50000; ++i) {
      const bool old = i == 5 || i == 50;
      if (i) text += ", ";
      text += Json{{"id", std::to_string(i)},
                   {"date", old ? std::string("2020-01-01T00:00:00.000Z") : iso(now - i * 60000000LL)},
                   {"title", "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC " + std::to_string(i)},
                   {"commands", Json::array({padding})}}
                  .dump();
    }
    write_file(history_file_path(), text + "]");
    ASSERT_GT(fs::file_size(history_file_path()), STATE_FILE_MAX_BYTES);
  };
  write_large();
  Json items = get_history()["items"];
  ASSERT_EQ(items.size(), 100u);
  EXPECT_EQ(items[0]["id"], "0");
  EXPECT_EQ(items[5]["id"], "6");  // the old entries went for their age
  EXPECT_EQ(items[99]["id"], "101");
  EXPECT_EQ(items[99]["title"], "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC 101");
  EXPECT_LT(fs::file_size(history_file_path()), 1u << 20);
  EXPECT_EQ(parse_json(read_file(history_file_path())), std::optional<Json>(items));
  EXPECT_EQ(get_history()["items"], items);

  write_large();
  EXPECT_EQ(add_to_history(HistoryAddition{Json{{"id", "new"}, {"date", iso(now)}}}), Json({{"ok", true}}));
  Json stored = get_history()["items"];
  ASSERT_EQ(stored.size(), 100u);
  EXPECT_EQ(stored[0]["id"], "new");
  EXPECT_EQ(stored[99]["id"], "100");
  EXPECT_EQ(corrupted_count(), 0u) << log_text();
}

TEST_F(DataFolder, ConcurrentAdditionsAreNeverLost) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 10; ++i)
        add_to_history(HistoryAddition{Json{{"id", "t" + std::to_string(t) + "-" + std::to_string(i)}}});
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(get_history()["items"].size(), 80u);
}

TEST_F(DataFolder, HistoryRemoveClearAndBadFiles) {
  ASSERT_TRUE(write_json_file_safe(
                  history_file_path(),
                  Json::array({{{"id", "a"}}, {{"id", "b"}}, {{"id", "a"}}, {{"title", "no id"}}, {{"id", 7}}}))
                  .ok);
  const std::string before = read_file(history_file_path());
  EXPECT_EQ(remove_history_item("zzz"), Json({{"ok", true}, {"removed", 0}}));
  EXPECT_EQ(read_file(history_file_path()), before);
  EXPECT_EQ(remove_history_item("a"), Json({{"ok", true}, {"removed", 2}}));
  EXPECT_EQ(remove_history_item(7), Json({{"ok", true}, {"removed", 1}}));
  EXPECT_EQ(read_file(history_file_path()), R"([{"id": "b"}, {"title": "no id"}])");
  EXPECT_EQ(remove_history_item("None"), Json({{"ok", true}, {"removed", 0}}));

  // A file holding an object: get warns and gives [], remove refuses, add replaces it.
  write_file(history_file_path(), R"({"not": "a list"})");
  EXPECT_EQ(get_history(), Json({{"ok", true}, {"items", Json::array()}}));
  EXPECT_NE(log_text().find("[WARNING] history.json did not contain a JSON list, ignoring its content"),
            std::string::npos);
  EXPECT_EQ(remove_history_item("b"), Json({{"ok", false}, {"error", "History file is not a list"}}));
  EXPECT_EQ(add_to_history(HistoryAddition{Json{{"id", "x"}}}), Json({{"ok", true}}));
  EXPECT_EQ(get_history()["items"], Json::array({{{"id", "x"}}}));

  // An element that is not an object fails the removal, logged.
  write_file(history_file_path(), R"(["text", {"id": "x"}])");
  EXPECT_EQ(remove_history_item("x")["ok"], false);
  EXPECT_NE(log_text().find("[ERROR] Error removing history item x: "), std::string::npos);

  // Damaged file: [] and set aside; the next addition starts a new list. (The object above was set aside
  // when the addition replaced it: two copies kept.)
  write_file(history_file_path(), "[{\"id\": ");
  EXPECT_EQ(get_history()["items"], Json::array());
  EXPECT_EQ(corrupted_count(), 2u) << log_text();

  EXPECT_EQ(clear_history(), Json({{"ok", true}}));
  EXPECT_EQ(clear_history(), Json({{"ok", true}}));
  EXPECT_FALSE(fs::exists(history_file_path()));

  // A write that fails reports it and logs it.
  AppPaths p;
  p.documents_dir = dir / "missing";
  set_app_paths(p);
  Json failed = add_to_history(HistoryAddition{Json{{"id", "y"}}});
  EXPECT_EQ(failed["ok"], false);
  EXPECT_NE(log_text().find("[ERROR] Failed to save history: "), std::string::npos);
}

// State files are never lost: a file of the wrong kind is set aside before a save replaces it, a file far
// too large or not UTF-8 is set aside unread, and a value nested too deeply is never written.
TEST_F(DataFolder, WrongKindHugeDeepAndForeignFilesAreSetAside) {
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::function<Json()> act;
    bool set_aside;
  } cases[] = {
      {"history holding an object, then an addition", [] { write_file(history_file_path(), R"({"keep": "me"})"); },
       [] {
         return add_to_history(HistoryAddition{Json{{"id", "n"}}});
       },
       true},
      {"settings holding a list, then a save", [] { write_file(settings_file_path(), "[1, 2]"); },
       [] { return save_app_settings(R"({"a": 1})"); }, true},
      {"settings not UTF-8", [] { write_file(settings_file_path(), "{\"a\": \"\xff\xfe\"}"); },
       [] { return load_app_settings(); }, true},
      // (A history that large is not damaged: see LargeHistoryIsTrimmedNotSetAside.)
      {"settings over the size bound",
       [] { write_file(settings_file_path(), "{" + std::string(STATE_FILE_MAX_BYTES, ' ') + "}"); },
       [] { return load_app_settings(); }, true},
      {"settings nested 600 deep",
       [] { write_file(settings_file_path(), std::string(600, '[') + std::string(600, ']')); },
       [] { return load_app_settings(); }, true},
      // A save before any load in the session: the damaged file is kept aside, not overwritten.
      {"presets truncated, then a save",
       [] { write_file(preset_file_path(PresetKind::GIF), R"({"Mine": {"mode": "gi)"); },
       [] { return save_custom_presets(PresetKind::GIF, R"({"New": {}})"); }, true},
      {"presets holding a list, then a save", [] { write_file(preset_file_path(PresetKind::VA), "[1, 2]"); },
       [] { return save_custom_presets(PresetKind::VA, R"({"New": {}})"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().find(".corrupted-") != std::string::npos) fs::remove(e.path());
    c.plant();
    Json r = c.act();
    EXPECT_EQ(r.value("ok", true), true) << r.dump();
    EXPECT_EQ(corrupted_count(), c.set_aside ? 1u : 0u);
    fs::remove(history_file_path());
    fs::remove(settings_file_path());
    for (const auto& f : custom_preset_files()) fs::remove(preset_file_path(f.kind));
  }

  // A value deeper than the bound: refused with an error, nothing written; the bound itself is fine.
  Json deep = Json::array();
  for (int i = 0; i < 65000; ++i) deep = Json::array({std::move(deep)});
  Json refused = save_app_settings(deep);
  EXPECT_EQ(refused["ok"], false);
  EXPECT_NE(refused.value("error", "").find("Nesting deeper than 512"), std::string::npos);
  EXPECT_FALSE(fs::exists(settings_file_path()));
  std::string text = std::string(65000, '[') + std::string(65000, ']');
  EXPECT_EQ(save_app_settings(text)["ok"], false);
  EXPECT_FALSE(fs::exists(settings_file_path()));
  EXPECT_FALSE(parse_json(text).has_value());
  EXPECT_TRUE(parse_json(std::string(512, '[') + std::string(512, ']')).has_value());
  EXPECT_FALSE(parse_json(std::string(513, '[') + std::string(513, ']')).has_value());
  EXPECT_TRUE(parse_json(R"(["[[[[", "]]]]"])").has_value());  // brackets inside strings do not count
}

// The window and tarv-call add to the history at the same time: no entry is lost across processes.
TEST_F(DataFolder, HistoryAdditionsFromTwoProcessesAreNeverLost) {
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; ++k) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < 40; ++i)
        add_to_history(HistoryAddition{Json{{"id", "p" + std::to_string(k) + "-" + std::to_string(i)}}});
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(get_history()["items"].size(), 80u);
}
