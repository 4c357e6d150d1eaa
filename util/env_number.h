// Numbers configured through environment variables (cache and buffer byte
// budgets, record counts, timeouts): the one reader of them. A value is an
// unsigned decimal with an optional leading "+"; an unset or unparsable
// variable counts as not given, and callers choose their default.
#pragma once

#include <cstdint>
#include <optional>

namespace zr {

// `value` (may be null) as a number, or nothing.
std::optional<uint64_t> parse_env_u64(const char* value);

// The variable `name` as a number, read now, or nothing.
std::optional<uint64_t> env_u64(const char* name);

inline uint64_t env_u64_or(const char* name, uint64_t fallback) { return env_u64(name).value_or(fallback); }

}  // namespace zr
