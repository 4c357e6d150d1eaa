// The query and filter checks of a rollup row, shared by the decoded row and
// the borrowed row view: both carry the checked members under the same names
// (texts as strings or as views). Attributes are checked by each caller, as
// the two hold them differently.
#pragma once

#include <optional>

#include "sidecars/filter_attrs_search.h"

namespace zr::rollup_match {

template <typename T, typename U>
bool opt_equal(const std::optional<T>& want, const std::optional<U>& have) {
  return !want || (have && *have == *want);
}

// The query's trace (when set), its tenant (when set; an absent row tenant
// fails), and a time range meeting [start, end].
template <typename Row>
bool meets_query(const Row& row, const SpanQuery& q) {
  if (q.trace_id && *q.trace_id != row.trace_id) return false;
  if (q.tenant_id && row.tenant_id != q.tenant_id) return false;
  return row.last_ts >= q.start && q.end >= row.first_ts;
}

// Every set member of the filter but its attributes agrees.
template <typename Row>
bool fields_match(const Row& row, const SearchFilter& f) {
  if (f.trace_id && *f.trace_id != row.trace_id) return false;
  if (!opt_equal(f.tenant_id, row.tenant_id) || !opt_equal(f.external_trace_id, row.external_trace_id) ||
      !opt_equal(f.agent_name, row.agent_name) || !opt_equal(f.tool_name, row.tool_name) ||
      !opt_equal(f.model, row.model) || !opt_equal(f.status, row.status)) {
    return false;
  }
  if (f.from && *f.from > row.last_ts) return false;
  if (f.to && row.first_ts > *f.to) return false;
  return true;
}

}  // namespace zr::rollup_match
