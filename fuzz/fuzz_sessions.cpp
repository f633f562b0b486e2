// Fuzz targets of the session store's readers of outside text. FUZZ_SESSIONS=1: the jar reader through
// cookie_header_for (the first line is the host, the rest the jar) and the fingerprints. FUZZ_SESSIONS=2:
// index text through the per-service view and the usable order.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/config.h"
#include "foundation/json.h"
#include "cookies/jars.h"
#include "cookies/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
#if FUZZ_SESSIONS == 1
  auto nl = text.find('\n');
  std::string host = nl == std::string::npos ? text : text.substr(0, nl);
  std::string jar = nl == std::string::npos ? "" : text.substr(nl + 1);
  (void)tarv::cookies::cookie_header_for(jar, host);
  (void)tarv::cookies::_session_fingerprint(jar);
  (void)tarv::cookies::_login_fingerprint("tiktok", jar);
  (void)tarv::cookies::_jar_account_fingerprint(jar);
#else
  tarv::Json index = tarv::Json::parse(text, nullptr, false);
  if (index.is_discarded()) return 0;
  for (const auto& s : tarv::config::SESSION_SERVICES) {
    tarv::Json view = tarv::cookies::_service_sessions(index, std::string(s.key));
    (void)tarv::cookies::_usable_sessions(std::string(s.key), view);
  }
#endif
  return 0;
}
