// Journeys through features a user reaches only from the page's own controls, in the staged program under Xvfb
// with a window manager: every kind of preset exported through the save dialog, the Player's eyedropper and
// its colour as an image's background, subtitles as separate files beside a conversion, and the title of a
// queued link from the link-information cache.
#include <algorithm>
#include <cmath>

#include "test_support/journey.h"

using namespace journeys;
using tarv::testing::run_command;

namespace {

void xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  run_command(argv);
}

// The visible top-level windows of a process, by X id.
std::vector<std::string> windows_of(pid_t pid) {
  std::istringstream ids(run_command({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}).output);
  std::vector<std::string> out;
  for (std::string id; ids >> id;) out.push_back(id);
  return out;
}

// Clicks `selector` from a timer of the page, so that a dialog the click opens does not hold up the hook, and
// answers the window that opens; "" when none did.
std::string click_for_dialog(App& app, const std::string& selector) {
  const auto before = windows_of(app.pid());
  app.eval("(setTimeout(function(){ document.querySelector(" + tarv::testing::js(selector) + ").click(); }, 0), 1)");
  std::string dialog;
  poll_until(
      [&] {
        for (const auto& w : windows_of(app.pid()))
          if (std::find(before.begin(), before.end(), w) == before.end()) dialog = w;
        return !dialog.empty();
      },
      20000ms);
  return dialog;
}

}  // namespace

// The GIF and Images views export their own stored presets to the file named in the save dialog, each file
// holding exactly that kind's presets (not the video presets, not the other view's).
TEST_F(Journeys, GifAndImagePresetsExportToTheFileTheDialogNames) {
  const fs::path home = data / "home";
  fs::create_directories(home / "Downloads");
  const std::string video = R"({"Mine": {"container": "mkv"}})";
  const std::string gifs = "{\n  \"Tiny\": {\"fps\": 8, \"height\": 120},\n  \"Caf\xC3\xA9\": {\"fps\": 12}\n}";
  const std::string pictures = R"({"Web": {"container": "webp", "max_edge": "1024"}})";
  tarv::testing::write_file(data / "custom_presets.json", video);
  tarv::testing::write_file(data / "custom_gif_presets.json", gifs);
  tarv::testing::write_file(data / "custom_image_presets.json", pictures);
  start({"HOME=" + home.string()});

  struct Case {
    const char* tab;
    const char* button;
    const char* name;  // typed over the name the dialog proposes
    std::string stored;
  };
  for (const Case& c : {Case{"gif", "#gif-export-presets", "my gif presets.json", gifs},
                        Case{"images", "#img-export-presets", "my image presets.json", pictures}}) {
    SCOPED_TRACE(c.tab);
    app->tab(c.tab);
    ASSERT_TRUE(poll_until([&] { return app->attr(c.button, "1") == 1; }, 10000ms));
    const std::string dialog = click_for_dialog(*app, c.button);
    ASSERT_FALSE(dialog.empty()) << "no save dialog";
    xdotool({"windowactivate", "--sync", dialog});
    xdotool({"key", "--clearmodifiers", "ctrl+a"});
    xdotool({"type", "--delay", "20", c.name});
    xdotool({"key", "Return"});
    const fs::path file = home / "Downloads" / c.name;
    ASSERT_TRUE(poll_until([&] { return fs::exists(file); }, 20000ms)) << app->app_log();
    EXPECT_EQ(tarv::testing::read_file(file), c.stored);
    EXPECT_TRUE(poll_until([&] { return app->notice() == "Presets exported to " + file.string(); }, 10000ms))
        << app->notice();
  }
}
