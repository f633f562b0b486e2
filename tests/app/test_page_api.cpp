// The page-API table against the product's list of public methods, and the call rules every row shares:
// trailing defaults, argument count and type errors as {ok: false}, private names never exposed.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "app/pageapi/page_api.h"
#include "foundation/pyjson.h"
#include "page_api_reference.h"

namespace {

using tarv::Json;
using tarv::app::PageMethod;
using tarv::app::PageParam;

struct RefParam {
  std::string name;
  std::optional<Json> def;
};
struct RefMethod {
  int owner = 0;
  std::vector<RefParam> params;
};

std::map<std::string, RefMethod> reference() {
  std::map<std::string, RefMethod> out;
  std::istringstream in(tarv::testing::PAGE_API_REFERENCE);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream words(line);
    RefMethod m;
    std::string name, tok;
    words >> m.owner >> name;
    while (words >> tok) {
      auto eq = tok.find('=');
      RefParam p{tok.substr(0, eq), std::nullopt};
      if (eq != std::string::npos) {
        auto v = tarv::foundation::parse_json(tok.substr(eq + 1));
        if (!v) throw std::runtime_error("bad default in reference: " + tok);
        p.def = *v;
      }
      m.params.push_back(p);
    }
    if (!out.emplace(name, m).second) throw std::runtime_error("duplicate reference row: " + name);
  }
  return out;
}

TEST(PageApiReference, HoldsTheProductsList) {
  auto ref = reference();
  std::set<int> owners;
  for (const auto& [name, m] : ref) {
    EXPECT_NE(name[0], '_') << name;
    owners.insert(m.owner);
    // A default may only stand after the required parameters.
    bool seen_default = false;
    for (const auto& p : m.params) {
      if (p.def) seen_default = true;
      else EXPECT_FALSE(seen_default) << name << ": required " << p.name << " after a default";
    }
  }
  for (int none : {2, 3, 12, 19}) EXPECT_EQ(owners.count(none), 0u) << "subsystem " << none << " owns no method";
}

TEST(PageApiTable, EveryRegisteredRowMatchesTheReference) {
  auto ref = reference();
  std::set<std::string> names;
  for (const auto& m : tarv::app::page_api()) {
    SCOPED_TRACE(m.name);
    EXPECT_TRUE(names.insert(m.name).second) << "registered twice";
    EXPECT_NE(m.name[0], '_');
    auto it = ref.find(m.name);
    ASSERT_NE(it, ref.end()) << "registered method is not part of the page API";
    EXPECT_EQ(m.owner, it->second.owner);
    ASSERT_EQ(m.params.size(), it->second.params.size());
    for (size_t i = 0; i < m.params.size(); ++i) {
      EXPECT_EQ(m.params[i].name, it->second.params[i].name) << "parameter " << i;
      ASSERT_EQ(m.params[i].default_value.has_value(), it->second.params[i].def.has_value()) << m.params[i].name;
      if (m.params[i].default_value) EXPECT_EQ(*m.params[i].default_value, *it->second.params[i].def);
    }
  }
  for (const auto& [name, m] : ref) EXPECT_TRUE(names.count(name)) << name << ": listed but not registered";
}

// The methods the page's one door (ui/src/api.ts) calls: the quoted name after each `call(` or `call<...>(`.
std::set<std::string> typescript_methods(const std::string& text) {
  std::set<std::string> out;
  for (size_t at = text.find("call"); at != std::string::npos; at = text.find("call", at + 1)) {
    if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_')) continue;
    size_t i = at + 4;
    if (i < text.size() && text[i] == '<') {  // the answer's type: angle brackets, an arrow's ">" aside
      int depth = 0;
      for (; i < text.size(); ++i) {
        if (text[i] == '<') ++depth;
        else if (text[i] == '>' && text[i - 1] != '=' && --depth == 0)
          break;
      }
      ++i;
    }
    if (i >= text.size() || text[i] != '(') continue;
    size_t q = text.find_first_not_of(" \n", i + 1);
    if (q == std::string::npos || text[q] != '\'') continue;
    size_t end = text.find('\'', q + 1);
    if (end != std::string::npos) out.insert(text.substr(q + 1, end - q - 1));
  }
  return out;
}

TEST(PageApiTypeScript, ReadsTheCallSites) {
  const std::string sample =
      "export async function call<T = unknown>(method: string) {}\n"
      "export const a_b = () => call<Result<{ x: (y: number) => void }>>('a_b');\n"
      "export const c = (p: string) =>\n  call<{ ok: boolean } | Failure>(\n    'c', p);\n"
      "export const d = () => call('d');\nconst recall = () => recall('no');\n";
  EXPECT_EQ(typescript_methods(sample), (std::set<std::string>{"a_b", "c", "d"}));
}

TEST(PageApiTypeScript, TheTypedDoorAndTheTableListTheSameMethods) {
  std::ifstream in(std::string(TARV_SOURCE_DIR) + "/ui/src/api.ts");
  ASSERT_TRUE(in) << "ui/src/api.ts not found";
  std::stringstream text;
  text << in.rdbuf();
  const auto typed = typescript_methods(text.str());
  std::set<std::string> rows;
  for (const auto& m : tarv::app::page_api()) rows.insert(m.name);
  for (const auto& name : rows) EXPECT_TRUE(typed.count(name)) << name << ": a row that ui/src/api.ts does not type";
  for (const auto& name : typed) EXPECT_TRUE(rows.count(name)) << name << ": typed in ui/src/api.ts but not a row";
}

// A small table of rows shaped like the real ones, to pin the rules every call goes through.
std::vector<PageMethod> sample_rows() {
  auto echo = [](tarv::jobs::Backend&, const std::vector<Json>& a) { return Json{{"ok", true}, {"args", a}}; };
  auto want_text = [](tarv::jobs::Backend&, const std::vector<Json>& a) {
    return Json{{"ok", true}, {"upper", a.at(0).get<std::string>() + "!"}};
  };
  auto throws = [](tarv::jobs::Backend&, const std::vector<Json>&) -> Json { throw std::runtime_error("disk full"); };
  return tarv::app::exposed_methods({
      {"set_taskbar_progress", {{"progress", std::nullopt}, {"state", Json("normal")}}, 16, false, echo},
      {"run_ffmpeg",
       {{"args", std::nullopt}, {"signal_completion", Json(true)}, {"progress_range", Json::array({0, 100})},
        {"cleanup_input_path", Json(nullptr)}},
       5, true, echo},
      {"log_frontend", {{"level", std::nullopt}, {"message", std::nullopt}}, 1, false, want_text},
      {"clear_history", {}, 1, false, throws},
      {"_call_react_callback", {{"name", std::nullopt}}, 16, false, echo},
      {"", {}, 1, false, echo},
      {"set_taskbar_progress", {}, 16, false, want_text},
      {"no_body", {}, 1, false, nullptr},
  });
}

TEST(PageApiCall, RulesSharedByEveryRow) {
  auto rows = sample_rows();
  ASSERT_EQ(rows.size(), 4u) << "private, empty, duplicate and bodiless rows are dropped";
  auto row = [&](const std::string& n) -> const PageMethod& {
    for (auto& r : rows)
      if (r.name == n) return r;
    throw std::runtime_error("no row " + n);
  };
  EXPECT_EQ(row("set_taskbar_progress").params.size(), 2u) << "the first row of a name wins";
  tarv::jobs::Backend backend;

  struct Case {
    const char* method;
    const char* args;
    const char* expect;  // JSON of the answer, or an error text fragment after "!"
  };
  const Case cases[] = {
      {"set_taskbar_progress", "[0.5]", R"({"ok": true, "args": [0.5, "normal"]})"},
      {"set_taskbar_progress", R"([0.5, "paused"])", R"({"ok": true, "args": [0.5, "paused"]})"},
      {"run_ffmpeg", R"([["-i", "a"]])", R"({"ok": true, "args": [["-i", "a"], true, [0, 100], null]})"},
      {"run_ffmpeg", R"([[], false, [10, 20]])", R"({"ok": true, "args": [[], false, [10, 20], null]})"},
      {"set_taskbar_progress", "[]", "!missing its argument 'progress'"},
      {"set_taskbar_progress", "[1, 2, 3]", "!takes at most 2 arguments (3 given)"},
      {"set_taskbar_progress", R"({"progress": 1})", "!must be a JSON array"},
      {"log_frontend", R"(["info", "x"])", R"({"ok": true, "upper": "info!"})"},
      {"log_frontend", R"([7, "x"])", "!Invalid argument for log_frontend: type must be string, but is number."},
      {"clear_history", "[]", "!clear_history failed: disk full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args);
    Json answer = tarv::app::invoke_page_method(row(c.method), backend, *tarv::foundation::parse_json(c.args));
    if (c.expect[0] == '!') {
      EXPECT_EQ(answer["ok"], false);
      ASSERT_TRUE(answer["error"].is_string());
      EXPECT_NE(answer["error"].get<std::string>().find(c.expect + 1), std::string::npos) << answer.dump();
    } else {
      EXPECT_EQ(answer, *tarv::foundation::parse_json(c.expect));
    }
  }
}

TEST(PageApiCall, UnknownAndPrivateNamesAreRefused) {
  tarv::jobs::Backend backend;
  for (const char* name : {"_call_react_callback", "_record_run_command", "no_such_method", ""}) {
    Json answer = tarv::app::call_page_method(backend, name, Json::array());
    EXPECT_EQ(answer["ok"], false) << name;
    EXPECT_NE(answer["error"].get<std::string>().find("Unknown method"), std::string::npos);
  }
}

}  // namespace
