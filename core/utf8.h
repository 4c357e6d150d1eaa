// UTF-8 for the whole engine: the strict validity check, lossy decoding of
// stored or received bytes, and a one-character decoder for parsers. All
// three follow the same sequence rules (no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zr {

// Appends `bytes` decoded as UTF-8 with replacement: every maximal invalid
// subsequence becomes U+FFFD. Never fails.
void append_utf8_lossy(std::string& out, std::string_view bytes);

// True when `bytes` is well-formed UTF-8.
bool utf8_valid(std::string_view bytes);

// Decodes one scalar value at the start of `bytes`. On success returns the
// code point and sets `len` to its byte length; on an invalid or truncated
// sequence (or empty input) returns nullopt and sets `len` to the length of
// the maximal invalid prefix (at least 1), which a lossy decoder replaces by
// one U+FFFD.
std::optional<uint32_t> decode_utf8(std::string_view bytes, size_t& len);

}  // namespace zr
