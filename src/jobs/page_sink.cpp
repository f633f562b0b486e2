/*
 * Builds the JavaScript text of page calls; both script builders share one argument formatter, and
 * the default callback delivery hands its script to the sink's own deliver.
 */
#include "jobs/page_sink.h"

#include "foundation/pyjson.h"

namespace tarv::jobs {
namespace {
std::string joined_args(const Json& args) {
  std::string out;
  // A value that is not an array becomes the single argument.
  if (!args.is_array()) return foundation::py_dumps(args);
  bool first = true;
  for (const auto& a : args) {
    if (!first) out += ", ";
    first = false;
    out += foundation::py_dumps(a);
  }
  return out;
}
}  // namespace

std::string react_callback_script(std::string_view name, const Json& args) {
  // Each ?. turns a missing table or callback into undefined instead of an exception.
  return "window.reactCallbacks?." + std::string(name) + "?.(" + joined_args(args) + ")";
}

void PageSink::deliver_callback(std::string_view name, const Json& args) {
  deliver(name, args, react_callback_script(name, args));
}

std::string page_function_script(std::string_view name, const Json& args) {
  std::string n(name);
  return "(typeof window." + n + " === 'function') && window." + n + "(" + joined_args(args) + ")";
}

}  // namespace tarv::jobs
