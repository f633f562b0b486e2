// tarv-sessions: drives the stored browser sessions from a shell, as the extension bridge and the runs do.
//   push SERVICE:LABEL:JAR...   refusal reason, then store (one thread per push, all at once)
//   states                      the page's session states and the needs-session list
//   revoke SERVICE [JAR]        a site refused that jar (or the session in service)
//   forget SERVICE              disconnects the service
//   source URL [--jar F] [--no-session] [--youtube-anonymous]
//                               the cookie source of a run, the jar text replaced by its fingerprint
// Folders: USER_DATA_ROOT from $XDG_DATA_HOME / $HOME as the program computes it. One JSON line per answer.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "foundation/paths.h"
#include "foundation/pyjson.h"
#include "plateforme/plateforme_bureau.h"
#include "plateforme/plateforme_identite.h"
#include "app/pageapi/sessions_page.h"
#include "cookies/cookie_source.h"
#include "cookies/jars.h"
#include "cookies/store.h"

using tarv::Json;
namespace ck = tarv::cookies;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: tarv-sessions push SERVICE:LABEL:JAR... | states | revoke SERVICE [JAR] | forget SERVICE |\n"
               "       source URL [--jar F] [--no-session] [--youtube-anonymous]\n");
  return 2;
}

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void print(const Json& j) {
  static std::mutex mu;
  std::lock_guard l(mu);
  std::cout << tarv::foundation::py_dumps(j) << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  tarv::foundation::AppPaths paths;
  paths.user_data_root = tarv::plateforme::data_root(tarv::plateforme::home_dir());
  paths.documents_dir = paths.user_data_root;
  paths.auth_profile_dir = paths.user_data_root / "AuthProfile";
  tarv::foundation::set_app_paths(paths);
  const std::string cmd = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);

  if (cmd == "push") {
    if (args.empty()) return usage();
    struct Push {
      std::string service, label, jar_path;
    };
    std::vector<Push> pushes;
    for (const auto& a : args) {
      auto c1 = a.find(':'), c2 = c1 == std::string::npos ? c1 : a.find(':', c1 + 1);
      if (c2 == std::string::npos) return usage();
      pushes.push_back({a.substr(0, c1), a.substr(c1 + 1, c2 - c1 - 1), a.substr(c2 + 1)});
    }
    std::vector<std::thread> threads;
    bool all_ok = true;
    std::mutex ok_mu;
    for (const auto& p : pushes)
      threads.emplace_back([&, p] {
        Json out = {{"service", p.service}, {"source", p.label}};
        auto jar = read_text(p.jar_path);
        if (!jar) {
          out["error"] = "cannot read " + p.jar_path;
          print(out);
          std::lock_guard l(ok_mu);
          all_ok = false;
          return;
        }
        auto reason = ck::browser_session_refusal_reason(p.service, *jar);
        out["reason"] = reason ? Json(*reason) : Json(nullptr);
        out["stored"] = reason ? false : ck::store_browser_session(p.service, *jar, p.label);
        print(out);
      });
    for (auto& t : threads) t.join();
    return all_ok ? 0 : 1;
  }
  if (cmd == "states") {
    print({{"browser_sessions", tarv::app::pageapi::to_page(ck::browser_session_states())},
           {"needs_session", ck::services_needing_session()}});
    return 0;
  }
  if (cmd == "revoke") {
    if (args.empty() || args.size() > 2) return usage();
    std::optional<std::string> jar;
    if (args.size() == 2 && !(jar = read_text(args[1]))) return usage();
    ck::mark_browser_session_revoked(args[0], jar);
    print({{"revoked", args[0]}});
    return 0;
  }
  if (cmd == "forget") {
    if (args.size() != 1) return usage();
    ck::forget_browser_session(args[0]);
    print({{"forgotten", args[0]}});
    return 0;
  }
  if (cmd == "source") {
    if (args.empty()) return usage();
    std::optional<std::string> jar;
    bool session = true, anonymous = false;
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--jar" && i + 1 < args.size()) {
        if (!(jar = read_text(args[++i]))) return usage();
      } else if (args[i] == "--no-session") {
        session = false;
      } else if (args[i] == "--youtube-anonymous") {
        anonymous = true;
      } else {
        return usage();
      }
    }
    auto src = ck::select_cookie_source(args[0], jar, session, anonymous);
    Json fp = nullptr;
    if (src.cookies_txt)
      if (auto f = ck::_session_fingerprint(*src.cookies_txt)) fp = *f;
    print({{"kind", src.kind},
           {"cookies_txt", fp},
           {"browser_spec", src.browser_spec ? Json(*src.browser_spec) : Json(nullptr)},
           {"auth_source", src.auth_source}});
    return 0;
  }
  return usage();
}
