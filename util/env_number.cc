// Reading numbers from environment variables; see env_number.h.
#include "util/env_number.h"

#include <cstdlib>
#include <string_view>

#include "core/ids.h"

namespace zr {

std::optional<uint64_t> parse_env_u64(const char* value) {
  if (value == nullptr) return std::nullopt;
  return parse_u64_decimal(std::string_view(value));
}

std::optional<uint64_t> env_u64(const char* name) { return parse_env_u64(std::getenv(name)); }

}  // namespace zr
