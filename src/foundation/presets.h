// The three custom-preset files (video and audio, GIF, image) of the data folder, stored and loaded for the
// page, and exported through a save dialog. Any thread; the dialog call blocks until the user answers.
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "foundation/json.h"

namespace tarv::foundation {

enum class PresetKind { VA, GIF, IMAGE };

struct PresetFile {
  PresetKind kind;
  const char* mode_key;     // "va", "gif", "image"
  const char* file_name;    // in the data folder
  const char* export_name;  // proposed by the save dialog
};
// _CUSTOM_PRESET_FILES, shared with the browser-extension bridge.
const std::vector<PresetFile>& custom_preset_files();
const PresetFile& preset_file(PresetKind kind);
std::filesystem::path preset_file_path(PresetKind kind);

Json save_custom_presets(PresetKind kind, const Json& presets_json);  // {ok} or {ok: false, error}
Json load_custom_presets(PresetKind kind);                            // {ok: true, data: text}

// What the save dialog is asked: start folder, proposed name, filters ("JSON Files (*.json)", ...).
struct SaveDialogRequest {
  std::string start_folder;
  std::string proposed_name;
  std::vector<std::string> filters;
};
// The window shell's save dialog: answers the chosen path as text, a list whose first element is the path,
// or null / "" / [] when cancelled. May throw; the caller turns that into an error.
using SaveDialogFn = std::function<Json(const SaveDialogRequest&)>;

// The dialog the window shell registers once its main window exists (empty until then).
void set_save_dialog(SaveDialogFn dialog);
SaveDialogFn save_dialog();

// {ok: true, path} after writing; {ok: false, cancelled: true}; {ok: false, error}. Image wins over GIF.
Json export_presets_dialog(bool is_gif_mode, bool is_image_mode, const SaveDialogFn& dialog);

}  // namespace tarv::foundation
