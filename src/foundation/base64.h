// Standard Base64 (A-Z a-z 0-9 + /, "=" padding): the one encoder and decoders of the program.
// Pure functions; any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tarv::foundation {

std::string base64_encode(std::string_view bytes);

// Strict: complete "=" padding only at the end, no character outside the alphabet.
std::optional<std::string> base64_decode_strict(std::string_view text);

// Lenient about layout: characters outside the alphabet and "=" (line breaks, spaces) are skipped first;
// what remains must then be a whole strict Base64 text (its length and closing "=" signs right).
std::optional<std::string> base64_decode_lenient(std::string_view text);

}  // namespace tarv::foundation
