// A named pipe another process opens by its name to read what this one writes once it is ready: ffmpeg's
// filter script, handed to a run that opened and probed its input meanwhile. Only Linux has them here; on
// Windows `create_named_pipe` answers false and callers take their other road.
#pragma once
#include <filesystem>
#include <functional>
#include <string>

namespace tarv::plateforme {

// Makes the pipe at `path` (readable and writable by this user only); false when it cannot be made.
bool create_named_pipe(const std::filesystem::path& path);

// Writes `text` into the pipe at `path` once its reader has opened it. `reader_gone` is asked while no
// reader has (true ends the wait). A reader that dies meanwhile never ends this process. True when every
// byte was written.
bool write_named_pipe(const std::filesystem::path& path, const std::string& text,
                      const std::function<bool()>& reader_gone);

}  // namespace tarv::plateforme
