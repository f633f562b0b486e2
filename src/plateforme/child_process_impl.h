// Private to the child-process layer: what its system-neutral unit (child_process.cpp) offers the
// _linux and _windows units. Nothing outside src/plateforme/child_process*.cpp includes this.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "plateforme/child_process.h"

namespace tarv::plateforme {

// Defined in the _linux / _windows unit: strict decoding in a named encoding, none when the bytes are
// invalid in it or the name is unknown.
std::optional<std::string> decode_strict_in(const std::string& encoding, std::string_view bytes);

namespace detail {

// Hands one raw line to the run's `on_line`, decoded. A faulty consumer must not take the reader (and
// the run's end) down with it, so whatever it throws is swallowed.
void deliver_line(const ChildSpec& spec, std::string&& raw);

// Hands raw bytes to a capture callback, with the same shield.
void deliver_bytes(const std::function<void(std::string_view)>& to, std::string_view bytes);

}  // namespace detail
}  // namespace tarv::plateforme
