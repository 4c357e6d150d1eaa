// The sixteen attribute keys the filter index maintains postings for, beside
// the span-read vocabulary the filter's searches take (query/span_query.h).
#pragma once

#include <string_view>

#include "query/span_query.h"

namespace zr {

// The sixteen attribute keys with postings; exact, case-sensitive match.
bool is_filter_attr_key(std::string_view key);

}  // namespace zr
