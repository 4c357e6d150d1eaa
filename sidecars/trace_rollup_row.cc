// Rollup rows: merge rule, filter check, conversion and byte encoding.
#include "sidecars/trace_rollup_row.h"

#include <algorithm>
#include <type_traits>

#include "sidecars/filter_attrs_bytes.h"
#include "sidecars/trace_rollup_match.h"

namespace zr {

namespace {

// An unset source leaves the earlier value in place, and a set one overwrites it, so the last
// event that sets a field wins.
template <typename T>
void take_if_set(std::optional<T>& dst, const std::optional<T>& src) {
  if (src) dst = *src;
}

}  // namespace

// event_count stops at UINT64_MAX instead of wrapping to 0. has_start and has_end are never
// cleared once set.
void TraceAggregateRollupRow::apply_record(const WalRecord& record) {
  first_ts = std::min(first_ts, record.ts);
  last_ts = std::max(last_ts, record.ts);
  if (event_count != UINT64_MAX) ++event_count;
  if (record.event_type.is_start()) has_start = true;
  if (record.event_type.is_end()) has_end = true;
  apply_fields(record.fields);
}

// Fields can only be set or replaced here, never cleared. Attributes merge key by key: a key in
// `f` replaces the row's value, and keys absent from `f` are kept.
void TraceAggregateRollupRow::apply_fields(const SpanFields& f) {
  take_if_set(parent_span_id, f.parent_span_id);
  take_if_set(session_id, f.session_id);
  take_if_set(tenant_id, f.tenant_id);
  take_if_set(external_trace_id, f.external_trace_id);
  take_if_set(external_span_id, f.external_span_id);
  take_if_set(external_parent_span_id, f.external_parent_span_id);
  take_if_set(external_session_id, f.external_session_id);
  take_if_set(status, f.status);
  take_if_set(duration_ns, f.duration_ns);
  take_if_set(input_tokens, f.input_tokens);
  take_if_set(output_tokens, f.output_tokens);
  take_if_set(agent_name, f.agent_name);
  take_if_set(tool_name, f.tool_name);
  take_if_set(model, f.model);
  take_if_set(span_name, f.span_name);
  take_if_set(display_name, f.display_name);
  take_if_set(cache_read_tokens, f.cache_read_tokens);
  take_if_set(cache_write_tokens, f.cache_write_tokens);
  for (const auto& [k, v] : f.attrs) attrs.insert_or_assign(k, v);
}

// After the shared field checks, every filter attribute must exist in the row with an equal value,
// so an empty filter attribute map passes. Example: filter {a: 1} fails a row holding {a: 2} or
// none at all.
bool TraceAggregateRollupRow::matches_filter(const SearchFilter& f) const {
  if (!rollup_match::fields_match(*this, f)) return false;
  for (const auto& [k, v] : f.attrs) {
    auto it = attrs.find(k);
    if (it == attrs.end() || it->second != v) return false;
  }
  return true;
}

bool rollup_row_meets_query(const TraceAggregateRollupRow& row, const SpanQuery& q) {
  return rollup_match::meets_query(row, q);
}

namespace {

// One conversion for both overloads: `Row` is a const or an rvalue row, and
// `take` copies from the first and moves from the second.
template <typename Row>
FoldedSpan folded_span_of(Row&& row) {
  // decltype(auto) keeps the reference kind. A const row yields a const reference, which the
  // assignment copies. An rvalue row yields an rvalue reference, which the assignment moves. Plain
  // numeric members are assigned directly.
  auto take = [](auto& member) -> decltype(auto) {
    if constexpr (std::is_const_v<std::remove_reference_t<Row>>) {
      return member;
    } else {
      return std::move(member);
    }
  };
  FoldedSpan s;
  s.trace_id = row.trace_id;
  s.span_id = row.span_id;
  SpanFields& f = s.fields;
  f.parent_span_id = row.parent_span_id;
  f.duration_ns = row.duration_ns;
  f.input_tokens = row.input_tokens;
  f.output_tokens = row.output_tokens;
  f.cache_read_tokens = row.cache_read_tokens;
  f.cache_write_tokens = row.cache_write_tokens;
  f.session_id = row.session_id;
  f.tenant_id = row.tenant_id;
  f.external_trace_id = take(row.external_trace_id);
  f.external_span_id = take(row.external_span_id);
  f.external_parent_span_id = take(row.external_parent_span_id);
  f.external_session_id = take(row.external_session_id);
  f.span_name = take(row.span_name);
  f.display_name = take(row.display_name);
  f.agent_name = take(row.agent_name);
  f.tool_name = take(row.tool_name);
  f.model = take(row.model);
  f.attrs = take(row.attrs);
  f.status = row.status;
  s.has_start = row.has_start;
  s.has_end = row.has_end;
  s.event_count = static_cast<size_t>(row.event_count);
  return s;
}

}  // namespace

FoldedSpan TraceAggregateRollupRow::to_folded_span() const& { return folded_span_of(*this); }

// Moves the texts and attributes out, leaving those members of this row moved-from.
FoldedSpan TraceAggregateRollupRow::to_folded_span() && { return folded_span_of(std::move(*this)); }

// The field order must match decode exactly. Name fields come after the attributes, cache tokens
// after those, and the lifecycle flags last, so every encoded row carries the fields of the newest
// version decode accepts.
void TraceAggregateRollupRow::encode(std::string& out) const {
  using namespace sidecar;
  put_u64(out, trace_id);
  put_u64(out, span_id);
  put_opt_u64(out, parent_span_id);
  put_opt_u64(out, session_id);
  put_opt_u64(out, tenant_id);
  put_opt_text(out, external_trace_id);
  put_opt_text(out, external_span_id);
  put_opt_text(out, external_parent_span_id);
  put_opt_text(out, external_session_id);
  put_opt_u8(out, status);
  put_opt_u64(out, duration_ns);
  put_opt_u64(out, input_tokens);
  put_opt_u64(out, output_tokens);
  put_opt_text(out, agent_name);
  put_opt_text(out, tool_name);
  put_opt_text(out, model);
  put_i64(out, first_ts);
  put_i64(out, last_ts);
  put_u64(out, event_count);
  put_u64(out, attrs.size());
  for (const auto& [k, v] : attrs) {
    put_text(out, k);
    put_text(out, v);
  }
  put_opt_text(out, span_name);
  put_opt_text(out, display_name);
  put_opt_u64(out, cache_read_tokens);
  put_opt_u64(out, cache_write_tokens);
  put_u8(out, has_start ? 1 : 0);
  put_u8(out, has_end ? 1 : 0);
}

// Accepts versions 2 to 5. Any short or malformed field gives nullopt, and `consumed` is written
// only on success. Fields that a version lacks stay absent, except the lifecycle flags, which are
// derived.
std::optional<TraceAggregateRollupRow> TraceAggregateRollupRow::decode(std::string_view bytes, uint32_t version,
                                                                       size_t* consumed) {
  if (version < 2 || version > 5) return std::nullopt;
  Cur r = sidecar::strict_cursor(bytes);
  TraceAggregateRollupRow row;
  uint64_t n = 0;
  if (!r.u64(row.trace_id) || !r.u64(row.span_id) || !r.opt_u64(row.parent_span_id) || !r.opt_u64(row.session_id) ||
      !r.opt_u64(row.tenant_id) || !r.opt_text(row.external_trace_id) || !r.opt_text(row.external_span_id) ||
      !r.opt_text(row.external_parent_span_id) || !r.opt_text(row.external_session_id) || !r.opt_u8(row.status) ||
      !r.opt_u64(row.duration_ns) || !r.opt_u64(row.input_tokens) || !r.opt_u64(row.output_tokens) ||
      !r.opt_text(row.agent_name) || !r.opt_text(row.tool_name) || !r.opt_text(row.model) || !r.i64(row.first_ts) ||
      !r.i64(row.last_ts) || !r.u64(row.event_count) || !r.u64(n)) {
    return std::nullopt;
  }
  // The count is bounded before the loop allocates. Example: with 100 bytes left, n = 7 needs at
  // least 112 bytes, so it is rejected.
  if (n > r.remaining() / 16) return std::nullopt;  // each entry takes at least 16 bytes
  for (uint64_t i = 0; i < n; ++i) {
    std::string k, v;
    if (!r.text(k) || !r.text(v)) return std::nullopt;
    row.attrs.insert_or_assign(std::move(k), std::move(v));
  }
  // insert_or_assign collapses repeated keys, so a size below n means the input held a duplicate
  // key, and the row is rejected.
  if (row.attrs.size() != n) return std::nullopt;
  if (version >= 3 && (!r.opt_text(row.span_name) || !r.opt_text(row.display_name))) return std::nullopt;
  if (version >= 4 && (!r.opt_u64(row.cache_read_tokens) || !r.opt_u64(row.cache_write_tokens))) return std::nullopt;
  if (version >= 5) {
    if (!r.flag(row.has_start) || !r.flag(row.has_end)) return std::nullopt;
  } else {
    // Older files did not record the lifecycle: a stored span counts as
    // started, and as ended when it has a duration.
    row.has_start = true;
    row.has_end = row.duration_ns.has_value();
  }
  *consumed = r.pos();
  return row;
}

}  // namespace zr
