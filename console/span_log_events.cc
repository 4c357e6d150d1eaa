// Log events of spans and the span point-read choice; see span_log_events.h.
#include "console/span_log_events.h"

#include <algorithm>
#include <tuple>

namespace zr {

SpanLogEventCollector::SpanLogEventCollector(uint64_t trace_id, std::span<const SpanKey> keys)
    : trace_id_(trace_id), keys_(keys.begin(), keys.end()) {
  // Sorted, distinct keys let wanted() binary-search and let point reads ask for each key once.
  std::sort(keys_.begin(), keys_.end());
  keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
}

bool SpanLogEventCollector::wanted(const WalRecord& record) {
  // Cheap checks first; a record without log lines is never kept.
  if (record.trace_id != trace_id_ || record.fields.logs.empty()) return false;
  if (!std::binary_search(keys_.begin(), keys_.end(), record.key())) return false;
  // The event id is claimed only after every other check passed, so a rejected record never blocks
  // a later one with the same id.
  return seen_.insert(record.event_id()).second;
}

bool SpanLogEventCollector::offer(const WalRecord& record) {
  if (!wanted(record)) return false;
  events_[record.key()].push_back(SpanLogEvent{record.event_id(), record.ts, record.seq, record.event_type.code,
                                               record.fields.logs, record.fields.attrs});
  return true;
}

bool SpanLogEventCollector::offer(WalRecord&& record) {
  if (!wanted(record)) return false;
  // This overload moves the log lines and attrs out of `record` instead of copying them.
  events_[record.key()].push_back(SpanLogEvent{record.event_id(), record.ts, record.seq, record.event_type.code,
                                               std::move(record.fields.logs), std::move(record.fields.attrs)});
  return true;
}

SpanLogEventMap SpanLogEventCollector::finish() && {
  for (auto& [key, list] : events_) {
    // Ties on ts and seq fall back to event id, and kept event ids are distinct, so the order is
    // total.
    std::stable_sort(list.begin(), list.end(), [](const SpanLogEvent& a, const SpanLogEvent& b) {
      return std::tie(a.ts, a.seq, a.event_id) < std::tie(b.ts, b.seq, b.event_id);
    });
  }
  // The rvalue qualifier makes finish consume the collector, since its map is moved out.
  return std::move(events_);
}

std::optional<FoldedSpan> pick_point_span(std::vector<FoldedSpan>&& spans, uint64_t trace_id, uint64_t span_id,
                                          OptU64 tenant) {
  if (spans.empty()) return std::nullopt;
  FoldedSpan& last = spans.back();
  // Only the last span is checked; any earlier entries in `spans` are ignored.
  if (last.trace_id != trace_id || last.span_id != span_id) return std::nullopt;
  // A span with no tenant_id compares unequal to a given tenant, so it is not answered.
  if (tenant && last.fields.tenant_id != tenant) return std::nullopt;
  return std::move(last);
}

}  // namespace zr
