#include "ipc/single_instance.h"

#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "config/config.h"
#include "plateforme/plateforme_ipc.h"

namespace tarv::ipc {
namespace fs = std::filesystem;
namespace pf = tarv::plateforme;

namespace {
std::mutex g_mutex;
std::optional<pf::MutexHandle> g_handle;  // _single_instance_handle: kept until the process ends
const std::string MUTEX_NAME(config::SINGLE_INSTANCE_MUTEX_NAME);
}  // namespace

bool single_instance_is_first(const std::optional<std::string>& version, const std::string& appimage) {
  std::lock_guard lock(g_mutex);
  if (g_handle) return true;
  auto r = pf::create_mutex(MUTEX_NAME);
  if (r.handle) {
    g_handle = r.handle;
    pf::write_mutex_owner(g_handle, pf::owner_record_text(static_cast<pf::Pid>(::getpid()), version, appimage));
    return true;
  }
  return !r.already_taken;  // a lock that cannot be created at all: start as the first instance
}

std::optional<Json> running_instance_info() {
  auto rec = pf::parse_owner_record(pf::read_mutex_owner(MUTEX_NAME));
  if (!rec) return std::nullopt;
  return Json{{"pid", rec->pid},
              {"version", rec->version ? Json(*rec->version) : Json(nullptr)},
              {"appimage", rec->appimage}};
}

bool is_other_appimage(const std::optional<Json>& info, const std::string& mine) {
  if (!info || !info->is_object() || mine.empty()) return false;
  auto it = info->find("appimage");
  if (it == info->end() || !it->is_string() || it->get<std::string>().empty()) return false;
  std::error_code e1, e2;
  fs::path a = fs::weakly_canonical(it->get<std::string>(), e1);
  fs::path b = fs::weakly_canonical(mine, e2);
  return a != b;
}

}  // namespace tarv::ipc
