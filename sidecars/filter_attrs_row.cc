// Filter rows: field merge, posting keys, row check and row encoding.
#include "sidecars/filter_attrs_row.h"

#include <algorithm>
#include <array>

#include "core/ids.h"
#include "sidecars/filter_attrs_bytes.h"

namespace zr {

namespace {

// Sorted, so membership is a binary search.
constexpr std::array<std::string_view, 16> kFilterAttrKeys = {
    "call_site",        "eval_status",      "harness_version",  "intent_signature",
    "loop_id",          "mode",             "path_memory_id",   "phase",
    "project_id",       "review_status",    "schema_fingerprint", "skill",
    "stop_reason",      "task_fingerprint", "validation_status", "validator",
};

// Copies only a set source, so an unset field in an update keeps the stored value and nothing is
// ever cleared here.
template <typename T>
void take_if_set(std::optional<T>& dst, const std::optional<T>& src) {
  if (src) dst = *src;
}

// The posting keys shared by rows and filters, from the members both have.
void append_common_postings(std::vector<PostingKey>& out, const OptStr& external_trace_id,
                            const std::optional<uint64_t>& tenant_id, const std::optional<uint8_t>& status,
                            const OptStr& agent_name, const OptStr& tool_name, const OptStr& model,
                            const AttrMap& attrs) {
  // Rows and filters share this helper, so both render values the same way and a requested key
  // equals the row's key: status 2 becomes ("status", "2") and tenant 42 becomes ("tenant_id",
  // "42").
  if (external_trace_id) out.push_back({"external_trace_id", *external_trace_id});
  if (tenant_id) out.push_back({"tenant_id", std::to_string(*tenant_id)});
  if (status) out.push_back({"status", std::to_string(*status)});
  if (agent_name) out.push_back({"agent_name", *agent_name});
  if (tool_name) out.push_back({"tool_name", *tool_name});
  if (model) out.push_back({"model", *model});
  for (const auto& [k, v] : attrs) out.push_back({k, v});
}

// An unset wanted value passes whatever the row holds, absent included. A set one needs the row
// field present and equal: want status 2 against an absent row status gives false.
template <typename T>
bool opt_equal(const std::optional<T>& want, const std::optional<T>& have) {
  return !want || (have && *have == *want);
}

}  // namespace

// binary_search relies on kFilterAttrKeys staying in ascending bytewise order; a key inserted out
// of order can make lookups miss.
bool is_filter_attr_key(std::string_view key) {
  return std::binary_search(kFilterAttrKeys.begin(), kFilterAttrKeys.end(), key);
}

// The field is hashed alone, then the xor with 0xff and the multiply by the prime form one FNV-1a
// step over a separator byte, and the value's bytes continue from that state.
size_t PostingKeyHash::operator()(const PostingKey& k) const {
  uint64_t h = fnv1a64(k.field);
  h ^= 0xff;  // separates ("ab","c") from ("a","bc")
  h *= kFnvPrime;
  return static_cast<size_t>(fnv1a64_update(h, k.value));
}

// Only the named fields and attributes merge; first_ts and last_ts are never touched here.
// Attributes outside the sixteen filter keys are dropped, so postings only ever carry those keys.
void FilterAttrs::apply_fields(const SpanFields& f) {
  take_if_set(external_trace_id, f.external_trace_id);
  take_if_set(status, f.status);
  take_if_set(agent_name, f.agent_name);
  take_if_set(tool_name, f.tool_name);
  take_if_set(model, f.model);
  take_if_set(tenant_id, f.tenant_id);
  for (const auto& [k, v] : f.attrs) {
    if (is_filter_attr_key(k)) attrs.insert_or_assign(k, v);
  }
}

// The field order here must match decode exactly. The timestamps are always written, optional
// members go through put_opt_*, and the attributes follow a u64 count.
void FilterAttrs::encode(std::string& out) const {
  using namespace sidecar;
  put_opt_text(out, external_trace_id);
  put_opt_u8(out, status);
  put_opt_text(out, agent_name);
  put_opt_text(out, tool_name);
  put_opt_text(out, model);
  put_i64(out, first_ts);
  put_i64(out, last_ts);
  put_opt_u64(out, tenant_id);
  put_u64(out, attrs.size());
  for (const auto& [k, v] : attrs) {
    put_text(out, k);
    put_text(out, v);
  }
}

// Every read fails on short input, and any failure yields nullopt rather than a partial row.
std::optional<FilterAttrs> FilterAttrs::decode(std::string_view bytes) {
  Cur r = sidecar::strict_cursor(bytes);
  FilterAttrs row;
  uint64_t n = 0;
  if (!r.opt_text(row.external_trace_id) || !r.opt_u8(row.status) || !r.opt_text(row.agent_name) ||
      !r.opt_text(row.tool_name) || !r.opt_text(row.model) || !r.i64(row.first_ts) || !r.i64(row.last_ts) ||
      !r.opt_u64(row.tenant_id) || !r.u64(n)) {
    return std::nullopt;
  }
  // Each entry takes at least 16 bytes, which bounds a corrupt count.
  if (n > r.remaining() / 16) return std::nullopt;
  for (uint64_t i = 0; i < n; ++i) {
    std::string k, v;
    if (!r.text(k) || !r.text(v)) return std::nullopt;
    // A repeated key collapses into one entry, so two "mode" entries leave size 1 against a count
    // of 2, and the check below rejects the row. Trailing bytes also fail through at_end.
    row.attrs.insert_or_assign(std::move(k), std::move(v));
  }
  if (row.attrs.size() != n || !r.at_end()) return std::nullopt;
  return row;
}

std::vector<PostingKey> posting_keys_for_row(uint64_t trace_id, const FilterAttrs& row) {
  std::vector<PostingKey> out;
  // Seven is the trace id plus the six optional shared fields.
  out.reserve(7 + row.attrs.size());
  out.push_back({"trace_id", std::to_string(trace_id)});
  append_common_postings(out, row.external_trace_id, row.tenant_id, row.status, row.agent_name, row.tool_name,
                         row.model, row.attrs);
  return out;
}

// trace_id is added only when the filter sets it; from and to never produce a posting.
std::vector<PostingKey> requested_postings(const SearchFilter& f) {
  std::vector<PostingKey> out;
  if (f.trace_id) out.push_back({"trace_id", std::to_string(*f.trace_id)});
  append_common_postings(out, f.external_trace_id, f.tenant_id, f.status, f.agent_name, f.tool_name, f.model,
                         f.attrs);
  return out;
}

// The time check passes when the row's [first_ts, last_ts] overlaps the filter's bounds, inclusive
// at both ends. With from=100, last_ts=99 fails and last_ts=100 passes.
bool attrs_match(const SearchFilter& f, const FilterAttrs& row) {
  if (!opt_equal(f.tenant_id, row.tenant_id) || !opt_equal(f.external_trace_id, row.external_trace_id) ||
      !opt_equal(f.agent_name, row.agent_name) || !opt_equal(f.tool_name, row.tool_name) ||
      !opt_equal(f.model, row.model) || !opt_equal(f.status, row.status)) {
    return false;
  }
  if (f.from && row.last_ts < *f.from) return false;
  if (f.to && row.first_ts > *f.to) return false;
  // Every filter attribute must be present in the row with an equal value; row attributes the
  // filter does not name are ignored.
  for (const auto& [k, v] : f.attrs) {
    auto it = row.attrs.find(k);
    if (it == row.attrs.end() || it->second != v) return false;
  }
  return true;
}

}  // namespace zr
