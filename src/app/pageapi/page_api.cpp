/*
 * Turns a method name and a JSON array from the page into one row's call and one JSON answer. The
 * rows are filtered once, on first use, and then shared by every lookup. A call by name finds its
 * row, then has its arguments counted and completed with defaults before the row runs inside a
 * catch for all exceptions.
 */
#include "app/pageapi/page_api.h"
#include "app/pageapi/rows.h"

#include <algorithm>
#include <exception>

namespace tarv::app {

std::vector<PageMethod> build_page_api_table();  // table.cpp

const std::vector<PageMethod>& page_api() {
  static const std::vector<PageMethod> table = exposed_methods(build_page_api_table());
  return table;
}

std::vector<PageMethod> exposed_methods(std::vector<PageMethod> rows) {
  std::vector<PageMethod> out;
  out.reserve(rows.size());
  for (auto& m : rows) {
    // Private members never reach the page, whatever a row says.
    if (m.name.empty() || m.name[0] == '_' || !m.call) continue;
    // Compared with the rows already kept, not with all earlier ones: a first row dropped for
    // having no call does not block a later row of the same name.
    bool seen = std::any_of(out.begin(), out.end(), [&](const PageMethod& o) { return o.name == m.name; });
    if (!seen) out.push_back(std::move(m));
  }
  return out;
}

// The pointer stays valid because the table is static and const.
const PageMethod* find_page_method(std::string_view name) {
  for (const auto& m : page_api())
    if (m.name == name) return &m;
  return nullptr;
}

Json call_page_method(jobs::Backend& backend, std::string_view name, const Json& args) {
  const PageMethod* m = find_page_method(name);
  if (!m) return pageapi::page_failure("Unknown method: " + std::string(name));
  return invoke_page_method(*m, backend, args);
}

Json invoke_page_method(const PageMethod& method, jobs::Backend& backend, const Json& args) {
  const PageMethod* m = &method;
  const std::string name = m->name;
  if (!args.is_array()) return pageapi::page_failure("Arguments must be a JSON array.");
  // With extra_args_ignored the surplus needs no trimming, since the loop below stops at the
  // declared parameters.
  if (args.size() > m->params.size() && !m->extra_args_ignored) {
    return pageapi::page_failure(std::string(name) + " takes at most " + std::to_string(m->params.size()) +
                                 " arguments (" + std::to_string(args.size()) + " given).");
  }
  std::vector<Json> full;
  full.reserve(m->params.size());
  for (size_t i = 0; i < m->params.size(); ++i) {
    // An explicit null counts as given and does not take the default.
    if (i < args.size()) {
      full.push_back(args[i]);
    } else if (m->params[i].default_value) {
      full.push_back(*m->params[i].default_value);
    } else {
      return pageapi::page_failure(std::string(name) + " is missing its argument '" + m->params[i].name + "'.");
    }
  }
  // Json::exception derives from std::exception, so its handler has to come first.
  try {
    return m->call(backend, full);
  } catch (const Json::exception& e) {
    // "[json.exception.type_error.302] type must be string, but is number" -> the sentence after the tag.
    std::string what = e.what();
    if (auto close = what.find("] "); what.rfind("[json.exception", 0) == 0 && close != std::string::npos)
      what = what.substr(close + 2);
    return pageapi::page_failure("Invalid argument for " + name + ": " + what + ".");
  } catch (const std::exception& e) {
    return pageapi::page_failure(std::string(name) + " failed: " + e.what());
  } catch (...) {
    return pageapi::page_failure(std::string(name) + " failed.");
  }
}

}  // namespace tarv::app
