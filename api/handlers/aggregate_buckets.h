// The buckets of the aggregate and storage-statistics views: per group of
// spans, the span, trace and error counts, durations and token counters
// (`TraceAggregateBucket`), or the stored volume estimate
// (`StorageStatsBucket`). The retention plan sizes what a deletion frees
// with `storage_bucket_for_trace_ids`.
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/fold.h"
#include "json/json.h"
#include "api/handlers/group_key.h"
#include "api/handlers/span_counters.h"

namespace zr {

// Distinct trace ids of a bucket. Spans of one trace usually arrive
// together, so the last id is checked before the set.
class TraceIdSet {
 public:
  void add(uint64_t trace_id);
  uint64_t size() const { return ids_.size(); }

 private:
  std::unordered_set<uint64_t> ids_;
  uint64_t last_ = 0;
  bool has_last_ = false;
};

struct TraceAggregateBucket {
  std::vector<std::string> key;
  uint64_t span_count = 0;
  TraceIdSet trace_ids;
  uint64_t error_count = 0;     // status present and non-zero
  u128 duration_sum_ns = 0;     // present durations
  uint64_t duration_max_ns = 0;  // 0 when none
  TokenCounters tokens;

  void add(const FoldedSpan& span);
  // The same for the span of a rollup row.
  void add(const RollupRowView& row);
  // {"key":{…},"spanCount":…,"traceCount":…,"errorCount":…,
  //  "durationSumNs":"…","durationMaxNs":…,"inputTokens":…,…,"totalLlmSpans":…}
  void write_json(JsonWriter& w, const std::vector<GroupField>& fields) const;
};

// Adds spans or rollup rows one at a time to the bucket of their group key.
class AggregateGrouper {
 public:
  explicit AggregateGrouper(const std::vector<GroupField>& fields) : fields_(fields) {}

  void add(const FoldedSpan& span);
  void add(const RollupRowView& row);
  // Forgets every bucket.
  void clear();
  // One bucket per group key, sorted stably by span count descending, ties
  // by key ascending (value texts bytewise, element by element).
  std::vector<TraceAggregateBucket> sorted_buckets() &&;

 private:
  template <typename Span>
  TraceAggregateBucket& bucket_for(const Span& span);

  const std::vector<GroupField>& fields_;
  std::deque<TraceAggregateBucket> buckets_;  // stable addresses while buckets are added
  std::unordered_map<std::string, TraceAggregateBucket*> index_;  // by append_group_key text
  std::string joined_;  // scratch
};

std::vector<TraceAggregateBucket> aggregate_spans(std::span<const FoldedSpan> spans,
                                                  const std::vector<GroupField>& fields);

// The aggregate's "limit": an unsigned decimal (number or string), 0 read
// as 1, no upper bound; absent or unparsable gives 50.
uint64_t aggregate_limit(const Json& body);

// 96 plus the byte lengths of the span's present external ids, agent, tool
// and model names, input and output texts, log lines, and attribute keys
// and value texts (span and display names are not counted). Saturating.
uint64_t estimated_span_bytes(const FoldedSpan& span);

struct StorageStatsBucket {
  std::vector<std::string> key;
  TraceIdSet trace_ids;
  uint64_t span_count = 0;
  uint64_t event_count = 0;      // saturating
  uint64_t estimated_bytes = 0;  // saturating

  void add(const FoldedSpan& span);
  static StorageStatsBucket from_spans(std::span<const FoldedSpan> spans, std::vector<std::string> key);
  // {"key":{…},"traceCount":…,"spanCount":…,"eventCount":…,"estimatedBytes":…}
  void write_json(JsonWriter& w, const std::vector<GroupField>& fields) const;
};

// One bucket per group key, in ascending key order.
std::vector<StorageStatsBucket> storage_groups(std::span<const FoldedSpan> spans,
                                               const std::vector<GroupField>& fields);

// The volume of the spans whose trace id is in `trace_ids`, with an empty key.
StorageStatsBucket storage_bucket_for_trace_ids(std::span<const FoldedSpan> spans,
                                                const std::set<uint64_t>& trace_ids);

}  // namespace zr
