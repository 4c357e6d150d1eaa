// AbortError: an engine operation that could not take a process lock. The
// host reports it as an aborted call, not as a route answer.
#pragma once

#include <string_view>

#include "util/result.h"

namespace zr {

struct AbortError {
  static Status make(std::string_view lock_name, std::string_view error);
  static bool is(const Status& s);
};

}  // namespace zr
