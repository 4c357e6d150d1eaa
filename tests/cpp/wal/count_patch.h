// Corrupt-bytes cases for file loaders: one u64 count overwritten in good
// file bytes, and the reason the loader must then give.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/bytes.h"

namespace zr::testing {

struct CountPatch {
  const char* name;
  size_t at;       // byte offset of the u64 count
  uint64_t value;  // what it is set to
  const char* reason;  // a part of the rejection reason
};

inline std::string with_count(std::string bytes, const CountPatch& c) {
  store_u64(&bytes[c.at], c.value);
  return bytes;
}

}  // namespace zr::testing
