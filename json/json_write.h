// JSON output helpers shared by the JSON value's compact form and by every
// route handler: string escaping and the optional-value templates. Responses
// are written from fixed templates, so these append into caller buffers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zr {

// Appends `text` escaped for a JSON string body: '"' and '\' get a backslash,
// tab, line feed and carriage return become \t \n \r, every other byte below
// 0x20 becomes \u00XX (lowercase hex; U+0008 is \u0008, not \b). Everything
// else, the slash and all non-ASCII bytes included, is copied unchanged.
void append_json_escaped(std::string& out, std::string_view text);

// The escaped text (no surrounding quotes).
std::string json_escape(std::string_view text);

// `null`, or the escaped text between double quotes.
std::string json_opt_str(const std::optional<std::string>& text);
std::string json_opt_str(std::optional<std::string_view> text);

// `null`, or the decimal number between double quotes.
std::string json_opt_u64_string(std::optional<uint64_t> value);

}  // namespace zr
