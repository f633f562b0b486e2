// Linux branch of the named pipe: a FIFO, written with SIGPIPE held for the writing thread.
#ifndef _WIN32
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "plateforme/plateforme_named_pipe.h"

namespace tarv::plateforme {

bool create_named_pipe(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

bool write_named_pipe(const std::filesystem::path& path, const std::string& text,
                      const std::function<bool()>& reader_gone) {
  int fd = -1;
  while ((fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
    if (errno != ENXIO && errno != EINTR) return false;
    if (reader_gone()) return false;  // it ended before reading
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // A reader that dies meanwhile must not end this process: SIGPIPE is held for this thread during the
  // writes, and one it raised is taken back before the mask returns.
  sigset_t pipe_only, before;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  size_t at = 0;
  bool broken = false;
  while (at < text.size()) {
    const ssize_t w = ::write(fd, text.data() + at, text.size() - at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      broken = w < 0 && errno == EPIPE;
      break;
    }
    at += static_cast<size_t>(w);
  }
  ::close(fd);
  if (broken) {
    const timespec none{0, 0};
    ::sigtimedwait(&pipe_only, nullptr, &none);
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return at == text.size();
}

}  // namespace tarv::plateforme
#endif
