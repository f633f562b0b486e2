// System-neutral half of the desktop unit: the in-memory registry, the registry logic of the
// Windows branches (autostart, theme, toast identity, clean-up), desktop-entry text, the INI reader
// for kdeglobals, and notifications through notify-send or gdbus.
#include "foundation/os_files.h"
#include "plateforme/plateforme_bureau.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>

#include "foundation/threads.h"
#include "plateforme/child_process.h"
#include "foundation/text.h"

namespace tarv::plateforme {

namespace {

using foundation::ascii_lower;

RegError not_found() { return {REG_ERROR_FILE_NOT_FOUND, "The system cannot find the file specified"}; }
RegError access_denied() { return {REG_ERROR_ACCESS_DENIED, "Access is denied"}; }

}  // namespace

bool RegValue::non_empty() const {
  switch (type) {
    case Type::String:
    case Type::ExpandString: return !text.empty();
    case Type::Dword:
    case Type::Qword: return number != 0;
    case Type::Other: return !raw.empty();
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// In-memory registry.

std::string MemoryRegistry::norm(RegRoot root, const std::string& path) {
  std::string p = ascii_lower(path);
  while (!p.empty() && p.back() == '\\') p.pop_back();
  while (!p.empty() && p.front() == '\\') p.erase(0, 1);
  return std::string(root == RegRoot::CurrentUser ? "hkcu" : "hklm") + (p.empty() ? "" : "\\" + p);
}

MemoryRegistry::Key* MemoryRegistry::find(const std::string& key) {
  auto it = keys_.find(key);
  return it == keys_.end() ? nullptr : &it->second;
}

bool MemoryRegistry::denied(const std::string& key) const { return denied_.count(key) > 0; }

void MemoryRegistry::create_key(RegRoot root, const std::string& path) {
  std::lock_guard lock(mu_);
  std::string full = norm(root, path);
  // Create every level, linking each to its parent.
  std::string original = path;
  size_t pos = 0;
  std::string parent;
  for (;;) {
    size_t next = full.find('\\', pos);
    std::string key = full.substr(0, next);
    if (!keys_.count(key)) {
      Key k;
      k.name = key.substr(key.rfind('\\') == std::string::npos ? 0 : key.rfind('\\') + 1);
      keys_[key] = std::move(k);
    }
    if (!parent.empty()) keys_[parent].children_order[key.substr(parent.size() + 1)] = key;
    parent = key;
    if (next == std::string::npos) break;
    pos = next + 1;
  }
}

void MemoryRegistry::set_value(RegRoot root, const std::string& path, const std::string& name, RegValue value) {
  create_key(root, path);
  std::lock_guard lock(mu_);
  keys_[norm(root, path)].values[ascii_lower(name)] = {name, std::move(value)};
}

bool MemoryRegistry::has_key(RegRoot root, const std::string& path) const {
  std::lock_guard lock(mu_);
  return keys_.count(norm(root, path)) > 0;
}

void MemoryRegistry::deny(RegRoot root, const std::string& path) {
  std::lock_guard lock(mu_);
  denied_.insert(norm(root, path));
}

std::optional<RegError> MemoryRegistry::open_key(RegRoot root, const std::string& path, bool) {
  std::lock_guard lock(mu_);
  std::string k = norm(root, path);
  if (denied(k)) return access_denied();
  if (!find(k)) return not_found();
  return std::nullopt;
}

RegResult<std::string> MemoryRegistry::enum_subkey(RegRoot root, const std::string& path, unsigned index) {
  std::lock_guard lock(mu_);
  std::string k = norm(root, path);
  if (denied(k)) return access_denied();
  Key* key = find(k);
  if (!key) return not_found();
  if (index >= key->children_order.size()) return RegError{REG_ERROR_NO_MORE_ITEMS, "No more data is available"};
  auto it = std::next(key->children_order.begin(), index);
  return find(it->second)->name;
}

std::optional<RegError> MemoryRegistry::delete_key(RegRoot root, const std::string& path) {
  std::lock_guard lock(mu_);
  std::string k = norm(root, path);
  if (denied(k)) return access_denied();
  Key* key = find(k);
  if (!key) return not_found();
  if (!key->children_order.empty()) return access_denied();  // what RegDeleteKey says for a key with subkeys
  auto slash = k.rfind('\\');
  if (slash != std::string::npos)
    if (Key* parent = find(k.substr(0, slash))) parent->children_order.erase(k.substr(slash + 1));
  keys_.erase(k);
  return std::nullopt;
}

std::optional<RegError> MemoryRegistry::delete_value(RegRoot root, const std::string& path, const std::string& name) {
  std::lock_guard lock(mu_);
  std::string k = norm(root, path);
  if (denied(k)) return access_denied();
  Key* key = find(k);
  if (!key) return not_found();
  if (!key->values.erase(ascii_lower(name))) return not_found();
  return std::nullopt;
}

RegResult<RegValue> MemoryRegistry::query_value(RegRoot root, const std::string& path, const std::string& name) {
  std::lock_guard lock(mu_);
  std::string k = norm(root, path);
  if (denied(k)) return access_denied();
  Key* key = find(k);
  if (!key) return not_found();
  auto it = key->values.find(ascii_lower(name));
  if (it == key->values.end()) return not_found();
  return it->second.second;
}

std::optional<RegError> MemoryRegistry::set_string(RegRoot root, const std::string& path, const std::string& name,
                                                   const std::string& value) {
  {
    std::lock_guard lock(mu_);
    if (denied(norm(root, path))) return access_denied();
  }
  RegValue v;
  v.text = value;
  set_value(root, path, name, std::move(v));
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Autostart over a registry.

bool get_autostart_reg(Registry& reg, const std::string& value_name) {
  auto v = reg.query_value(RegRoot::CurrentUser, RUN_KEY_PATH, value_name);
  auto* val = std::get_if<RegValue>(&v);
  return val && val->non_empty();
}

std::optional<std::string> get_autostart_command_reg(Registry& reg, const std::string& value_name) {
  auto v = reg.query_value(RegRoot::CurrentUser, RUN_KEY_PATH, value_name);
  auto* val = std::get_if<RegValue>(&v);
  if (!val || !val->non_empty()) return std::nullopt;
  if (val->type == RegValue::Type::String || val->type == RegValue::Type::ExpandString) return val->text;
  if (val->type == RegValue::Type::Other) return val->raw;
  return std::to_string(val->number);
}

OkError set_autostart_reg(Registry& reg, const std::string& value_name, const std::optional<std::string>& command) {
  if (command) {
    if (auto e = reg.set_string(RegRoot::CurrentUser, RUN_KEY_PATH, value_name, *command)) return {false, e->text()};
    return {};
  }
  auto e = reg.delete_value(RegRoot::CurrentUser, RUN_KEY_PATH, value_name);
  if (e && e->code != REG_ERROR_FILE_NOT_FOUND) return {false, e->text()};
  return {};
}

// ---------------------------------------------------------------------------------------------
// Desktop-entry text.

namespace {
// The escaping of a string value: backslashes doubled, line breaks and tabs written as escapes.
std::string value_escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}
}  // namespace

std::string desktop_exec(const std::vector<std::string>& argv) {
  std::string out;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) out += ' ';
    const std::string& a = argv[i];
    if (a.size() == 2 && a[0] == '%') {
      out += a;  // a field code such as %f
      continue;
    }
    // An argument without a reserved character goes bare: every launcher reads that form (Debian 12's
    // xdg-open takes the quotes of a quoted program as part of its name).
    if (!a.empty() && a.find_first_of(" \t\n\r\"'\\><~|&;$*?#()`") == std::string::npos) {
      for (char c : a) out += c == '%' ? std::string("%%") : std::string(1, c);
      continue;
    }
    // Two layers, as the desktop-entry format reads them back: the Exec quoting (a backslash before
    // ", `, $ and \) and then the escaping of every string value (each backslash doubled; line breaks
    // and tabs as \n, \t, \r). A single layer leaves entries the desktop cannot parse.
    std::string q = "\"";
    for (char c : a) {
      if (c == '\\' || c == '"' || c == '`' || c == '$') q += "\\\\";
      if (c == '%') q += '%';
      if (c == '\\') q += "\\\\";
      else if (c == '\n') q += "\\n";
      else if (c == '\t') q += "\\t";
      else if (c == '\r') q += "\\r";
      else q += c;
    }
    out += q + "\"";
  }
  return out;
}

std::string desktop_entry(const std::string& name, const std::vector<std::string>& exec_argv, const std::string& icon,
                          const std::vector<std::string>& mime_types, const std::vector<std::string>& extra) {
  std::string t =
      "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + desktop_exec(exec_argv) + "\nTerminal=false\n";
  // A launcher, the autostart and the file managers pass over an entry whose program is gone (the package
  // removed, an AppImage deleted) instead of failing to start it.
  if (!exec_argv.empty() && !exec_argv[0].empty() && exec_argv[0][0] == '/')
    t += "TryExec=" + value_escaped(exec_argv[0]) + "\n";
  if (!icon.empty()) t += "Icon=" + icon + "\n";
  if (!mime_types.empty()) {
    t += "MimeType=";
    for (auto& m : mime_types) t += m + ";";
    t += "\n";
  }
  for (auto& e : extra) t += e + "\n";
  return t;
}

std::filesystem::path _xdg(const std::string& var, const std::vector<std::string>& defaut) {
  const char* v = std::getenv(var.c_str());
  if (v && *v) return foundation::path_from_utf8(v);
  std::filesystem::path p = home_dir();
  for (auto& part : defaut) p /= foundation::path_from_utf8(part);
  return p;
}

std::filesystem::path autostart_file(const std::string& value_name) {
  return _xdg("XDG_CONFIG_HOME", {".config"}) / "autostart" /
         foundation::path_from_utf8(ascii_lower(value_name) + ".desktop");
}

std::filesystem::path applications_file(const std::string& stem) {
  return _xdg("XDG_DATA_HOME", {".local", "share"}) / "applications" / foundation::path_from_utf8(stem + ".desktop");
}

std::filesystem::path user_mimeapps_file() { return _xdg("XDG_CONFIG_HOME", {".config"}) / "mimeapps.list"; }

std::optional<std::filesystem::path> system_applications_file(const std::string& stem) {
  const char* v = std::getenv("XDG_DATA_DIRS");
  const std::string dirs = v && *v ? v : "/usr/local/share:/usr/share";
  size_t at = 0;
  while (at <= dirs.size()) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(at, end - at);
    at = end + 1;
    if (dir.empty() || dir[0] != '/') continue;  // relative entries are ignored, as the XDG rule says
    std::error_code ec;
    const auto path = foundation::path_from_utf8(dir) / "applications" / foundation::path_from_utf8(stem + ".desktop");
    if (std::filesystem::is_regular_file(path, ec)) return path;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Theme.

std::string system_theme_reg(Registry& reg) {
  auto v = reg.query_value(RegRoot::CurrentUser, _THEME_KEY_PATH, "AppsUseLightTheme");
  auto* val = std::get_if<RegValue>(&v);
  if (!val || (val->type != RegValue::Type::Dword && val->type != RegValue::Type::Qword)) return "light";
  return val->number != 0 ? "light" : "dark";
}

std::optional<IniData> parse_ini(const std::string& text) {
  IniData data;
  std::map<std::string, std::vector<std::string>>* cur = nullptr;
  std::map<std::string, std::map<std::string, std::vector<std::string>>> raw;
  std::string optname;
  size_t indent_level = 0;
  bool bad = false;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (nl == std::string::npos && line.empty()) break;
    pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string value = foundation::trim(line);
    bool comment = !value.empty() && (value[0] == '#' || value[0] == ';');
    if (comment) value.clear();
    if (value.empty()) {
      // An empty line belongs to the value being read (it only matters before a continuation).
      if (!comment && cur && !optname.empty()) (*cur)[optname].push_back("");
      continue;
    }
    size_t cur_indent = line.find_first_not_of(" \t\f\v");
    if (cur && !optname.empty() && cur_indent > indent_level) {
      (*cur)[optname].push_back(value);
      continue;
    }
    indent_level = cur_indent;
    if (value[0] == '[') {
      auto close = value.rfind(']');
      if (close != std::string::npos && close > 1) {
        std::string header = value.substr(1, close - 1);
        cur = &raw[header];
        optname.clear();
        continue;
      }
    }
    if (!cur) return std::nullopt;  // text before the first section header
    auto sep = value.find_first_of("=:");
    if (sep == std::string::npos) {
      bad = true;
      optname.clear();
      continue;
    }
    std::string name = foundation::trim(value.substr(0, sep));
    if (name.empty()) {
      bad = true;
      optname.clear();
      continue;
    }
    optname = ascii_lower(name);
    (*cur)[optname] = {foundation::trim(value.substr(sep + 1))};
  }
  if (bad) return std::nullopt;
  for (auto& [section, opts] : raw) {
    auto& out = data[section];
    for (auto& [k, parts] : opts) {
      std::string joined;
      for (size_t i = 0; i < parts.size(); ++i) joined += (i ? "\n" : "") + parts[i];
      while (!joined.empty() && std::isspace(static_cast<unsigned char>(joined.back()))) joined.pop_back();
      out[k] = joined;
    }
  }
  return data;
}

namespace {

// Python's int() of a text: blanks around, an optional sign, digits with single underscores between.
std::optional<long long> py_int(const std::string& s) {
  std::string t = foundation::trim(s);
  size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
  if (i >= t.size()) return std::nullopt;
  long long v = 0;
  bool prev_digit = false;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (c == '_' && prev_digit && i + 1 < t.size() && std::isdigit(static_cast<unsigned char>(t[i + 1]))) {
      prev_digit = false;
      continue;
    }
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    if (v > (1LL << 50)) return std::nullopt;  // far beyond any colour; avoids overflow
    v = v * 10 + (c - '0');
    prev_digit = true;
  }
  return neg ? -v : v;
}

}  // namespace

std::string kde_theme(const std::string& text) {
  if (!is_valid_utf8(text)) return "light";
  auto ini = parse_ini(text);
  if (!ini) return "light";
  std::string value;
  auto sec = ini->find("Colors:Window");
  auto lookup = [&](const std::map<std::string, std::string>& m) {
    auto it = m.find("backgroundnormal");
    return it == m.end() ? std::optional<std::string>() : it->second;
  };
  if (sec != ini->end()) {
    if (auto v = lookup(sec->second)) value = *v;
    else if (auto d = ini->find("DEFAULT"); d != ini->end()) value = lookup(d->second).value_or("");
  }
  std::vector<long long> nums;
  size_t start = 0;
  for (int field = 0; field < 3; ++field) {
    size_t comma = value.find(',', start);
    auto n = py_int(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!n) return "light";
    nums.push_back(*n);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (nums.size() == 3 && static_cast<double>(nums[0] + nums[1] + nums[2]) / 3.0 < 128.0) return "dark";
  return "light";
}

// ---------------------------------------------------------------------------------------------
// Notifications.

std::string gvariant_string(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string markup_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

namespace {
// The notification server's capabilities as GetCapabilities lists them; asked until it answers, then kept.
std::optional<std::string> server_capabilities() {
  static std::mutex mu;
  static std::optional<std::string> known;
  std::lock_guard lock(mu);
  if (known) return known;
  auto gd = find_executable("gdbus");
  if (!gd) return std::nullopt;
  auto r = run_capture(
      {foundation::path_to_utf8(*gd), "call", "--session", "--dest", "org.freedesktop.Notifications", "--object-path",
       "/org/freedesktop/Notifications", "--method", "org.freedesktop.Notifications.GetCapabilities"},
      5);
  if (!r.started || r.timed_out || r.exit_code != 0) return std::nullopt;
  known = r.output;
  return known;
}

// Whether the notification server reads the body as markup.
bool server_has_body_markup() {
  auto caps = server_capabilities();
  return caps && caps->find("'body-markup'") != std::string::npos;
}
}  // namespace

bool notifications_offer_actions() {
  auto caps = server_capabilities();
  return caps && caps->find("'actions'") != std::string::npos;
}

bool notify_with_actions(const std::string& title, const std::string& raw_message, const std::string& icon,
                         const std::vector<NotifyAction>& actions,
                         const std::function<void(const std::string& action)>& on_action, double follow_s) {
  auto ns = find_executable("notify-send");
  if (!ns || actions.empty()) return false;
  const std::string message = server_has_body_markup() ? markup_escape(raw_message) : raw_message;
  // notify-send writes to a pipe through a full buffer: its id would only come at its end. Line-buffered
  // through stdbuf (coreutils) when that is there.
  std::vector<std::string> argv;
  if (auto sb = find_executable("stdbuf")) argv = {foundation::path_to_utf8(*sb), "-oL"};
  argv.insert(argv.end(), {foundation::path_to_utf8(*ns), "--app-name=Tarv", "--print-id"});
  if (!icon.empty()) argv.push_back("--icon=" + icon);
  for (const auto& a : actions) argv.push_back("--action=" + a.name + "=" + a.label);
  argv.insert(argv.end(), {"--", title, message});

  // notify-send prints the notification's id once the server took it, then the name of the action the
  // user picks, and ends when the notification is closed.
  struct Follow {
    std::mutex mu;
    std::condition_variable cv;
    bool delivered = false, ended = false;
  };
  auto follow = std::make_shared<Follow>();
  auto pick = std::make_shared<std::function<void(const std::string&)>>(on_action);
  auto names = std::make_shared<std::vector<std::string>>();
  for (const auto& a : actions) names->push_back(a.name);
  ChildSpec spec;
  spec.argv = argv;
  spec.timeout_s = follow_s > 0 ? follow_s : 600;
  spec.discard_stderr = true;
  spec.on_line = [follow, pick, names](const std::string& line) {
    std::string l = line;
    while (!l.empty() && (l.back() == '\r' || l.back() == ' ')) l.pop_back();
    bool first = false;
    {
      std::lock_guard lock(follow->mu);
      if (!follow->delivered && !l.empty() &&
          std::all_of(l.begin(), l.end(), [](unsigned char c) { return std::isdigit(c); })) {
        follow->delivered = first = true;
        follow->cv.notify_all();
      }
    }
    if (first || std::find(names->begin(), names->end(), l) == names->end()) return;
    try {
      if (*pick) (*pick)(l);
    } catch (...) {
      // A pick handler's failure must not stop the watch of the other folders.
    }
  };
  spec.on_output_end = [follow] {
    std::lock_guard lock(follow->mu);
    follow->ended = true;
    follow->cv.notify_all();
  };
  std::shared_ptr<ChildProcess> child(ChildProcess::start(std::move(spec)).release());
  if (!child) return false;
  bool delivered;
  {
    std::unique_lock lock(follow->mu);
    follow->cv.wait_for(lock, std::chrono::seconds(10), [&] { return follow->delivered || follow->ended; });
    delivered = follow->delivered;
  }
  if (!delivered) {
    child->kill();
    child->wait();
    return false;
  }
  // The notification lives on: its process is followed (and reaped) by a thread of its own.
  foundation::start_thread("notification-follow", [child] { child->wait(); }).detach();
  return true;
}

bool notify(const std::string& title, const std::string& raw_message, const std::string& icon, double timeout_s) {
  // A server that reads markup would drop or misread "<", ">" and "&" of a file name: they are sent escaped.
  const std::string message = server_has_body_markup() ? markup_escape(raw_message) : raw_message;
  std::vector<std::string> argv;
  if (auto ns = find_executable("notify-send")) {
    argv = {foundation::path_to_utf8(*ns), "--app-name=Tarv"};
    if (!icon.empty()) argv.push_back("--icon=" + icon);
    argv.insert(argv.end(), {"--", title, message});
  } else if (auto gd = find_executable("gdbus")) {
    argv = {foundation::path_to_utf8(*gd), "call", "--session", "--dest", "org.freedesktop.Notifications",
            "--object-path", "/org/freedesktop/Notifications", "--method", "org.freedesktop.Notifications.Notify",
            "Tarv", "0", icon, gvariant_string(title), gvariant_string(message), "[]", "{}",
            // Typed: a bare "-1" is read by gdbus as an option, and the call fails.
            "int32 -1"};
  } else {
    return false;
  }
  auto r = run_capture(argv, timeout_s > 0 ? timeout_s : 10);
  return r.started && !r.timed_out && r.exit_code == 0;
}

std::string aumid_key_path(const std::string& aumid) {
  std::string p = _AUMID_KEY_PATH;
  return p.replace(p.find("%s"), 2, aumid);
}

std::optional<RegError> register_toast_aumid(Registry& reg, const std::string& aumid, const std::string& display_name,
                                             const std::string& icon_uri, const std::string& background) {
  const std::string key = aumid_key_path(aumid);
  if (auto e = reg.set_string(RegRoot::CurrentUser, key, "DisplayName", display_name)) return e;
  if (!icon_uri.empty())
    if (auto e = reg.set_string(RegRoot::CurrentUser, key, "IconUri", icon_uri)) return e;
  return reg.set_string(RegRoot::CurrentUser, key, "IconBackgroundColor", background);
}

bool toasts_enabled_reg(Registry& reg) {
  auto v = reg.query_value(RegRoot::CurrentUser, _PUSH_NOTIFICATIONS_KEY_PATH, "ToastEnabled");
  auto* val = std::get_if<RegValue>(&v);
  if (!val) return true;
  if (val->type == RegValue::Type::Dword || val->type == RegValue::Type::Qword) return val->number != 0;
  if (val->type == RegValue::Type::String || val->type == RegValue::Type::ExpandString) {
    auto n = py_int(val->text);
    return !n || *n != 0;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Registry clean-up.

void delete_keys(Registry& reg, const std::vector<std::string>& paths) {
  for (auto& p : paths) reg.delete_key(RegRoot::CurrentUser, p);
}

bool delete_reg_tree(Registry& reg, const std::string& path) {
  if (reg.open_key(RegRoot::CurrentUser, path, false)) return false;
  std::vector<std::string> names;
  for (unsigned i = 0;; ++i) {
    auto r = reg.enum_subkey(RegRoot::CurrentUser, path, i);
    auto* name = std::get_if<std::string>(&r);
    if (!name) break;
    names.push_back(*name);
  }
  for (auto& n : names) delete_reg_tree(reg, path + "\\" + n);
  reg.delete_key(RegRoot::CurrentUser, path);
  return true;
}

void delete_run_value(Registry& reg, const std::string& value_name) {
  if (reg.open_key(RegRoot::CurrentUser, RUN_KEY_PATH, true)) return;
  reg.delete_value(RegRoot::CurrentUser, RUN_KEY_PATH, value_name);
}

}  // namespace tarv::plateforme

namespace tarv::plateforme {

namespace {
std::vector<std::string> text_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}
}  // namespace

namespace {
bool header_named(const std::string& line, const std::string& section) {
  return line == "[" + section + "]" || line == "[" + section + "]\r";
}

// The text with `mime=desktop;` set in `section` (found, or added at the end) for each pair whose type has no
// line yet in any of `said` (those pairs in `added`); everything else kept as it was.
std::string with_lines(const std::string& text, const std::string& section_name, const std::vector<std::string>& said,
                       const MimeDefaults& pins, MimeDefaults* added_pins) {
  std::vector<std::string> lines = text_lines(text);
  long section = -1, section_end = -1;
  bool in_said = false;
  std::vector<std::string> keys;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string l = lines[i];
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!l.empty() && l[0] == '[') {
      if (section >= 0 && section_end < 0) section_end = static_cast<long>(i);
      if (header_named(l, section_name) && section < 0) section = static_cast<long>(i);
      in_said = std::any_of(said.begin(), said.end(), [&](const std::string& n) { return l == "[" + n + "]"; });
      continue;
    }
    if (in_said && l.find('=') != std::string::npos) keys.push_back(l.substr(0, l.find('=')));
  }
  std::vector<std::string> added;
  for (const auto& [mime, id] : pins)
    if (std::find(keys.begin(), keys.end(), mime) == keys.end()) {
      added.push_back(mime + "=" + id + ";");
      keys.push_back(mime);
      if (added_pins) added_pins->emplace_back(mime, id);
    }
  if (added.empty()) return text;
  if (section < 0) {
    if (!lines.empty() && !lines.back().empty()) lines.push_back("");
    lines.push_back("[" + section_name + "]");
    lines.insert(lines.end(), added.begin(), added.end());
  } else {
    // After the section's last key line (blank lines before the next section stay where they are).
    long insert = section_end < 0 ? static_cast<long>(lines.size()) : section_end;
    while (insert > section + 1 && lines[static_cast<size_t>(insert - 1)].empty()) --insert;
    lines.insert(lines.begin() + insert, added.begin(), added.end());
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The text without the lines of `section` that still read exactly `mime=desktop;` for a pair (a line changed
// since is the user's and stays), and without that section when it is left with no line (it came with them).
std::string without_lines(const std::string& text, const std::string& section_name, const MimeDefaults& pins) {
  bool in_section = false, changed = false;
  std::vector<std::string> lines;
  for (const auto& l : text_lines(text)) {
    if (!l.empty() && l[0] == '[') in_section = header_named(l, section_name);
    std::string line = l;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (in_section &&
        std::any_of(pins.begin(), pins.end(), [&](const auto& p) { return line == p.first + "=" + p.second + ";"; })) {
      changed = true;
      continue;
    }
    lines.push_back(l);
  }
  if (!changed) return text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!header_named(lines[i], section_name)) continue;
    size_t next = i + 1;
    while (next < lines.size() && (lines[next].empty() || lines[next] == "\r")) ++next;
    if (next < lines.size() && lines[next][0] != '[') continue;
    size_t from = i;
    if (from > 0 && lines[from - 1].empty()) --from;
    lines.erase(lines.begin() + static_cast<long>(from), lines.begin() + static_cast<long>(i + 1));
    // At the top of the file, the blank line that parted it from the next section goes too.
    if (from == 0)
      while (!lines.empty() && lines.front().empty()) lines.erase(lines.begin());
    break;
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}
}  // namespace

std::string mimeapps_with_defaults(const std::string& text, const MimeDefaults& pins, MimeDefaults* added) {
  // A type the user chose a default for or took an association away from is theirs; an added association
  // alone leaves the default to the caller (xdg-mime reads no association).
  return with_lines(text, "Default Applications", {"Default Applications", "Removed Associations"}, pins, added);
}

std::string mimeapps_without_defaults(const std::string& text, const MimeDefaults& pins) {
  return without_lines(text, "Default Applications", pins);
}

std::string mimeapps_with_associations(const std::string& text, const MimeDefaults& pairs, MimeDefaults* added) {
  // A type the user added or took away an association for is theirs: its line stays as it is.
  return with_lines(text, "Added Associations", {"Added Associations", "Removed Associations"}, pairs, added);
}

std::string mimeapps_without_associations(const std::string& text, const MimeDefaults& pairs) {
  return without_lines(text, "Added Associations", pairs);
}

}  // namespace tarv::plateforme
