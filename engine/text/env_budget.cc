// Reading of the text index's cache budgets from the environment.
#include "engine/text/env_budget.h"

#include <cstdlib>
#include <string_view>

#include "core/ids.h"

namespace zr {

uint64_t parse_byte_budget(const char* value, uint64_t fallback) {
  // An unset or unparsable value such as "abc" yields the fallback.
  if (value == nullptr) return fallback;
  return parse_u64_decimal(std::string_view(value)).value_or(fallback);
}

uint64_t query_cache_budget() {
  // Read once on first call; later changes to the environment are ignored.
  static const uint64_t budget =
      parse_byte_budget(std::getenv("ZR_BM25_QUERY_CACHE_BYTES"), kDefaultQueryCacheBytes);
  return budget;
}

uint64_t postings_cache_budget() {
  static const uint64_t budget =
      parse_byte_budget(std::getenv("ZR_BM25_POSTINGS_CACHE_BYTES"), kDefaultPostingsCacheBytes);
  return budget;
}

uint64_t part_min_records() {
  static const uint64_t records = parse_byte_budget(std::getenv("ZR_PART_MIN_RECORDS"), kDefaultPartMinRecords);
  return records;
}

uint64_t part_merge_step() {
  static const uint64_t step = parse_byte_budget(std::getenv("ZR_PART_MERGE_STEP"), kDefaultPartMergeStep);
  // A step of zero is raised to 1.
  return step == 0 ? 1 : step;
}

}  // namespace zr
