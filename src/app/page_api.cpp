/*
 * Answers calls that name a method by text: looks the name up in one process-wide table, fits the
 * JSON arguments to the parameters the row declares and runs the row's function on the backend.
 * The table is built on first use and stays constant afterwards. Refusals and exceptions alike
 * come back as {"ok": false, "error": ...}, so the caller has one shape of failure to handle.
 */
#include "app/page_api.h"

#include <algorithm>
#include <exception>

namespace tarv::app {

std::vector<PageMethod> build_page_api_table();  // page_api_table.cpp

const std::vector<PageMethod>& page_api() {
  static const std::vector<PageMethod> table = [] {
    auto t = build_page_api_table();
    // Private members never reach the page, whatever a row says.
    t.erase(std::remove_if(t.begin(), t.end(), [](const PageMethod& m) { return m.name.empty() || m.name[0] == '_'; }),
            t.end());
    return t;
  }();
  return table;
}

const PageMethod* find_page_method(std::string_view name) {
  for (const auto& m : page_api())
    if (m.name == name) return &m;
  return nullptr;
}

static Json failure(const std::string& error) { return Json{{"ok", false}, {"error", error}}; }

Json call_page_method(jobs::Backend& backend, std::string_view name, const Json& args) {
  const PageMethod* m = find_page_method(name);
  if (!m) return failure("Unknown method: " + std::string(name));
  if (!args.is_array()) return failure("Arguments must be a JSON array.");
  if (args.size() > m->params.size()) {
    return failure(std::string(name) + " takes at most " + std::to_string(m->params.size()) + " arguments (" +
                   std::to_string(args.size()) + " given).");
  }
  std::vector<Json> full;
  full.reserve(m->params.size());
  for (size_t i = 0; i < m->params.size(); ++i) {
    // A null passed by the caller is kept, not replaced by the default. After the loop there is
    // one value per parameter, which lets the rows index without checking.
    if (i < args.size()) {
      full.push_back(args[i]);
    } else if (m->params[i].default_value) {
      full.push_back(*m->params[i].default_value);
    } else {
      return failure(std::string(name) + " is missing its argument '" + m->params[i].name + "'.");
    }
  }
  // Json::exception derives from std::exception, so its handler has to come first.
  try {
    return m->call(backend, full);
  } catch (const Json::exception& e) {
    return failure(std::string("Invalid argument for ") + std::string(name) + ": " + e.what());
  } catch (const std::exception& e) {
    return failure(std::string(name) + " failed: " + e.what());
  } catch (...) {
    return failure(std::string(name) + " failed.");
  }
}

}  // namespace tarv::app
