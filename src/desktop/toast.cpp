// The Windows toast's request, built and read here on every system: the script's environment and command
// line, and what one run of the script answered.
#include <filesystem>

#include "config/config.h"
#include "desktop/desktop.h"
#include "foundation/os_files.h"
#include "foundation/pystr.h"
#include "foundation/text.h"

namespace tarv::desktop {
namespace fs = std::filesystem;

// Sorts the target into two variables: a regular file fills both FILE and DIR (its parent), a
// folder fills DIR alone, and an absent or vanished target leaves both empty. All six variables
// are set in every case.
EnvChanges toast_environment(const std::string& title, const std::string& message,
                             const std::optional<std::string>& target, const fs::path& logo) {
  std::string file, dir;
  if (target && !target->empty()) {
    std::error_code ec;
    const fs::path p = foundation::path_from_utf8(*target);
    if (fs::is_regular_file(p, ec)) {
      file = *target;
      dir = foundation::path_to_utf8(p.parent_path());
    } else if (fs::is_directory(p, ec)) {
      dir = *target;
    }
  }
  return {{"TARV_TOAST_TITLE", title.empty() ? std::string("Tarv") : title},
          {"TARV_TOAST_BODY", message},
          {"TARV_TOAST_AUMID", std::string(config::TOAST_AUMID)},
          {"TARV_TOAST_LOGO", foundation::path_to_utf8(logo)},
          {"TARV_TOAST_FILE", file},
          {"TARV_TOAST_DIR", dir}};
}

// The script text is a constant and no caller text is joined to it, so quotes or dollar signs in a
// title are not parsed as PowerShell.
std::vector<std::string> toast_command(const fs::path& powershell) {
  return {
      foundation::path_to_utf8(powershell), "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
      std::string(config::TOAST_PS)};
}

ToastAnswer toast_answer(bool timed_out, int exit_code, const std::string& out, const std::string& err) {
  // Comes first because the exit code of a run that was cut short says nothing about the toast.
  if (timed_out) return {false, "toast PS timeout"};
  const std::string o = foundation::trim(out, " \t\r\n\f\v"), e = foundation::trim(err, " \t\r\n\f\v");
  // PowerShell can write an error and still exit with 0, so text on the error stream also counts
  // as failure. Trimming comes first: exit code 0 with only a line break there is still a success.
  if (exit_code != 0 || !e.empty())
    return {false, "toast PS rc=" + std::to_string(exit_code) + " out=" + foundation::py_repr(o) +
                       " err=" + foundation::py_repr(e)};
  return {true, "toast PS ok"};
}

}  // namespace tarv::desktop
