// TraceAggregateRollupRow: the pre-folded summary of one span that the trace
// rollup keeps (identity, counters, names, attributes, time range and
// lifecycle flags; no log lines and no input or output texts), its merge
// rule, its filter check, its conversion to a FoldedSpan, and its byte
// encoding in trace_rollup.dat (format versions 2 to 5).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/fold.h"
#include "core/ids.h"
#include "core/span_fields.h"
#include "core/wal_record.h"
#include "sidecars/filter_attrs_search.h"

namespace zr {

struct TraceAggregateRollupRow {
  uint64_t trace_id = 0;
  uint64_t span_id = 0;
  OptU64 parent_span_id;
  OptU64 session_id;
  OptU64 tenant_id;
  OptStr external_trace_id;
  OptStr external_span_id;
  OptStr external_parent_span_id;
  OptStr external_session_id;
  std::optional<uint8_t> status;
  OptU64 duration_ns;
  OptU64 input_tokens;
  OptU64 output_tokens;
  OptStr agent_name;
  OptStr tool_name;
  OptStr model;
  int64_t first_ts = std::numeric_limits<int64_t>::max();
  int64_t last_ts = std::numeric_limits<int64_t>::min();
  uint64_t event_count = 0;
  AttrMap attrs;  // every attribute, not only the filter keys
  OptStr span_name;
  OptStr display_name;
  OptU64 cache_read_tokens;
  OptU64 cache_write_tokens;
  bool has_start = false;
  bool has_end = false;

  SpanKey key() const { return SpanKey{trace_id, span_id}; }

  // Folds one event of this span: time range, event count, lifecycle flags
  // and every field the event carries.
  void apply_record(const WalRecord& record);
  // Every field `fields` carries overwrites ours; attributes are inserted,
  // replacing older values.
  void apply_fields(const SpanFields& fields);

  // Whether every set member of the filter agrees, `trace_id` included.
  bool matches_filter(const SearchFilter& filter) const;
  FoldedSpan to_folded_span() const&;
  // The same, moving the texts and attributes out of this row.
  FoldedSpan to_folded_span() &&;

  // The row encoding of format version 5, appended to `out`.
  void encode(std::string& out) const;
  // Decodes one row written in format `version` (2..5) from the front of
  // `bytes`, advancing `*consumed`; nothing when the bytes are not a row.
  static std::optional<TraceAggregateRollupRow> decode(std::string_view bytes, uint32_t version, size_t* consumed);

  bool operator==(const TraceAggregateRollupRow&) const = default;
};

// Whether a row meets a span query: its trace (when set), its tenant (when
// set; an absent row tenant fails), and a time range meeting [start, end].
bool rollup_row_meets_query(const TraceAggregateRollupRow& row, const SpanQuery& query);

}  // namespace zr
