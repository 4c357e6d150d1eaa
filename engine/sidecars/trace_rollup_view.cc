// Borrowed parsing of rollup rows and their query and filter checks; the
// field order is that of TraceAggregateRollupRow::encode.
#include "engine/sidecars/trace_rollup_view.h"

#include "engine/sidecars/filter_attrs_bytes.h"
#include "engine/sidecars/trace_rollup_match.h"

namespace zr {

namespace {

bool skip_opt_u64(sidecar::ByteReader& r) {
  std::optional<uint64_t> ignored;
  return r.opt_u64(ignored);
}

bool skip_opt_text(sidecar::ByteReader& r) {
  std::optional<std::string_view> ignored;
  return r.opt_text_view_unchecked(ignored);
}

}  // namespace

bool RollupRowView::parse(std::string_view bytes, uint32_t version, RollupRowView& v) {
  if (version < 2 || version > 5) return false;
  sidecar::ByteReader r(bytes);
  if (!r.u64(v.trace_id) || !r.u64(v.span_id) || !skip_opt_u64(r) /* parent */ || !skip_opt_u64(r) /* session */ ||
      !r.opt_u64(v.tenant_id) || !r.opt_text_view_unchecked(v.external_trace_id) || !skip_opt_text(r) ||
      !skip_opt_text(r) || !skip_opt_text(r) || !r.opt_u8(v.status) || !skip_opt_u64(r) /* duration */ ||
      !skip_opt_u64(r) || !skip_opt_u64(r) /* tokens */ || !r.opt_text_view_unchecked(v.agent_name) ||
      !r.opt_text_view_unchecked(v.tool_name) || !r.opt_text_view_unchecked(v.model) || !r.i64(v.first_ts) || !r.i64(v.last_ts)) {
    return false;
  }
  uint64_t event_count, n;
  if (!r.u64(event_count) || !r.u64(n)) return false;
  if (n > r.remaining() / 16) return false;  // each entry takes at least 16 bytes
  const size_t attrs_at = r.pos();
  v.attr_count = n;
  v.attrs_ascending = true;
  std::string_view prev_key;
  for (uint64_t i = 0; i < n; ++i) {
    std::string_view k, val;
    if (!r.text_view_unchecked(k) || !r.text_view_unchecked(val)) return false;
    if (i > 0 && !(prev_key < k)) v.attrs_ascending = false;
    prev_key = k;
  }
  v.attr_bytes = bytes.substr(attrs_at, r.pos() - attrs_at);
  if (version >= 3 && (!skip_opt_text(r) || !skip_opt_text(r))) return false;  // span and display names
  if (version >= 4 && (!skip_opt_u64(r) || !skip_opt_u64(r))) return false;    // cache tokens
  if (version >= 5) {
    bool started, ended;
    if (!r.flag(started) || !r.flag(ended)) return false;
  }
  v.size = r.pos();
  return true;
}

bool RollupRowView::meets(const SpanQuery& q, const SearchFilter& f) const {
  if (!rollup_match::meets_query(*this, q) || !rollup_match::fields_match(*this, f)) return false;
  if (f.attrs.empty()) return true;

  // Both sides ascend by key: one merge walk finds every wanted entry. The
  // entries were checked by parse, so lengths are read without checks here.
  auto want = f.attrs.begin();
  const char* p = attr_bytes.data();
  auto next_text = [&p]() {
    const uint64_t n = sidecar::load_u64(p);
    std::string_view s(p + 8, static_cast<size_t>(n));
    p += 8 + n;
    return s;
  };
  for (uint64_t i = 0; i < attr_count && want != f.attrs.end(); ++i) {
    const std::string_view k = next_text();
    const std::string_view val = next_text();
    const std::string_view wanted_key(want->first);
    if (wanted_key < k) return false;  // the wanted key is absent
    if (wanted_key == k) {
      if (want->second != val) return false;
      ++want;
    }
  }
  return want == f.attrs.end();
}

}  // namespace zr
