/*
 * Shows the system's open, save or folder dialog and returns the chosen paths as UTF-8. A request
 * becomes dialog options, a table of file types and, for a save, a start folder and name; after
 * the blocking call, the resulting shell items are turned into file system paths. Failures are not
 * reported apart from a cancel: the list is simply empty.
 */
#ifdef _WIN32
#include "app/shell_windows/file_dialogs.h"

#include "plateforme/plateforme_windows_util.h"
// windows.h first
#include <shobjidl.h>

#include "app/shell_windows/com_objects.h"

namespace tarv::app::winshell {
using plateforme::detail::narrow;
using plateforme::detail::widen;
using wv2::Ref;

std::vector<std::pair<std::string, std::string>> filter_specs(const std::vector<std::string>& filters) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : filters) {
    // The last parentheses count, so a label may hold its own: "Film (HD) (*.mkv *.avi)" gives
    // "Film (HD)" and "*.mkv;*.avi".
    const auto open = f.rfind('(');
    const auto close = f.rfind(')');
    std::string label = f, patterns;
    if (open != std::string::npos && close != std::string::npos && close > open) {
      label = f.substr(0, open);
      while (!label.empty() && label.back() == ' ') label.pop_back();
      std::string inner = f.substr(open + 1, close - open - 1);
      size_t i = 0;
      while (i < inner.size()) {
        while (i < inner.size() && inner[i] == ' ') ++i;
        size_t j = inner.find(' ', i);
        if (j == std::string::npos) j = inner.size();
        if (j > i) {
          std::string p = inner.substr(i, j - i);
          if (p == "*") p = "*.*";
          if (!patterns.empty()) patterns += ';';
          patterns += p;
        }
        i = j;
      }
    }
    // "(*.a)" leaves no label, so the whole line is shown; "Text ()" leaves no pattern, so it
    // becomes "*.*".
    out.emplace_back(label.empty() ? f : label, patterns.empty() ? "*.*" : patterns);
  }
  return out;
}

namespace {

std::string item_path(IShellItem* item) {
  if (!item) return {};
  LPWSTR path = nullptr;
  if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) || !path) return {};
  // take_string also frees the path, which the shell allocated for the caller.
  return wv2::take_string(path);
}

}  // namespace

std::vector<std::string> show_file_dialog(std::intptr_t owner, const DialogRequest& r) {
  std::vector<std::string> out;
  const bool save = r.kind == DialogRequest::Kind::save;
  Ref<IFileDialog> dialog;
  HRESULT hr = save ? CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileSaveDialog,
                                       reinterpret_cast<void**>(dialog.put()))
                    : CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                       reinterpret_cast<void**>(dialog.put()));
  if (FAILED(hr) || !dialog) return out;
  FILEOPENDIALOGOPTIONS options = 0;
  // The current options are read first so that the dialog's defaults stay set under the added
  // flags.
  dialog->GetOptions(&options);
  // Limits the choice to items with a file system path, which item_path needs.
  options |= FOS_FORCEFILESYSTEM;
  if (r.kind == DialogRequest::Kind::folder) options |= FOS_PICKFOLDERS;
  if (r.kind == DialogRequest::Kind::open && r.multiple) options |= FOS_ALLOWMULTISELECT;
  dialog->SetOptions(options);
  const auto specs = filter_specs(r.filters);
  std::vector<std::wstring> texts;
  std::vector<COMDLG_FILTERSPEC> table;
  texts.reserve(specs.size() * 2);
  for (const auto& [label, patterns] : specs) {
    texts.push_back(widen(label));
    texts.push_back(widen(patterns));
  }
  // The table holds bare pointers into texts, so it is built only once texts is complete, and
  // texts must not change afterwards. Filter 1 uses texts[2] and texts[3].
  for (size_t i = 0; i < specs.size(); ++i) table.push_back({texts[2 * i].c_str(), texts[2 * i + 1].c_str()});
  if (!table.empty()) dialog->SetFileTypes(static_cast<UINT>(table.size()), table.data());
  if (save) {
    if (!r.directory.empty()) {
      Ref<IShellItem> folder;
      // A start folder that cannot be resolved is skipped and the dialog still opens.
      if (SUCCEEDED(SHCreateItemFromParsingName(widen(r.directory).c_str(), nullptr, IID_IShellItem,
                                                reinterpret_cast<void**>(folder.put()))))
        dialog->SetFolder(folder.get());
    }
    if (!r.filename.empty()) dialog->SetFileName(widen(r.filename).c_str());
  }
  hr = dialog->Show(reinterpret_cast<HWND>(owner));
  if (FAILED(hr)) return out;  // cancelled (ERROR_CANCELLED) or failed
  if (r.kind == DialogRequest::Kind::open) {
    // GetResults belongs to the open dialog's interface, not to IFileDialog; it serves single and
    // multiple choices alike.
    auto open = dialog.as<IFileOpenDialog>(IID_IFileOpenDialog);
    Ref<IShellItemArray> items;
    if (open && SUCCEEDED(open->GetResults(items.put())) && items) {
      DWORD count = 0;
      items->GetCount(&count);
      for (DWORD i = 0; i < count; ++i) {
        Ref<IShellItem> item;
        if (SUCCEEDED(items->GetItemAt(i, item.put())))
          if (auto p = item_path(item.get()); !p.empty()) out.push_back(p);
      }
    }
    return out;
  }
  // Save and folder dialogs yield a single item, so the list has one path at most.
  Ref<IShellItem> item;
  if (SUCCEEDED(dialog->GetResult(item.put())))
    if (auto p = item_path(item.get()); !p.empty()) out.push_back(p);
  return out;
}

}  // namespace tarv::app::winshell
#endif
