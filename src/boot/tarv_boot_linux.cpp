// The Linux system calls of the early crash guard (tarv_boot.cpp decides with them): the terminate hook's
// stack, the signal handlers on an alternate stack writing the fault file with write(2), the report post
// through libcurl.
#ifndef _WIN32
#include <curl/curl.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>

#include "boot/tarv_boot.h"
#include "boot/tarv_boot_platform.h"

namespace tarv::boot {
namespace fs = std::filesystem;

namespace {
// Whole writes with write(2) alone: also used inside the fault handler.
void write_all(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    // A short write loops on for the remaining bytes. An error or a zero count drops the rest, so
    // the loop cannot spin inside the fault handler.
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}
}  // namespace

namespace platform {

std::string home_folder() {
  // A HOME that is set but empty counts as missing, and the password database entry of the real
  // user is asked instead.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

std::string base_dir() {
  char buf[4096];
  // readlink adds no terminator, so one byte of the buffer is held back for the one written below.
  // For /opt/app/bin/tool the result is /opt/app/bin.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  return text_of(path_of(buf).parent_path());
}

long own_pid() { return static_cast<long>(::getpid()); }

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
// The same rule as foundation's path_from_utf8 / path_to_utf8, which the crash guard does not link.
fs::path path_of(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }
std::string text_of(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

namespace {
// libcurl takes a return value other than the full byte count as a write error and fails the
// transfer. Without a callback it would print the response body to stdout.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }
bool loopback_host(const std::string& url) {
  // The localhost entries end in a colon or slash so that a longer host name such as
  // localhost.example does not match.
  for (const char* p : {"http://127.", "http://localhost:", "http://localhost/", "http://[::1]"})
    if (url.rfind(p, 0) == 0) return true;
  return false;
}
}  // namespace

long post_json(const std::string& url, const std::string& key, const std::string& body, const std::string& ca_file) {
  if (url.rfind("https://", 0) != 0 && !loopback_host(url)) return 0;  // no report leaves in the clear
  CURL* c = curl_easy_init();
  if (!c) return 0;
  struct curl_slist* h = nullptr;
  h = curl_slist_append(h, ("apikey: " + key).c_str());
  h = curl_slist_append(h, "Content-Type: application/json");
  // A header name with no value removes the header: libcurl then sends the body without first
  // waiting for a "100 Continue" reply.
  h = curl_slist_append(h, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  // libcurl keeps only the pointer, so `body` must stay alive and unchanged until the transfer has
  // ended.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 5L);
  // Each wait for data: no byte for 5 s ends the attempt.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 5L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  struct stat st {};
  // When the file is absent, libcurl's default certificate store stays in use.
  if (!ca_file.empty() && ::stat(ca_file.c_str(), &st) == 0) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
  long status = 0;
  // An HTTP error such as 500 still counts as a completed transfer and is returned as the status;
  // a failed connection or a timeout leaves 0.
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  return status;
}

void append_log(const fs::path& p, const std::string& text) {
  // O_APPEND moves each write to the current end of the file, so processes sharing the log do not
  // overwrite each other's text. The mode applies only when the file is created.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  write_all(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace platform

namespace {

// The fault file. Plain values so the signal handler can read them.
volatile sig_atomic_t g_fault_fd = -1;
char g_fault_path[4096] = {0};
alignas(16) char g_main_alt_stack[64 * 1024];
struct sigaction g_previous[5];
const int SIGNALS[5] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void write_str(int fd, const char* s) { write_all(fd, s, std::strlen(s)); }

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV (Segmentation fault)";
    case SIGBUS: return "SIGBUS (Bus error)";
    case SIGFPE: return "SIGFPE (Floating-point exception)";
    case SIGILL: return "SIGILL (Illegal instruction)";
    case SIGABRT: return "SIGABRT (Aborted)";
  }
  return "signal";
}

// The descriptor is read once into a local. With no fault file open the dump is skipped, but the
// process still dies of the signal.
void on_fault(int sig) {
  int fd = g_fault_fd;
  if (fd >= 0) {
    write_str(fd, "Fatal signal ");
    write_str(fd, signal_name(sig));
    write_str(fd, "\n\nStack (most recent call first):\n");
    void* frames[64];
    int n = ::backtrace(frames, 64);
    for (int i = 0; i < n; ++i) {
      write_str(fd, "  ");
      ::backtrace_symbols_fd(&frames[i], 1, fd);
    }
    ::fsync(fd);
  }
  // Die of the signal itself.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // A blocked signal would only become pending at raise, and the handler would return into the
  // faulting code.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
}

}  // namespace

namespace platform {

void arm_fault_handler() {
  // backtrace loads its unwinder on first use; never inside the handler.
  void* warm[4];
  ::backtrace(warm, 4);
  stack_t cur{};
  // An alternate stack that is already set up is kept. The setting belongs to the calling thread
  // alone, so the static buffer serves only the thread that arms the handler.
  if (::sigaltstack(nullptr, &cur) != 0 || (cur.ss_flags & SS_DISABLE)) {
    stack_t ss{};
    ss.ss_sp = g_main_alt_stack;
    ss.ss_size = sizeof g_main_alt_stack;
    ::sigaltstack(&ss, nullptr);
  }
  for (int i = 0; i < 5; ++i) {
    struct sigaction sa {};
    sa.sa_handler = on_fault;
    sigemptyset(&sa.sa_mask);
    // After a stack overflow the normal stack has no room for a handler, hence SA_ONSTACK.
    sa.sa_flags = SA_ONSTACK | SA_NODEFER;
    ::sigaction(SIGNALS[i], &sa, &g_previous[i]);
  }
}

// Sets the default action for the five signals, so a later fault ends the process without a dump.
void disarm_fault_handler() {
  for (int i = 0; i < 5; ++i) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGNALS[i], &dfl, nullptr);
  }
}

bool open_fault_file(const fs::path& p) {
  // A path of 4095 bytes still fits with its terminator; one of 4096 is refused rather than cut,
  // since a cut path would make close_fault_file delete the wrong name.
  if (g_fault_fd >= 0 || p.native().size() >= sizeof g_fault_path) return false;
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so O_TRUNC
  // cannot empty the link's target.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  std::strncpy(g_fault_path, p.c_str(), sizeof g_fault_path - 1);
  // Set after the path is stored, because fault_path and close_fault_file take a valid descriptor
  // to mean that the path is valid too.
  g_fault_fd = fd;
  return true;
}

std::string fault_path() { return g_fault_fd >= 0 ? std::string(g_fault_path) : std::string(); }

void close_fault_file() {
  int fd = g_fault_fd;
  if (fd < 0) return;
  // Cleared before the close, so that a fault arriving in between does not write to a closed
  // descriptor or to one reused for another file.
  g_fault_fd = -1;
  ::close(fd);
  ::unlink(g_fault_path);
  g_fault_path[0] = '\0';
}

// Must not be inlined: the loop counts on index 0 being this function and index 1 its caller. With
// n = 5 it emits frames 4, 3 and 2, oldest first.
__attribute__((noinline)) std::string terminate_stack() {
  std::string stack;
  void* frames[65];
  int n = ::backtrace(frames, 65);
  if (char** names = ::backtrace_symbols(frames, n)) {
    for (int i = n - 1; i >= 2; --i) stack += std::string("  ") + names[i] + "\n";
    // The names live in the same allocation as the array, so one free releases everything.
    std::free(names);
  }
  return stack;
}

}  // namespace platform

bool pid_alive(long pid) {
  // To kill, zero and negative numbers mean process groups, so they are turned away first.
  if (pid <= 0) return false;
  // Signal 0 only checks that the target exists. EPERM means that it does exist but may not be
  // signalled by this user, which still counts as alive.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace tarv::boot
#endif
