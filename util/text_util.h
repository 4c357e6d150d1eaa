// Small text routines shared by the JSON reader, the ingest formats and the
// request helpers: Unicode white-space trimming, lossy UTF-8 copying (every
// invalid sequence becomes U+FFFD, so nothing we store or echo back is
// malformed UTF-8), decimal parsing and counting scalar values.
#pragma once

#include "util/bytes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zr {

// True for the code points with the Unicode White_Space property.
bool is_unicode_white_space(uint32_t cp);

// Removes Unicode white space at both ends. Bytes that are not valid UTF-8
// are never white space and stop the trim.
std::string_view trim_white_space(std::string_view text);

// Appends the UTF-8 encoding of `cp` (must be a scalar value).
void append_utf8(std::string& out, uint32_t cp);

// decode_utf8, utf8_valid and append_utf8_lossy come from util/utf8.h.

// Number of scalar values in valid UTF-8 text (continuation bytes skipped).
size_t utf8_scalar_count(std::string_view text);

// An unsigned 64-bit decimal: one optional leading '+', then one or more ASCII
// digits and nothing else, without overflow. No trimming.
std::optional<uint64_t> parse_u64_decimal(std::string_view text);

// A signed 64-bit decimal: one optional leading '+' or '-', then one or more
// ASCII digits and nothing else, within the range of i64. No trimming.
std::optional<int64_t> parse_i64_decimal(std::string_view text);

// ASCII-lowercases a short flag word; returns true/false for the accepted
// spellings ("1","y","on","yes","true" / "0","n","no","off","false") and
// nullopt for anything else.
std::optional<bool> parse_flag_word(std::string_view text);

}  // namespace zr
