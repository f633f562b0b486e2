// The system's file and folder dialogs (IFileOpenDialog, IFileSaveDialog) for the page's browse methods.
// Windows only; UI thread (a single-threaded apartment): the dialog is modal to the owner window and runs
// its own message loop until the user closes it.
#pragma once
#ifdef _WIN32
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarv::app::winshell {

struct DialogRequest {
  enum class Kind { open, save, folder };
  Kind kind = Kind::open;
  bool multiple = false;  // open: several files
  std::string directory;  // save: the start folder ("" leaves it to the system)
  std::string filename;   // save: the proposed name
  // "Label (*.a *.b)" lines, the shell's filter form; none shows every file.
  std::vector<std::string> filters;
};

// The chosen paths (UTF-8, in the dialog's order); empty when cancelled or when the dialog failed.
std::vector<std::string> show_file_dialog(std::intptr_t owner, const DialogRequest& request);

// "Label (*.a *.b)" as the dialog's (label, "*.a;*.b"); a line without patterns keeps its text as the label
// and shows every file ("*.*").
std::vector<std::pair<std::string, std::string>> filter_specs(const std::vector<std::string>& filters);

}  // namespace tarv::app::winshell
#endif
