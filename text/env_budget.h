// The read models' settings from environment variables (read through
// util/env_number.h): the text index's two cache byte budgets and the record
// count between automatic part saves. Unset or unparsable values give the
// defaults below.
#pragma once

#include <cstdint>

namespace zr {

inline constexpr uint64_t kDefaultQueryCacheBytes = 16ULL * 1024 * 1024;
inline constexpr uint64_t kDefaultPostingsCacheBytes = 64ULL * 1024 * 1024;

// "ZR_BM25_QUERY_CACHE_BYTES" and "ZR_BM25_POSTINGS_CACHE_BYTES", each read
// once per process on first use.
uint64_t query_cache_budget();
uint64_t postings_cache_budget();

// Records flushed into segments before an automatic flush saves the read
// models' in-memory parts as part files ("ZR_PART_MIN_RECORDS", read once per
// process). A host flush always saves them; after a crash at most about this
// many records are indexed again, while fewer, larger parts cost less to
// write and merge.
inline constexpr uint64_t kDefaultPartMinRecords = 32768;
uint64_t part_min_records();

// Work a write call does on a merge of read-model parts in progress
// ("ZR_PART_MERGE_STEP", read once per process): text index postings, or
// filter and rollup rows times 8 (engine/part_merge_steps.cc). A merge then
// costs each call a bounded time, and runs over as many calls as it needs.
inline constexpr uint64_t kDefaultPartMergeStep = 65536;
uint64_t part_merge_step();

}  // namespace zr
