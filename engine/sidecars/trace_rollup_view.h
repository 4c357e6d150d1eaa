// RollupRowView: a borrowed parse of one encoded rollup row, holding only the
// members a span query or a search filter looks at, as views into the page
// bytes. A page scan tests every row through a view and builds the full row
// only for the rows that match, so a selective request over a large file
// costs a walk over its bytes instead of one allocation per text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/ids.h"
#include "engine/sidecars/filter_attrs_search.h"

namespace zr {

struct RollupRowView {
  using OptView = std::optional<std::string_view>;

  uint64_t trace_id = 0;
  uint64_t span_id = 0;
  std::optional<uint64_t> tenant_id;
  OptView external_trace_id;
  OptView agent_name;
  OptView tool_name;
  OptView model;
  std::optional<uint8_t> status;
  int64_t first_ts = 0;
  int64_t last_ts = 0;
  uint64_t attr_count = 0;
  std::string_view attr_bytes;  // the encoded (key, value) entries, back to back
  // Whether the attribute keys are strictly ascending, as every writer puts
  // them. Only then can `meets` answer; otherwise the caller decodes the row
  // in full (which also rejects repeated keys).
  bool attrs_ascending = true;
  size_t size = 0;  // encoded length of the row

  SpanKey key() const { return SpanKey{trace_id, span_id}; }

  // Parses the row at the front of `bytes` in format `version` (2..5) with
  // the structural checks of the full decode (bounds, presence flags) but
  // not its UTF-8 checks: rows kept by a scan are decoded in full, which
  // checks them. False when the bytes are not a row.
  static bool parse(std::string_view bytes, uint32_t version, RollupRowView& out);

  // What `rollup_row_meets_query(row, query) && row.matches_filter(filter)`
  // answers for the decoded row. Requires `attrs_ascending`.
  bool meets(const SpanQuery& query, const SearchFilter& filter) const;
};

}  // namespace zr
