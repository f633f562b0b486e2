// The page-API table against the product's list of public methods, and the call rules every row shares:
// trailing defaults, argument count and type errors as {ok: false}, private names never exposed.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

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

// A module's code without its comments, each string literal set aside: in `code` a literal is "\x01<n>\x02"
// (no letter, so no name is read inside it) and `strings[n]` is its text. The parts of a template literal
// between ${ and } stay code; a regular-expression literal is set aside as a string. A quote that its line
// does not close is not a literal but text (a JSX "Don't").
struct Lexed {
  std::string code;
  std::vector<std::string> strings;
};

Lexed lex_module(const std::string& t) {
  Lexed out;
  auto literal = [&](const std::string& text) {
    out.code += "\x01" + std::to_string(out.strings.size()) + "\x02";
    out.strings.push_back(text);
  };
  std::vector<int> open_templates;  // the brace depth at which each open ${ began
  int braces = 0;
  size_t i = 0;
  // From inside a template literal to its end or its next ${.
  auto template_part = [&] {
    std::string text;
    while (i < t.size()) {
      if (t[i] == '\\' && i + 1 < t.size()) {
        text += t[i + 1];
        i += 2;
      } else if (t[i] == '`') {
        ++i;
        break;
      } else if (t[i] == '$' && i + 1 < t.size() && t[i + 1] == '{') {
        i += 2;
        literal(text);
        out.code += "${";
        open_templates.push_back(braces++);
        return;
      } else {
        text += t[i++];
      }
    }
    literal(text);
  };
  auto previous = [&]() -> char {
    for (auto it = out.code.rbegin(); it != out.code.rend(); ++it)
      if (!std::isspace(static_cast<unsigned char>(*it))) return *it;
    return 0;
  };
  // Where a literal opened at `i` by `quote` closes on its line; npos when it does not.
  auto close_on_line = [&](char quote, bool regex) {
    bool in_class = false;
    for (size_t j = i + 1; j < t.size() && t[j] != '\n'; ++j) {
      if (t[j] == '\\') {
        ++j;
      } else if (regex && t[j] == '[') {
        in_class = true;
      } else if (regex && t[j] == ']') {
        in_class = false;
      } else if (t[j] == quote && !in_class) {
        return j;
      }
    }
    return std::string::npos;
  };
  while (i < t.size()) {
    const char c = t[i];
    const char next = i + 1 < t.size() ? t[i + 1] : 0;
    if (c == '/' && next == '/') {
      i = t.find('\n', i);
      if (i == std::string::npos) break;
    } else if (c == '/' && next == '*') {
      i = t.find("*/", i + 2);
      if (i == std::string::npos) break;
      i += 2;
      out.code += ' ';
    } else if (c == '\'' || c == '"' ||
               (c == '/' && std::string_view("(,=:[!&|?{};+-*%~^").find(previous()) != std::string_view::npos)) {
      const size_t end = close_on_line(c, c == '/');
      if (end == std::string::npos) {
        out.code += c;
        ++i;
        continue;
      }
      literal(t.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '`') {
      ++i;
      template_part();
    } else if (c == '}' && !open_templates.empty() && open_templates.back() == braces - 1) {
      open_templates.pop_back();
      --braces;
      out.code += '}';
      ++i;
      template_part();
    } else {
      braces += c == '{' ? 1 : c == '}' ? -1 : 0;
      out.code += c;
      ++i;
    }
  }
  return out;
}

bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

// The places where `word` stands as a name of its own in `code`; unless `members`, not as a member of
// something else (no "." before it).
std::vector<size_t> uses_of(const std::string& code, const std::string& word, bool members = false) {
  std::vector<size_t> out;
  for (size_t at = code.find(word); at != std::string::npos; at = code.find(word, at + 1)) {
    if (at > 0 && (name_char(code[at - 1]) || (!members && code[at - 1] == '.'))) continue;
    if (at + word.size() < code.size() && name_char(code[at + word.size()])) continue;
    out.push_back(at);
  }
  return out;
}

// One import of a module: the module named, the names it binds at run time (a namespace as "* name", a named
// import as "function local"); a type-only import binds nothing and loads nothing.
struct Import {
  std::string from;
  bool runtime = true;
  std::vector<std::pair<std::string, std::string>> names;  // (imported, local); imported "*" for a namespace
};

std::vector<Import> imports_of(Lexed& m) {
  std::vector<Import> out;
  static const std::regex statement(
      R"((^|[^\w$.])(import|export)\s+(type\s+)?(([\w$*{}\s,]*?)\s*from\s*)?\x01(\d+)\x02)");
  static const std::regex dynamic(R"((^|[^\w$.])import\s*\(\s*\x01(\d+)\x02\s*\))");
  std::string rest;
  auto begin = m.code.cbegin();
  for (std::sregex_iterator it(m.code.begin(), m.code.end(), statement), e; it != e; ++it) {
    const auto& g = *it;
    if (g[2] == "export" && !g[4].matched) continue;  // `export "x"` is not a statement
    Import im;
    im.from = m.strings.at(std::stoul(g[6].str()));
    im.runtime = !g[3].matched;
    std::string clause = g[5].str();
    if (auto star = clause.find('*'); star != std::string::npos) {
      std::istringstream w(clause.substr(star + 1));
      std::string as, local;
      w >> as >> local;
      if (as == "as" && !local.empty()) im.names.emplace_back("*", local);
    }
    bool only_types = true;
    if (auto open = clause.find('{'); open != std::string::npos) {
      for (auto piece : top_level_pieces(clause.substr(open + 1, clause.find('}') - open - 1))) {
        std::istringstream w(piece);
        std::vector<std::string> words;
        for (std::string x; w >> x;) words.push_back(x);
        if (words.empty()) continue;
        if (words[0] == "type") continue;
        only_types = false;
        im.names.emplace_back(words[0], words.size() >= 3 && words[1] == "as" ? words[2] : words[0]);
      }
      if (only_types && clause.find_first_not_of(" \n\t", 0) == open) im.runtime = false;
    }
    out.push_back(im);
    // The statement itself uses no name it binds.
    rest.append(begin, g[0].first + g[1].length());
    rest.append(g[0].length() - g[1].length(), ' ');
    begin = g[0].second;
  }
  rest.append(begin, m.code.cend());
  m.code = rest;
  for (std::sregex_iterator it(m.code.begin(), m.code.end(), dynamic), e; it != e; ++it)
    out.push_back(Import{m.strings.at(std::stoul((*it)[2].str())), true, {}});
  return out;
}

// The module file an import names, when it is one of the page's own (a relative import of a .ts or .tsx
// file, written with or without its extension, or a folder's index); none for a package or a style sheet.
std::optional<std::filesystem::path> module_file(const std::filesystem::path& importer, const std::string& from) {
  namespace fs = std::filesystem;
  if (from.rfind("./", 0) != 0 && from.rfind("../", 0) != 0) return std::nullopt;
  const fs::path base = (importer.parent_path() / from).lexically_normal();
  for (const fs::path& p : {base, fs::path(base.string() + ".ts"), fs::path(base.string() + ".tsx"), base / "index.ts",
                            base / "index.tsx"}) {
    std::error_code ec;
    if (fs::is_regular_file(p, ec) && (p.extension() == ".ts" || p.extension() == ".tsx")) return p;
  }
  return std::nullopt;
}

// For each typed function of the door `door`, the modules (named relative to `root`) that use it in their
// code, among the modules that `entry` loads at run time, itself and through their imports. A module no import
// reaches, a type-only import, a name in a comment or a string: none of them counts.
std::map<std::string, std::set<std::string>> page_callers(const std::filesystem::path& root,
                                                          const std::filesystem::path& entry,
                                                          const std::filesystem::path& door,
                                                          const std::set<std::string>& functions) {
  namespace fs = std::filesystem;
  std::map<std::string, std::set<std::string>> out;
  std::set<fs::path> seen{entry.lexically_normal()};
  std::vector<fs::path> todo{entry.lexically_normal()};
  while (!todo.empty()) {
    const fs::path file = todo.back();
    todo.pop_back();
    std::ifstream in(file);
    std::stringstream buf;
    buf << in.rdbuf();
    Lexed m = lex_module(buf.str());
    const std::string rel = fs::relative(file, root).generic_string();
    for (const auto& im : imports_of(m)) {
      auto target = module_file(file, im.from);
      if (!target || !im.runtime) continue;
      if (*target == door.lexically_normal()) {
        for (const auto& [imported, local] : im.names) {
          if (imported == "*") {
            for (size_t at : uses_of(m.code, local)) {
              size_t dot = m.code.find_first_not_of(" \n", at + local.size());
              if (dot == std::string::npos || m.code[dot] != '.') continue;
              const std::string name = leading_word(m.code.substr(dot + 1, 80));
              if (functions.count(name)) out[name].insert(rel);
            }
          } else if (functions.count(imported) && !uses_of(m.code, local).empty()) {
            out[imported].insert(rel);
          }
        }
      } else if (seen.insert(*target).second) {
        todo.push_back(*target);
      }
    }
  }
  return out;
}

// The page's entry: the module script of ui/index.html.
std::filesystem::path page_entry() {
  const std::string html = read_source("ui/index.html");
  std::smatch g;
  static const std::regex script(R"re(<script[^>]*type="module"[^>]*src="([^"]+)")re");
  if (!std::regex_search(html, g, script)) throw std::runtime_error("ui/index.html loads no module");
  return std::filesystem::path(TARV_SOURCE_DIR) / "ui" / g[1].str();
}

std::map<std::string, std::set<std::string>> page_callers(const std::set<std::string>& functions) {
  const std::filesystem::path src = std::filesystem::path(TARV_SOURCE_DIR) / "ui" / "src";
  return page_callers(src, page_entry(), src / "api.ts", functions);
}

// The readers against a small page of their own: only modules that the entry loads count, only names in code.
TEST(PageApiReach, CountsOnlyCallsInCodeOfModulesThePageLoads) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("tarv_reach_" + std::to_string(::getpid()));
  fs::create_directories(root / "lib");
  auto write = [&](const std::string& name, const std::string& text) { std::ofstream(root / name) << text; };
  write("api.ts", "export const x = () => 1;\n");
  write("main.tsx",
        "import { App } from './App';\nimport './style.css';\nimport type { T } from './typesOnly';\n"
        "import { type U } from './typesOnly';\n");
  write("style.css", "a { color: red }\n");
  write("App.tsx",
        "import * as api from './api';\nimport { go as start, unused } from './api';\n"
        "import { helper } from './lib/helper';\n"
        "export function App() { // api.in_comment()\n"
        "  const s = 'api.in_string()' + \"api.in_quotes()\";\n"
        "  const t = `api.in_template_text ${api.in_template({ a: `${api.nested()}` })}`;\n"
        "  const r = /api.in_regex()/g, half = 1 / 2;\n"
        "  /* api.in_block() */ start(helper, api . spaced);\n"
        "  return <p>Don't {api.in_jsx()} <b>x</b></p>;\n}\n");
  write("lib/helper.ts", "import * as backend from '../api';\nexport const helper = () => backend.by_alias();\n");
  write("typesOnly.ts", "import * as api from './api';\nexport type T = 1;\nexport type U = 2;\napi.type_only();\n");
  write("Unlisted.tsx", "import * as api from './api';\napi.unlisted();\n");
  const std::set<std::string> functions = {"in_comment", "in_string", "in_quotes", "in_template_text", "in_template",
                                           "nested",     "in_regex",  "in_block",  "in_jsx",           "go",
                                           "unused",     "by_alias",  "type_only", "unlisted",         "spaced"};
  const auto callers = page_callers(root, root / "main.tsx", root / "api.ts", functions);
  std::map<std::string, std::set<std::string>> want = {{"in_template", {"App.tsx"}},    {"nested", {"App.tsx"}},
                                                       {"in_jsx", {"App.tsx"}},         {"go", {"App.tsx"}},
                                                       {"by_alias", {"lib/helper.ts"}}, {"spaced", {"App.tsx"}}};
  EXPECT_EQ(callers, want);
  fs::remove_all(root);
}

// A source file's code without its comments and string literals (raw strings too), for the routes below.
std::string cpp_code(const std::string& t) {
  std::string out;
  for (size_t i = 0; i < t.size();) {
    if (t.compare(i, 2, "//") == 0) {
      i = t.find('\n', i);
      if (i == std::string::npos) break;
    } else if (t.compare(i, 2, "/*") == 0) {
      i = t.find("*/", i + 2);
      if (i == std::string::npos) break;
      i += 2;
    } else if (t.compare(i, 2, "R\"") == 0 && (i == 0 || !name_char(t[i - 1]))) {
      const size_t open = t.find('(', i);
      const std::string close = ")" + t.substr(i + 2, open - i - 2) + "\"";
      i = t.find(close, open);
      if (i == std::string::npos) break;
      i += close.size();
      out += "\"\"";
    } else if (t[i] == '"' || (t[i] == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(t[i - 1]))))) {
      const char q = t[i];
      for (++i; i < t.size() && t[i] != q; ++i)
        if (t[i] == '\\') ++i;
      ++i;
      out += "\"\"";
    } else {
      out += t[i++];
    }
  }
  return out;
}

// How a method no module of the page calls is reached instead. A line is "name: route: reason", the route
// either "via METHOD, FILE, FUNCTION" (the page calls METHOD, and FILE, behind it, calls FUNCTION) or "no-op"
// (the row answers {"ok": true} and does nothing else).
struct Route {
  std::string via, file, function;
  bool noop = false;
  std::string reason;
};

std::map<std::string, Route> reached_otherwise() {
  std::map<std::string, Route> out;
  std::istringstream in(tarv::testing::PAGE_API_REACHED_OTHERWISE);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto colon = line.find(": ");
    auto second = colon == std::string::npos ? colon : line.find(": ", colon + 2);
    if (second == std::string::npos || second + 2 >= line.size())
      throw std::runtime_error("mark without a route and a reason: " + line);
    Route r;
    const std::string route = line.substr(colon + 2, second - colon - 2);
    r.reason = line.substr(second + 2);
    // A mark says how a method is reached; "not wired yet" is a gap in the page, not a route.
    for (const char* gap : {"open gap", "not wired"})
      if (r.reason.find(gap) != std::string::npos) throw std::runtime_error("a gap is not a route: " + line);
    if (route == "no-op") {
      r.noop = true;
    } else {
      auto parts = top_level_pieces(route.rfind("via ", 0) == 0 ? route.substr(4) : "");
      if (parts.size() != 3) throw std::runtime_error("a route is \"via METHOD, FILE, FUNCTION\": " + line);
      for (auto& p : parts) p = p.substr(p.find_first_not_of(' '));
      r.via = parts[0], r.file = parts[1], r.function = parts[2];
    }
    if (!out.emplace(line.substr(0, colon), r).second) throw std::runtime_error("marked twice: " + line);
  }
  return out;
}

// Every method is reached: by a module of the page (listed in the test's output, method by method), or by
// the route of its mark, which must exist: the page calls the method named, and the file named calls the
// function in its code; a no-op answers ok. A method nobody reaches is dead or a gap.
TEST(PageApiReach, EveryMethodIsReachedByThePageOrMarkedWithItsRoute) {
  std::set<std::string> methods;
  for (const auto& m : tarv::app::page_api()) methods.insert(m.name);
  const auto callers = page_callers(methods);
  const auto marks = reached_otherwise();
  const auto ref = reference();
  for (const auto& name : methods) {
    SCOPED_TRACE(name);
    auto by_page = callers.find(name);
    auto mark = marks.find(name);
    std::string route;
    if (by_page != callers.end()) {
      for (const auto& file : by_page->second) route += (route.empty() ? "" : ", ") + file;
      EXPECT_EQ(mark, marks.end()) << "marked as reached otherwise, yet the page calls it from " << route;
    } else if (mark != marks.end()) {
      const Route& r = mark->second;
      if (r.noop) {
        tarv::jobs::Backend backend;
        Json args = Json::array();
        if (auto it = ref.find(name); it != ref.end())
          for (const auto& p : it->second.params) args.push_back(p.def.value_or(Json("")));
        EXPECT_EQ(tarv::app::call_page_method(backend, name, args), Json({{"ok", true}})) << "not a no-op";
        route = "(no-op) " + r.reason;
      } else {
        EXPECT_TRUE(callers.count(r.via)) << "its route's method " << r.via << " is not called by the page";
        const std::string code = cpp_code(read_source(r.file));
        bool called = false;
        for (size_t at : uses_of(code, r.function, true)) {
          size_t open = code.find_first_not_of(" \n", at + r.function.size());
          called = called || (open != std::string::npos && code[open] == '(');
        }
        EXPECT_TRUE(called) << r.file << " does not call " << r.function;
        route = "(via " + r.via + ", " + r.file + ") " + r.reason;
      }
    } else {
      ADD_FAILURE() << name << ": no module of the page calls it and no route is marked for it";
      continue;
    }
    std::cout << "  " << name << " <- " << route << "\n";
  }
  for (const auto& [name, r] : marks) EXPECT_TRUE(methods.count(name)) << name << ": marked but not a method";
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
