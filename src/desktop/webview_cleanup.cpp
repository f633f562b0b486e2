// Web-view processes left by a dead run, and this run's own at exit, on both systems: which ones are held,
// the loops that end them and the lines they log. The system calls are webview_cleanup_os.h's.
#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <set>

#include "desktop/desktop.h"
#include "desktop/webview_cleanup_os.h"

namespace tarv::desktop {

namespace {

std::mutex g_mu;
std::map<long, webview_os::Held> g_held;  // chosen at snapshot time -> held process

using LogFn = std::function<void(const std::string&)>;

void say(const LogFn& log, const std::string& line) {
  if (log) log(line);
}

// The held process chosen for `pid` at snapshot time, taken out of the table; none when there is none.
std::optional<webview_os::Held> take_held(long pid) {
  std::lock_guard lock(g_mu);
  auto it = g_held.find(pid);
  if (it == g_held.end()) return std::nullopt;
  const webview_os::Held held = it->second;
  g_held.erase(it);
  return held;
}

}  // namespace

std::vector<long> snapshot_webview_pids_for(const std::string& app_name, const std::string& host_exe_name) {
  std::vector<long> chosen;
  for (const auto& [pid, held] : webview_os::choose_orphans(app_name, host_exe_name)) {
    std::lock_guard lock(g_mu);
    if (auto old = g_held.find(pid); old != g_held.end()) webview_os::release(old->second);
    g_held[pid] = held;
    chosen.push_back(pid);
  }
  return chosen;
}

std::vector<long> _snapshot_webview_pids(const std::string& app_name) {
  return snapshot_webview_pids_for(app_name, "");
}

void _cleanup_specific_pids(const std::vector<long>& pids, const LogFn& log) {
  if (pids.empty()) return;
  try {
    say(log, "--- BACKGROUND CLEANUP (targeting " + std::to_string(pids.size()) + " PIDs) ---");
    size_t killed = 0;
    for (long pid : pids) {
      auto held = take_held(pid);
      if (!held) continue;
      if (webview_os::end(*held)) ++killed;
      webview_os::release(*held);
    }
    say(log, "Background cleanup finished: " + std::to_string(killed) + "/" + std::to_string(pids.size()) +
                 " processes killed.");
  } catch (const std::exception& e) {
    say(log, std::string("Background cleanup error: ") + e.what());
  }
}

std::vector<long> _get_own_webview_child_pids() {
  try {
    auto listed = webview_os::list_processes();
    if (!listed) return {};
    std::multimap<long, const webview_os::Process*> children;
    for (const auto& p : *listed) children.emplace(p.ppid, &p);
    // Each process once: a reused id could otherwise make a loop.
    std::vector<long> out;
    std::set<long> seen;
    std::vector<long> todo{webview_os::own_pid()};
    while (!todo.empty()) {
      const long parent = todo.back();
      todo.pop_back();
      auto [b, e] = children.equal_range(parent);
      for (auto it = b; it != e; ++it) {
        if (!seen.insert(it->second->pid).second) continue;
        todo.push_back(it->second->pid);
        if (it->second->webview) out.push_back(it->second->pid);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  } catch (...) {
    return {};
  }
}

void cleanup_webview_zombies(const LogFn& log) {
  auto pids = _get_own_webview_child_pids();
  if (pids.empty()) {
    say(log, "--- SHUTDOWN CLEANUP: no own WebView2 child process found ---");
    return;
  }
  try {
    say(log, "--- SHUTDOWN CLEANUP (targeted, " + std::to_string(pids.size()) + " own PIDs) ---");
    size_t killed = 0;
    for (long pid : pids) {
      auto held = webview_os::hold(pid);
      if (!held) continue;
      if (webview_os::end(*held)) ++killed;
      webview_os::release(*held);
    }
    say(log, "Shutdown cleanup finished: " + std::to_string(killed) + "/" + std::to_string(pids.size()) +
                 " own processes killed.");
  } catch (const std::exception& e) {
    say(log, std::string("Shutdown cleanup error: ") + e.what());
  }
}

}  // namespace tarv::desktop
