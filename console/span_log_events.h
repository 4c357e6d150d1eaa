// The stored events behind the detail views: the log events of chosen spans
// (each stored event that carries log lines, shown with its own time,
// sequence number, type and attributes) and the choice of the one span a
// span point read answers. The engine reads the records (segment point
// reads or full scans, then the memtable) and offers them here; the
// collector applies the selection, keeps one event per event id and
// returns each span's events in display order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/fold.h"
#include "core/ids.h"
#include "core/span_fields.h"
#include "core/wal_record.h"

namespace zr {

// Read-plan "source" values of the detail reads.
inline constexpr std::string_view kLogEventPointLookupSource = "log_event_point_lookup";
inline constexpr std::string_view kLogEventFullScanSource = "segment_store_hash_no_raw_point_lookup";
inline constexpr std::string_view kSpanPointLookupSource = "span_point_lookup";

struct SpanLogEvent {
  EventId event_id = 0;
  int64_t ts = 0;
  uint64_t seq = 0;
  uint8_t event_type = 0;  // the stored event-type code
  std::vector<std::string> messages;  // the event's log lines
  AttrMap attrs;                      // the event's attributes

  bool operator==(const SpanLogEvent&) const = default;
};

using SpanLogEventMap = std::map<SpanKey, std::vector<SpanLogEvent>>;

class SpanLogEventCollector {
 public:
  // Collects the events of `keys` (repeats allowed) within trace `trace_id`.
  SpanLogEventCollector(uint64_t trace_id, std::span<const SpanKey> keys);

  // The requested keys, ascending and distinct: what to ask point reads for.
  const std::vector<SpanKey>& keys() const { return keys_; }
  uint64_t trace_id() const { return trace_id_; }

  // Offers one stored event. Offer the segments' live (not deleted) records
  // segment by segment in ascending segment id, then the memtable's rows of
  // the snapshot. An event is kept when it belongs to the trace and to one
  // of the keys, carries at least one log line, and no kept event had its
  // event id before (the first one offered wins). Returns whether it was
  // kept.
  bool offer(const WalRecord& record);
  bool offer(WalRecord&& record);

  // Each span's events, ordered by (ts, seq, event id). Spans without events
  // have no entry.
  SpanLogEventMap finish() &&;

 private:
  bool wanted(const WalRecord& record);

  uint64_t trace_id_;
  std::vector<SpanKey> keys_;  // sorted, distinct
  std::unordered_set<EventId> seen_;
  SpanLogEventMap events_;
};

// The answer of a span point read (trace id, span id) for `tenant`: the last
// of `spans` (the fold of that one candidate key) when it is that span and,
// if a tenant is given, belongs to it; otherwise nothing.
std::optional<FoldedSpan> pick_point_span(std::vector<FoldedSpan>&& spans, uint64_t trace_id, uint64_t span_id,
                                          OptU64 tenant);

}  // namespace zr
