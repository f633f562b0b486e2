// The folders the user picked in one of the program's own file dialogs during this run. They are the roots of
// the one path rule for what a page call may remove (linkrules/page_paths.h): data the program itself
// holds, never a setting the page can write. Any thread.
#pragma once
#include <filesystem>
#include <vector>

namespace tarv::foundation {

// Records a folder a dialog answered (made absolute and normal); an empty path is ignored. The record keeps
// the latest 256 folders.
void record_chosen_folder(const std::filesystem::path& folder);
std::vector<std::filesystem::path> chosen_folders();
// Tests only: forgets every folder.
void forget_chosen_folders();

}  // namespace tarv::foundation
