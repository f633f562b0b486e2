/*
 * Ties each preset kind to its file in the data folder and moves presets between that file, the
 * page and a path the user picks. Saving and loading go through the JSON file helpers, while
 * export copies the stored text as it is. Paths are worked out from app_paths on each call, so the
 * folders must be set first. The registered dialog sits in its own mutex-guarded slot; export
 * takes a dialog as a parameter and does not read that slot.
 */
#include "foundation/os_files.h"
#include "foundation/presets.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "foundation/folders.h"
#include "foundation/paths.h"
#include "foundation/pyjson.h"
#include "foundation/safe_json.h"
#include "foundation/utf8.h"

namespace tarv::foundation {

namespace fs = std::filesystem;

const std::vector<PresetFile>& custom_preset_files() {
  static const std::vector<PresetFile> v = {
      {PresetKind::VA, "va", "custom_presets.json", "tarv_presets.json"},
      {PresetKind::GIF, "gif", "custom_gif_presets.json", "tarv_gif_presets.json"},
      {PresetKind::IMAGE, "image", "custom_image_presets.json", "tarv_image_presets.json"},
  };
  return v;
}

const PresetFile& preset_file(PresetKind kind) {
  for (const auto& f : custom_preset_files())
    if (f.kind == kind) return f;
  // A kind without a row falls back to the first one, VA, so there is always a row to refer to.
  return custom_preset_files().front();
}

fs::path preset_file_path(PresetKind kind) {
  return app_paths().documents_dir / foundation::path_from_utf8(preset_file(kind).file_name);
}

Json save_custom_presets(PresetKind kind, const Json& presets_json) {
  {
    // A damaged file (never loaded this session) is set aside before the save replaces it, as settings are.
    Json old = read_json_file_safe(preset_file_path(kind), Json::object());
    if (!old.is_object()) set_aside_corrupt_file(preset_file_path(kind), "the file does not hold a JSON object");
  }
  // The page may send ready JSON text or a value; text is unwrapped from its Json string before it
  // is written.
  WriteResult r = presets_json.is_string()
                      ? write_json_file_safe(preset_file_path(kind), presets_json.get<std::string>())
                      : write_json_file_safe(preset_file_path(kind), presets_json);
  if (r.ok) return Json{{"ok", true}};
  return Json{{"ok", false}, {"error", r.error}};
}

Json load_custom_presets(PresetKind kind) {
  Json v = read_json_file_safe(preset_file_path(kind), Json::object());
  // The content travels as JSON text inside data, not as a nested value, so the page has to parse
  // it once more.
  return Json{{"ok", true}, {"data", py_dumps(v)}};
}

namespace {
std::mutex g_dialog_mutex;
SaveDialogFn g_dialog;
}  // namespace

void set_save_dialog(SaveDialogFn dialog) {
  std::lock_guard lock(g_dialog_mutex);
  g_dialog = std::move(dialog);
}

// Returns a copy, so the lock is released before the caller runs a dialog that blocks until the
// user answers.
SaveDialogFn save_dialog() {
  std::lock_guard lock(g_dialog_mutex);
  return g_dialog;
}

Json export_presets_dialog(bool is_gif_mode, bool is_image_mode, const SaveDialogFn& dialog) {
  try {
    PresetKind kind = is_image_mode ? PresetKind::IMAGE : is_gif_mode ? PresetKind::GIF : PresetKind::VA;
    const PresetFile& pf = preset_file(kind);
    // The source is taken before the dialog opens: a save made meanwhile is not part of this export.
    std::string source = "{}";
    fs::path src = preset_file_path(kind);
    std::error_code ec;
    // With no stored file the export still goes ahead and writes an empty object.
    if (fs::exists(src, ec)) {
      std::ifstream f(src, std::ios::binary);
      if (!f) return Json{{"ok", false}, {"error", "Cannot read " + foundation::path_to_utf8(src.filename())}};
      std::ostringstream s;
      s << f.rdbuf();
      source = s.str();
      if (!is_valid_utf8(source))
        return Json{{"ok", false}, {"error", foundation::path_to_utf8(src.filename()) + " is not UTF-8 text"}};
    }
    if (!dialog) return Json{{"ok", false}, {"error", "The main window is not ready."}};
    SaveDialogRequest req{foundation::path_to_utf8(home_folder() / "Downloads"),
                          pf.export_name,
                          {"JSON Files (*.json)", "All files (*.*)"}};
    Json answer = dialog(req);
    std::string chosen;
    if (answer.is_string()) {
      chosen = answer.get<std::string>();
    } else if (answer.is_array() && !answer.empty() && answer[0].is_string()) {
      chosen = answer[0].get<std::string>();
    }
    // Null, an empty list and any other shape of answer leave chosen empty, and all of them count
    // as a cancel.
    if (chosen.empty()) return Json{{"ok", false}, {"cancelled", true}};
    WriteResult w = write_file_atomic(foundation::path_from_utf8(chosen), source, 0644);
    if (!w.ok) return Json{{"ok", false}, {"error", w.error}};
    return Json{{"ok", true}, {"path", chosen}};
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"error", e.what()}};
  }
}

}  // namespace tarv::foundation
