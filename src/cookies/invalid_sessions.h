// The services whose site refused the credentials of a real operation since the program started (the
// refusal memory). One set per process: the job runner and link probes add to it, the sign-in methods read
// it for the session states and forget a service once it is signed in anew. Any thread.
#pragma once
#include <optional>
#include <set>
#include <string>

namespace tarv::cookies {

// A site refused the credentials of a real operation: the service is remembered as refused, the player lets
// go of what it holds for it, and the browser snapshot is revoked when the request sent it (`auth_source`
// "browser", its jar `cookies_txt`). The service name is matched without case; an empty one is ignored.
void mark_session_invalid(const std::string& service_name, const std::string& auth_source = "none",
                          const std::optional<std::string>& cookies_txt = std::nullopt);

// Forgets a refusal (lower-case service key).
void forget_session_invalid(const std::string& service);

// The refused services (lower-case keys).
std::set<std::string> invalid_sessions();

}  // namespace tarv::cookies
