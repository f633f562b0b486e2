// The page-API table against the product's list of public methods, and the call rules every row shares:
// trailing defaults, argument count and type errors as {ok: false}, private names never exposed.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <iostream>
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

// ---------- ui/src/api.ts: one typed function per method ----------

std::string read_source(const std::string& relative) {
  std::ifstream in(std::string(TARV_SOURCE_DIR) + "/" + relative);
  if (!in) throw std::runtime_error(relative + " not found");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Where the bracket opened at `open` closes; angle brackets count, the ">" of an arrow "=>" does not.
size_t closing(const std::string& text, size_t open) {
  int depth = 0;
  for (size_t i = open; i < text.size(); ++i) {
    char c = text[i];
    if (c == '(' || c == '[' || c == '{' || c == '<') ++depth;
    else if (c == ')' || c == ']' || c == '}' || (c == '>' && text[i - 1] != '=')) {
      if (--depth == 0) return i;
    }
  }
  return std::string::npos;
}

// The pieces of a list at its own level: "a: {x: 1, y: 2}, b = [0, 1]" gives two pieces.
std::vector<std::string> top_level_pieces(const std::string& list) {
  std::vector<std::string> out;
  std::string cur;
  int depth = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    char c = list[i];
    if (c == '(' || c == '[' || c == '{' || c == '<') ++depth;
    else if (c == ')' || c == ']' || c == '}' || (c == '>' && i > 0 && list[i - 1] != '=')) --depth;
    if (c == ',' && depth == 0) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (cur.find_first_not_of(" \n") != std::string::npos) out.push_back(cur);
  return out;
}

std::string leading_word(const std::string& s) {
  size_t b = s.find_first_not_of(" \n");
  size_t e = b;
  while (e < s.size() && (std::isalnum(static_cast<unsigned char>(s[e])) || s[e] == '_')) ++e;
  return b == std::string::npos ? "" : s.substr(b, e - b);
}

// One typed function: the method it calls, its parameters in order and the arguments it passes on.
struct TypedMethod {
  std::string function;
  std::string method;
  std::vector<std::string> params;
  std::vector<std::string> passed;
};

// Every `export const NAME = (PARAMS) => call<...>('method', ARGS)` of the door.
std::vector<TypedMethod> typed_methods(const std::string& text) {
  std::vector<TypedMethod> out;
  const std::string head = "export const ";
  for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
    TypedMethod m;
    m.function = leading_word(text.substr(at + head.size(), 80));
    size_t open = text.find_first_not_of(" \n", at + head.size() + m.function.size());
    if (open == std::string::npos || text[open] != '=') continue;
    open = text.find_first_not_of(" \n", open + 1);
    if (open == std::string::npos || text[open] != '(') continue;
    size_t close = closing(text, open);
    if (close == std::string::npos) continue;
    for (const auto& piece : top_level_pieces(text.substr(open + 1, close - open - 1)))
      m.params.push_back(leading_word(piece));
    size_t arrow = text.find_first_not_of(" \n", close + 1);
    if (arrow == std::string::npos || text.compare(arrow, 2, "=>") != 0) continue;
    size_t i = text.find_first_not_of(" \n", arrow + 2);
    if (i == std::string::npos || text.compare(i, 4, "call") != 0) continue;
    i += 4;
    if (text[i] == '<') i = closing(text, i) + 1;  // the answer's type
    if (i >= text.size() || text[i] != '(') continue;
    size_t call_close = closing(text, i);
    auto args = top_level_pieces(text.substr(i + 1, call_close - i - 1));
    if (args.empty()) continue;
    size_t q = args[0].find('\'');
    m.method = args[0].substr(q + 1, args[0].rfind('\'') - q - 1);
    for (size_t k = 1; k < args.size(); ++k) m.passed.push_back(leading_word(args[k]));
    out.push_back(m);
  }
  return out;
}

TEST(PageApiTypeScript, ReadsTheTypedFunctions) {
  const std::string sample =
      "export async function call<T = unknown>(method: string) {}\n"
      "export const a_b = () => call<Result<{ x: (y: number) => void }>>('a_b');\n"
      "export const c = (p: { k: string, v: number[] }, q = [0, 1],\n  r: (s: string) => void = f) =>\n"
      "  call<{ ok: boolean } | Failure>(\n    'c', p, q, r);\n"
      "export const d = (x: number) => call('d');\nexport const E = 3;\n";
  auto typed = typed_methods(sample);
  ASSERT_EQ(typed.size(), 3u);
  EXPECT_EQ(typed[0].method, "a_b");
  EXPECT_TRUE(typed[0].params.empty());
  EXPECT_EQ(typed[1].params, (std::vector<std::string>{"p", "q", "r"}));
  EXPECT_EQ(typed[1].passed, typed[1].params);
  EXPECT_EQ(typed[2].params, (std::vector<std::string>{"x"}));
  EXPECT_TRUE(typed[2].passed.empty());
}

// Each typed function is named after its method, takes the row's parameters by name and in order, and passes
// all of them on: a function that drops, adds or reorders a parameter type-checks and fails at run time.
TEST(PageApiTypeScript, TheTypedDoorMatchesTheTableDownToItsParameters) {
  std::map<std::string, const PageMethod*> rows;
  for (const auto& m : tarv::app::page_api()) rows[m.name] = &m;
  std::set<std::string> typed;
  for (const auto& t : typed_methods(read_source("ui/src/api.ts"))) {
    SCOPED_TRACE(t.function);
    EXPECT_EQ(t.function, t.method) << "a typed function is named after its method";
    EXPECT_TRUE(typed.insert(t.method).second) << "typed twice";
    auto row = rows.find(t.method);
    if (row == rows.end()) {
      ADD_FAILURE() << t.method << ": typed in ui/src/api.ts but not a row";
      continue;
    }
    std::vector<std::string> names;
    for (const auto& p : row->second->params) names.push_back(p.name);
    EXPECT_EQ(t.params, names) << "parameters of " << t.method;
    EXPECT_EQ(t.passed, names) << "arguments " << t.method << " passes on";
  }
  for (const auto& [name, row] : rows)
    EXPECT_TRUE(typed.count(name)) << name << ": a row that ui/src/api.ts does not type";
}

// ---------- who reaches each method ----------

// The text without its comments: `api.name` in a comment reaches nothing.
std::string without_comments(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "//") == 0 && (i == 0 || text[i - 1] != ':')) {
      i = text.find('\n', i);
      if (i == std::string::npos) break;
    } else if (text.compare(i, 2, "/*") == 0) {
      i = text.find("*/", i);
      if (i == std::string::npos) break;
      ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

// For each typed function, the page's modules (ui/src, the door aside) that use it as `api.name`.
std::map<std::string, std::set<std::string>> page_callers(const std::set<std::string>& functions) {
  std::map<std::string, std::set<std::string>> out;
  const std::filesystem::path src = std::filesystem::path(TARV_SOURCE_DIR) / "ui" / "src";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".ts" && ext != ".tsx")) continue;
    const std::string rel = std::filesystem::relative(entry.path(), src).generic_string();
    if (rel == "api.ts") continue;
    std::ifstream in(entry.path());
    std::stringstream buf;
    buf << in.rdbuf();
    const std::string text = without_comments(buf.str());
    for (size_t at = text.find("api."); at != std::string::npos; at = text.find("api.", at + 1)) {
      if (at > 0 &&
          (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_' || text[at - 1] == '.'))
        continue;
      const std::string name = leading_word(text.substr(at + 4, 80));
      if (functions.count(name)) out[name].insert(rel);
    }
  }
  return out;
}

std::map<std::string, std::string> reached_otherwise() {
  std::map<std::string, std::string> out;
  std::istringstream in(tarv::testing::PAGE_API_REACHED_OTHERWISE);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto colon = line.find(": ");
    if (colon == std::string::npos || colon + 2 >= line.size())
      throw std::runtime_error("mark without a reason: " + line);
    // A mark says how a method is reached; "not wired yet" is a gap in the page, not a route.
    const std::string reason = line.substr(colon + 2);
    for (const char* gap : {"open gap", "not wired"})
      if (reason.find(gap) != std::string::npos) throw std::runtime_error("a gap is not a route: " + line);
    if (!out.emplace(line.substr(0, colon), reason).second) throw std::runtime_error("marked twice: " + line);
  }
  return out;
}

// Every method is reached: by a module of the page (listed in the test's output, method by method), or by
// a route named with its reason in PAGE_API_REACHED_OTHERWISE. A method nobody reaches is dead or a gap.
TEST(PageApiReach, EveryMethodIsReachedByThePageOrMarkedWithItsRoute) {
  std::set<std::string> methods;
  for (const auto& m : tarv::app::page_api()) methods.insert(m.name);
  const auto callers = page_callers(methods);
  const auto marks = reached_otherwise();
  for (const auto& name : methods) {
    SCOPED_TRACE(name);
    auto by_page = callers.find(name);
    auto mark = marks.find(name);
    std::string route;
    if (by_page != callers.end()) {
      for (const auto& file : by_page->second) route += (route.empty() ? "" : ", ") + file;
      EXPECT_EQ(mark, marks.end()) << "marked as reached otherwise, yet the page calls it from " << route;
    } else if (mark != marks.end()) {
      route = "(otherwise) " + mark->second;
    } else {
      ADD_FAILURE() << name << ": no module of the page calls it and no route is marked for it";
      continue;
    }
    std::cout << "  " << name << " <- " << route << "\n";
  }
  for (const auto& [name, reason] : marks) EXPECT_TRUE(methods.count(name)) << name << ": marked but not a method";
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
       {{"args", std::nullopt},
        {"signal_completion", Json(true)},
        {"progress_range", Json::array({0, 100})},
        {"cleanup_input_path", Json(nullptr)}},
       5,
       true,
       echo},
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
