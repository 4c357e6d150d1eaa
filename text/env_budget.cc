// The read models' settings from the environment, each read once per process.
#include "text/env_budget.h"

#include "util/env_number.h"

namespace zr {

uint64_t query_cache_budget() {
  static const uint64_t budget = env_u64_or("ZR_BM25_QUERY_CACHE_BYTES", kDefaultQueryCacheBytes);
  return budget;
}

uint64_t postings_cache_budget() {
  static const uint64_t budget = env_u64_or("ZR_BM25_POSTINGS_CACHE_BYTES", kDefaultPostingsCacheBytes);
  return budget;
}

uint64_t part_min_records() {
  static const uint64_t records = env_u64_or("ZR_PART_MIN_RECORDS", kDefaultPartMinRecords);
  return records;
}

uint64_t part_merge_step() {
  static const uint64_t step = env_u64_or("ZR_PART_MERGE_STEP", kDefaultPartMergeStep);
  return step == 0 ? 1 : step;
}

}  // namespace zr
