/*
 * Lets one process hold a named lock as the first instance, and lets a later launch take its
 * place. The mutex handle stays in g_handle with an owner text written beside it; a later launch
 * reads that text, can kill the holder and poll for the lock, and can install its own AppImage
 * over the old file. g_mutex guards the handle, version and path. single_instance_is_first has to
 * run before close_running_tarv, because a take-over writes the version and path stored there.
 */
#include "foundation/os_files.h"
#include "ipc/single_instance.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "foundation/log.h"
#include "foundation/os_info.h"
#include "foundation/version.h"
#include "plateforme/plateforme_ipc.h"
#include "plateforme/plateforme_process.h"

namespace tarv::ipc {
namespace fs = std::filesystem;
namespace pf = tarv::plateforme;

namespace {
const std::string MUTEX_NAME(config::SINGLE_INSTANCE_MUTEX_NAME);
std::mutex g_mutex;
std::optional<pf::MutexHandle> g_handle;  // _single_instance_handle: kept until the process ends
std::optional<std::string> g_version;     // this process's owner record, kept for a later take-over
std::string g_appimage;

// Caller holds g_mutex.
bool take_lock_locked() {
  auto r = pf::create_mutex(MUTEX_NAME);
  if (!r.handle) return false;
  g_handle = r.handle;
  pf::write_mutex_owner(g_handle,
                        pf::owner_record_text(static_cast<pf::Pid>(foundation::process_id()), g_version, g_appimage));
  return true;
}
}  // namespace

bool single_instance_is_first(const std::optional<std::string>& version, const std::string& appimage) {
  std::lock_guard lock(g_mutex);
  // A repeated call answers from the held handle and leaves the version and path of the first call
  // in place.
  if (g_handle) return true;
  // Stored before the lock is tried, so that a launch that finds it taken still has its own record
  // ready for take_lock_locked.
  g_version = version;
  g_appimage = appimage;
  auto r = pf::create_mutex(MUTEX_NAME);
  if (r.handle) {
    g_handle = r.handle;
    pf::write_mutex_owner(g_handle,
                          pf::owner_record_text(static_cast<pf::Pid>(foundation::process_id()), version, appimage));
    return true;
  }
  return !r.already_taken;  // a lock that cannot be created at all: start as the first instance
}

bool close_running_tarv(const Json& info, double timeout_s) {
  // The pid comes from a file another process wrote: act on it only when the platform confirms that this
  // process holds the lock and runs this program.
  auto owner = pf::verified_mutex_owner(MUTEX_NAME);
  // A missing or non-integer pid becomes 0, which then has to equal the confirmed owner's pid, so
  // a malformed record ends in the refusal below.
  long recorded =
      info.is_object() && info.contains("pid") && info["pid"].is_number_integer() ? info["pid"].get<long>() : 0;
  if (!owner || static_cast<long>(owner->pid) != recorded) {
    foundation::log_warning("close running instance: its owner record could not be confirmed");
    return false;
  }
  pf::kill_tree(owner->pid);
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::duration<double>(timeout_s);
  for (;;) {
    {
      std::lock_guard lock(g_mutex);
      // The lock is tried before the deadline is looked at, so even a timeout of 0 gets one try.
      // The inner scope frees g_mutex before the sleep; with 10 s there are about 40 pauses of 250
      // ms.
      if (g_handle || take_lock_locked()) return true;
    }
    if (clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

std::optional<Json> running_instance_info() {
  auto rec = pf::parse_owner_record(pf::read_mutex_owner(MUTEX_NAME));
  if (!rec) return std::nullopt;
  return Json{
      {"pid", rec->pid}, {"version", rec->version ? Json(*rec->version) : Json(nullptr)}, {"appimage", rec->appimage}};
}

bool is_other_appimage(const std::optional<Json>& info, const std::string& mine) {
  if (!info || !info->is_object() || mine.empty()) return false;
  auto it = info->find("appimage");
  if (it == info->end() || !it->is_string() || it->get<std::string>().empty()) return false;
  std::error_code e1, e2;
  fs::path a = fs::weakly_canonical(foundation::path_from_utf8(it->get<std::string>()), e1);
  fs::path b = fs::weakly_canonical(foundation::path_from_utf8(mine), e2);
  return a != b;
}

std::optional<std::vector<std::string>> replace_old_appimage(const std::string& old, const std::string& mine,
                                                             const std::optional<std::string>& old_version,
                                                             const std::optional<std::string>& my_version,
                                                             const AppImageInstaller& install) {
  std::error_code ec;
  if (old.empty() || mine.empty() || !fs::is_regular_file(foundation::path_from_utf8(old), ec)) return std::nullopt;
  std::error_code e1, e2;
  if (fs::weakly_canonical(foundation::path_from_utf8(old), e1) ==
      fs::weakly_canonical(foundation::path_from_utf8(mine), e2))
    return std::nullopt;
  // Equal versions stop here too: only a strictly newer build replaces the file.
  if (foundation::version_tuple(my_version.value_or("")) <= foundation::version_tuple(old_version.value_or("")))
    return std::nullopt;
  // Calling an empty std::function would throw, so having no installer counts as nothing replaced.
  if (!install) return std::nullopt;
  std::string error;
  auto relaunch = install(foundation::path_from_utf8(mine), foundation::path_from_utf8(old), &error);
  if (!relaunch) foundation::log_warning("AppImage replacement failed: " + error);
  return relaunch;
}

}  // namespace tarv::ipc
