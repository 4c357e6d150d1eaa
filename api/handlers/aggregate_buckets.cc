// Aggregate and storage buckets; see aggregate_buckets.h.
#include "api/handlers/aggregate_buckets.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <type_traits>
#include <map>
#include <unordered_map>
#include <utility>

#include "util/saturating.h"
#include "api/handlers/trace_search_request.h"

namespace zr {
namespace {

// Calls bucket_of(key values) once per distinct group key, in order of first
// appearance, and add(bucket, span) for every span.
template <typename BucketOf>
void group_spans(std::span<const FoldedSpan> spans, const std::vector<GroupField>& fields, BucketOf bucket_of) {
  using Bucket = std::remove_reference_t<decltype(bucket_of(std::vector<std::string>{}))>;
  // Maps the joined key text to its bucket; bucket_of must return a reference that stays valid
  // while more buckets are created.
  std::unordered_map<std::string, Bucket*> index;
  std::string joined;
  for (const FoldedSpan& span : spans) {
    joined.clear();
    append_group_key(joined, fields, span);
    auto it = index.find(joined);
    // Only a key not seen before is split back into its value list, so each distinct group costs
    // one split and one bucket_of call.
    if (it == index.end()) it = index.emplace(joined, &bucket_of(split_group_key(joined))).first;
    it->second->add(span);
  }
}

}  // namespace

void TraceIdSet::add(uint64_t trace_id) {
  // A span of the same trace as the previous one skips the hash lookup; a repeat that is not
  // consecutive is still removed by the set, e.g. ids 7, 7, 9, 7 give size 2.
  if (has_last_ && last_ == trace_id) return;
  ids_.insert(trace_id);
  last_ = trace_id;
  has_last_ = true;
}

void TraceAggregateBucket::add(const FoldedSpan& span) {
  const SpanFields& f = span.fields;
  ++span_count;
  trace_ids.add(span.trace_id);
  // A span with no status is not an error; only a present, non-zero status counts.
  if (f.status && *f.status != 0) ++error_count;
  if (f.duration_ns) {
    // The sum is 128-bit, so adding many 64-bit durations cannot wrap.
    duration_sum_ns += *f.duration_ns;
    duration_max_ns = std::max(duration_max_ns, *f.duration_ns);
  }
  tokens.add(f);
}

// Must count exactly as the FoldedSpan overload does, so that an aggregate read from the rollup
// and one read from folded spans give the same buckets.
void TraceAggregateBucket::add(const RollupRowView& row) {
  ++span_count;
  trace_ids.add(row.trace_id);
  if (row.status && *row.status != 0) ++error_count;
  if (row.duration_ns) {
    duration_sum_ns += *row.duration_ns;
    duration_max_ns = std::max(duration_max_ns, *row.duration_ns);
  }
  tokens.add(row.input_tokens, row.output_tokens, row.cache_read_tokens, row.cache_write_tokens,
             row.model.has_value());
}

void TraceAggregateBucket::write_json(JsonWriter& w, const std::vector<GroupField>& fields) const {
  w.begin_object().key("key");
  write_group_key_json(w, fields, key);
  w.u64("spanCount", span_count).u64("traceCount", trace_ids.size()).u64("errorCount", error_count);
  // Written as a string member, as the header's shape shows, because the 128-bit sum can exceed a
  // 64-bit number.
  write_u128_string(w, "durationSumNs", duration_sum_ns);
  w.u64("durationMaxNs", duration_max_ns);
  tokens.write_json_members(w);
  w.end_object();
}

template <typename Span>
TraceAggregateBucket& AggregateGrouper::bucket_for(const Span& span) {
  joined_.clear();
  append_group_key(joined_, fields_, span);
  auto it = index_.find(joined_);
  if (it == index_.end()) {
    // deque::emplace_back keeps every earlier bucket's address valid, which the raw pointers in
    // index_ rely on.
    TraceAggregateBucket& b = buckets_.emplace_back();
    b.key = split_group_key(joined_);
    it = index_.emplace(joined_, &b).first;
  }
  return *it->second;
}

void AggregateGrouper::add(const FoldedSpan& span) { bucket_for(span).add(span); }

void AggregateGrouper::add(const RollupRowView& row) { bucket_for(row).add(row); }

void AggregateGrouper::clear() {
  index_.clear();
  buckets_.clear();
}

// Rvalue-qualified: the buckets are moved out and the grouper is cleared. Example: counts a:3,
// b:5, c:3 come out as b, a, c.
std::vector<TraceAggregateBucket> AggregateGrouper::sorted_buckets() && {
  std::vector<TraceAggregateBucket> buckets(std::make_move_iterator(buckets_.begin()),
                                            std::make_move_iterator(buckets_.end()));
  clear();
  std::stable_sort(buckets.begin(), buckets.end(), [](const TraceAggregateBucket& a, const TraceAggregateBucket& b) {
    if (a.span_count != b.span_count) return a.span_count > b.span_count;
    return a.key < b.key;
  });
  return buckets;
}

std::vector<TraceAggregateBucket> aggregate_spans(std::span<const FoldedSpan> spans,
                                                  const std::vector<GroupField>& fields) {
  AggregateGrouper grouper(fields);
  for (const FoldedSpan& span : spans) grouper.add(span);
  return std::move(grouper).sorted_buckets();
}

uint64_t aggregate_limit(const Json& body) {
  // A body that is not an object, or has no scalar "limit", takes the default.
  const Json* v = body.is_object() ? first_scalar_member(body, {"limit"}) : nullptr;
  if (v == nullptr) return kTraceSearchDefaultLimit;
  const std::optional<uint64_t> n = v->as_u64();
  if (!n) return kTraceSearchDefaultLimit;
  // 0 becomes 1, so a request asking for no buckets still shows one.
  return *n == 0 ? 1 : *n;
}

uint64_t estimated_span_bytes(const FoldedSpan& span) {
  const SpanFields& f = span.fields;
  // Each span starts at 96 bytes; e.g. model "m1" and one attribute with key "k" and value "ab"
  // give 96 + 2 + 1 + 2 = 101.
  uint64_t n = 96;
  auto add = [&n](const OptStr& text) {
    if (text) n = saturating_add(n, text->size());
  };
  add(f.external_trace_id);
  add(f.external_span_id);
  add(f.external_parent_span_id);
  add(f.external_session_id);
  add(f.agent_name);
  add(f.tool_name);
  add(f.model);
  add(f.input_text);
  add(f.output_text);
  for (const std::string& line : f.logs) n = saturating_add(n, line.size());
  for (const auto& [k, v] : f.attrs) n = saturating_add(n, saturating_add(k.size(), v.size()));
  return n;
}

void StorageStatsBucket::add(const FoldedSpan& span) {
  trace_ids.add(span.trace_id);
  ++span_count;
  event_count = saturating_add(event_count, span.event_count);
  estimated_bytes = saturating_add(estimated_bytes, estimated_span_bytes(span));
}

StorageStatsBucket StorageStatsBucket::from_spans(std::span<const FoldedSpan> spans, std::vector<std::string> key) {
  StorageStatsBucket b;
  b.key = std::move(key);
  for (const FoldedSpan& s : spans) b.add(s);
  return b;
}

void StorageStatsBucket::write_json(JsonWriter& w, const std::vector<GroupField>& fields) const {
  w.begin_object().key("key");
  write_group_key_json(w, fields, key);
  w.u64("traceCount", trace_ids.size())
      .u64("spanCount", span_count)
      .u64("eventCount", event_count)
      .u64("estimatedBytes", estimated_bytes)
      .end_object();
}

std::vector<StorageStatsBucket> storage_groups(std::span<const FoldedSpan> spans,
                                               const std::vector<GroupField>& fields) {
  // std::map keeps buckets in ascending key order and never moves its nodes, so the bucket
  // pointers group_spans keeps stay valid.
  std::map<std::vector<std::string>, StorageStatsBucket> groups;
  group_spans(spans, fields, [&groups](std::vector<std::string> key) -> StorageStatsBucket& {
    // The key is copied into the map's key and then moved into the bucket, so both hold it.
    StorageStatsBucket& b = groups[key];
    b.key = std::move(key);
    return b;
  });
  std::vector<StorageStatsBucket> out;
  out.reserve(groups.size());
  for (auto& [key, bucket] : groups) out.push_back(std::move(bucket));
  return out;
}

StorageStatsBucket storage_bucket_for_trace_ids(std::span<const FoldedSpan> spans,
                                                const std::set<uint64_t>& trace_ids) {
  StorageStatsBucket b;
  for (const FoldedSpan& s : spans) {
    // Spans of other traces are skipped; an empty id set gives an all-zero bucket.
    if (trace_ids.count(s.trace_id) != 0) b.add(s);
  }
  return b;
}

}  // namespace zr
