// The scrubber every report and diagnostic text passes before it leaves the machine or reaches the archive:
// secret options (through the one masking function), cookie and authorization headers, bearer tokens,
// secret URL parameters, session cookies, the user's home folder, profile folders and the user name.
// Pure functions; any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "foundation/json.h"

namespace tarv::support {

// The scrubbed text. `home` is the current user's home folder as the platform reports it ("" for none).
std::string diag_scrub(std::string_view text, std::string_view home);

// A scrubbed copy of a settings-like value: members whose key looks secret are dropped at every depth,
// every text is scrubbed, other values come back unchanged.
Json diag_scrub_obj(const Json& value, std::string_view home);

// Whether a key names a secret (cookie, token, passw, secret, credential, session, auth, api key; any case).
bool diag_secret_key(std::string_view key);

}  // namespace tarv::support
