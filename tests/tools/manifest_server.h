// A loopback manifest server for the Linux tools installation: serves tool files and a latest-linux.json
// signed with a key generated for the test, which becomes the update public key while it lives.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "foundation/base64.h"
#include "foundation/pyjson.h"
#include "test_support/ed25519_signer.h"
#include "tools/http_fetch.h"
#include "tools/tools_support.h"
#include "tools_fixtures.h"
#include "signing/signed_manifest.h"

namespace tarv::testing {

struct ManifestServer {
  LoopbackServer server;
  Ed25519Key key;
  std::map<std::string, std::string> files;  // name -> content
  EnvGuard manifest{"TARV_BIN_MANIFEST", std::nullopt};
  ManifestServer() {
    tarv::tools::set_allow_loopback_http(true);
    tarv::signing::set_update_public_key(tarv::foundation::base64_encode(key.public_key()));
    ::setenv("TARV_BIN_MANIFEST", server.url("/latest-linux.json").c_str(), 1);
  }
  ~ManifestServer() {
    tarv::tools::set_allow_loopback_http(false);
    tarv::signing::set_update_public_key(tarv::signing::DEFAULT_UPDATE_PUBLIC_KEY);
  }
  // Serves the files and a manifest listing them (sizes announced), signed with the test key.
  tarv::Json publish(const std::vector<std::pair<std::string, std::string>>& list, bool sign_ok = true,
                     std::map<std::string, std::string> digest_override = {}) {
    tarv::Json bin = tarv::Json::array();
    for (const auto& [name, content] : list) {
      server.serve("/files/" + name, content);
      std::string sha = digest_override.count(name) ? digest_override[name] : tarv::tools::sha256_hex(content);
      bin.push_back({{"name", name},
                     {"url", server.url("/files/" + name)},
                     {"sha256", sha},
                     {"size", static_cast<uint64_t>(content.size())}});
    }
    tarv::Json payload = {{"bin", bin}, {"version", "1"}};
    std::string canon = tarv::signing::canonical_json(payload);
    std::string sig = tarv::foundation::base64_encode(key.sign(sign_ok ? canon : canon + " "));
    server.serve("/latest-linux.json",
                 tarv::foundation::py_dumps(tarv::Json{{"payload", payload}, {"signature", sig}}, {.indent = 2}),
                 "application/json");
    return bin;
  }
};

}  // namespace tarv::testing
