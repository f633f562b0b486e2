/*
 * Keeps the refused service names in one set behind a mutex and passes a new refusal on to the
 * cookie store. A refusal is recorded first, then the player is released, then the matching
 * browser snapshot is revoked.
 */
#include "cookies/invalid_sessions.h"

#include <mutex>

#include "config/config.h"
#include "cookies/store.h"

namespace tarv::cookies {

namespace {
std::mutex g_mu;
// Never destroyed: a worker may still report a refusal while the process ends.
std::set<std::string>* g_invalid = new std::set<std::string>;
}  // namespace

void mark_session_invalid(const std::string& service_name, const std::string& auth_source,
                          const std::optional<std::string>& cookies_txt) {
  std::string service = service_name;
  for (auto& c : service)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (service.empty()) return;
  {
    // The lock covers the insertion alone, so a release listener called below may itself read or
    // change the set.
    std::lock_guard lock(g_mu);
    g_invalid->insert(service);
  }
  cookies::_liberer_lecteur_en_attente("compte", service);
  if (auth_source == config::AUTH_SOURCE_BROWSER) cookies::mark_browser_session_revoked(service, cookies_txt);
}

void forget_session_invalid(const std::string& service) {
  std::lock_guard lock(g_mu);
  g_invalid->erase(service);
}

std::set<std::string> invalid_sessions() {
  std::lock_guard lock(g_mu);
  return *g_invalid;
}

}  // namespace tarv::cookies
