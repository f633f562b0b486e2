// The callbacks a page batch script performs, each written out as one call: runs of one callback sent as data
// (`__r(i,"name",JSON.parse("..."))`) are expanded through `write`, the rest of the script stays as it is, so the
// tests can read which callbacks reached the page and in what order.
#pragma once
#include <cctype>
#include <functional>
#include <string>

#include "foundation/json.h"

namespace tarv::testing {

inline std::string written_out_calls(const std::string& script,
                                     const std::function<std::string(const std::string&, const Json&)>& write) {
  std::string out;
  size_t at = 0;
  for (;;) {
    size_t p = script.find("__r(", at);
    // Not the helper's own definition: a run starts with its first call's index.
    while (p != std::string::npos &&
           !(p + 4 < script.size() && std::isdigit(static_cast<unsigned char>(script[p + 4]))))
      p = script.find("__r(", p + 1);
    if (p == std::string::npos) break;
    out.append(script, at, p - at);
    size_t q = script.find(",\"", p);
    size_t name_end = q == std::string::npos ? q : script.find('"', q + 2);
    const std::string data_head = ",JSON.parse(\"";
    if (name_end == std::string::npos || script.compare(name_end + 1, data_head.size(), data_head) != 0) {
      out.append(script, p, 4);
      at = p + 4;
      continue;
    }
    const std::string name = script.substr(q + 2, name_end - q - 2);
    std::string data;
    size_t i = name_end + 1 + data_head.size();
    for (; i < script.size() && script[i] != '"'; ++i) {
      if (script[i] != '\\' || i + 1 >= script.size()) {
        data += script[i];
        continue;
      }
      const char e = script[++i];
      if (e == 'u' && i + 4 < script.size()) {
        data += static_cast<char>(std::stoi(script.substr(i + 1, 4), nullptr, 16));
        i += 4;
      } else {
        data += e;
      }
    }
    for (const auto& args : Json::parse(data)) out += write(name, args) + "\n";
    at = script.find("));", i);
    at = at == std::string::npos ? script.size() : at + 3;
  }
  out.append(script, at, std::string::npos);
  return out;
}

}  // namespace tarv::testing
