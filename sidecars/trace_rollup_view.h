// RollupRowView: a borrowed parse of one encoded rollup row, holding the
// members span queries, search filters and the aggregate counters look at,
// as views into the page bytes. A page scan tests every row through a view
// and builds the full row only for the rows that match, and an aggregate
// counts straight from views, so a request over a large file costs a walk
// over its bytes instead of one allocation per text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/ids.h"
#include "sidecars/filter_attrs_search.h"

namespace zr {

struct TraceAggregateRollupRow;

struct RollupRowView {
  using OptView = std::optional<std::string_view>;

  uint64_t trace_id = 0;
  uint64_t span_id = 0;
  std::optional<uint64_t> session_id;
  std::optional<uint64_t> tenant_id;
  OptView external_trace_id;
  OptView external_span_id;
  OptView external_parent_span_id;
  OptView external_session_id;
  std::optional<uint8_t> status;
  std::optional<uint64_t> duration_ns;
  std::optional<uint64_t> input_tokens;
  std::optional<uint64_t> output_tokens;
  OptView agent_name;
  OptView tool_name;
  OptView model;
  int64_t first_ts = 0;
  int64_t last_ts = 0;
  uint64_t attr_count = 0;
  std::string_view attr_bytes;  // the encoded (key, value) entries, back to back
  OptView span_name;     // absent before format 3
  OptView display_name;  // absent before format 3
  std::optional<uint64_t> cache_read_tokens;   // absent before format 4
  std::optional<uint64_t> cache_write_tokens;  // absent before format 4
  // Whether the attribute keys are strictly ascending, as every writer puts
  // them. Only then can `meets` and `attr` answer; otherwise the caller
  // decodes the row in full (which also rejects repeated keys).
  bool attrs_ascending = true;
  size_t size = 0;  // encoded length of the row

  SpanKey key() const { return SpanKey{trace_id, span_id}; }

  // Parses the row at the front of `bytes` in format `version` (2..5) with
  // the structural checks of the full decode (bounds, presence flags) but
  // not its UTF-8 checks: scans check only the rows they keep (texts_valid,
  // or a full decode). False when the bytes are not a row.
  static bool parse(std::string_view bytes, uint32_t version, RollupRowView& out);

  // Whether every text of the row is valid UTF-8: with ascending
  // attributes, a parsed row passing this is exactly a row the full decode
  // accepts.
  bool texts_valid() const;

  // What `rollup_row_meets_query(row, query) && row.matches_filter(filter)`
  // answers for the decoded row. Requires `attrs_ascending`.
  bool meets(const SpanQuery& query, const SearchFilter& filter) const;

  // The stored value of attribute `key`, if the row has it. Requires
  // `attrs_ascending`.
  OptView attr(std::string_view key) const;
};

// Called once per row a rollup read yields.
using RollupRowVisitor = std::function<void(const RollupRowView&)>;

// Hands a decoded row to `visit` as a view: the row is encoded into
// `scratch` (reused across calls), which the view points into.
void visit_rollup_row(const TraceAggregateRollupRow& row, std::string& scratch, const RollupRowVisitor& visit);

}  // namespace zr
