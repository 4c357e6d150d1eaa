// Borrowed parsing of rollup rows and their query and filter checks; the
// field order is that of TraceAggregateRollupRow::encode.
#include "sidecars/trace_rollup_view.h"

#include <cstring>

#include "sidecars/filter_attrs_bytes.h"
#include "sidecars/trace_rollup_match.h"
#include "sidecars/trace_rollup_row.h"
#include "sidecars/trace_rollup_format.h"

namespace zr {

namespace {

bool skip_opt_u64(Cur& r) {
  std::optional<uint64_t> ignored;
  return r.opt_u64(ignored);
}

// Whether some byte is 0x80 or above.
bool has_high_bit(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  uint64_t high = 0;
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    high |= word;
  }
  for (; n > 0; --n, ++p) high |= static_cast<unsigned char>(*p);
  return (high & 0x8080808080808080ull) != 0;
}

// utf8_valid, with plain ASCII (nearly every text here) settled inline.
bool utf8_fast_valid(std::string_view s) { return !has_high_bit(s) || utf8_valid(s); }

// The next length-prefixed text of entries that parse has already checked.
std::string_view next_checked_text(const char*& p) {
  const uint64_t n = load_u64(p);
  std::string_view s(p + 8, static_cast<size_t>(n));
  p += 8 + n;
  return s;
}

}  // namespace

bool RollupRowView::parse(std::string_view bytes, uint32_t version, RollupRowView& v) {
  if (version < 2 || version > 5) return false;
  Cur r = sidecar::strict_cursor(bytes);
  auto text = [&r](OptView& out) { return r.opt_bytes(out); };
  if (!r.u64(v.trace_id) || !r.u64(v.span_id) || !skip_opt_u64(r) /* parent */ || !r.opt_u64(v.session_id) ||
      !r.opt_u64(v.tenant_id) || !text(v.external_trace_id) || !text(v.external_span_id) ||
      !text(v.external_parent_span_id) || !text(v.external_session_id) || !r.opt_u8(v.status) ||
      !r.opt_u64(v.duration_ns) || !r.opt_u64(v.input_tokens) || !r.opt_u64(v.output_tokens) ||
      !text(v.agent_name) || !text(v.tool_name) || !text(v.model) || !r.i64(v.first_ts) || !r.i64(v.last_ts)) {
    return false;
  }
  uint64_t event_count, n;
  if (!r.u64(event_count) || !r.u64(n)) return false;
  if (n > r.remaining() / 16) return false;  // each entry takes at least 16 bytes
  // The entries are walked here rather than through the reader: this loop
  // runs for every attribute of every row a scan passes.
  const size_t attrs_at = r.pos();
  size_t at = attrs_at;
  auto next_text = [&bytes, &at](std::string_view& out) {
    if (bytes.size() - at < 8) return false;
    const uint64_t len = load_u64(bytes.data() + at);
    at += 8;
    if (len > bytes.size() - at) return false;
    out = bytes.substr(at, static_cast<size_t>(len));
    at += static_cast<size_t>(len);
    return true;
  };
  v.attr_count = n;
  v.attrs_ascending = true;
  std::string_view prev_key;
  for (uint64_t i = 0; i < n; ++i) {
    std::string_view k, val;
    if (!next_text(k) || !next_text(val)) return false;
    if (i > 0 && !(prev_key < k)) v.attrs_ascending = false;
    prev_key = k;
  }
  v.attr_bytes = bytes.substr(attrs_at, at - attrs_at);
  Cur tail = sidecar::strict_cursor(bytes.substr(at));
  auto tail_text = [&tail](OptView& out) { return tail.opt_bytes(out); };
  v.span_name.reset();
  v.display_name.reset();
  if (version >= 3 && (!tail_text(v.span_name) || !tail_text(v.display_name))) return false;
  v.cache_read_tokens.reset();
  v.cache_write_tokens.reset();
  if (version >= 4 && (!tail.opt_u64(v.cache_read_tokens) || !tail.opt_u64(v.cache_write_tokens))) return false;
  if (version >= 5) {
    bool started, ended;
    if (!tail.flag(started) || !tail.flag(ended)) return false;
  }
  v.size = at + tail.pos();
  return true;
}

bool RollupRowView::meets(const SpanQuery& q, const SearchFilter& f) const {
  if (!rollup_match::meets_query(*this, q) || !rollup_match::fields_match(*this, f)) return false;
  if (f.attrs.empty()) return true;

  // Both sides ascend by key: one merge walk finds every wanted entry.
  auto want = f.attrs.begin();
  const char* p = attr_bytes.data();
  for (uint64_t i = 0; i < attr_count && want != f.attrs.end(); ++i) {
    const std::string_view k = next_checked_text(p);
    const std::string_view val = next_checked_text(p);
    const std::string_view wanted_key(want->first);
    if (wanted_key < k) return false;  // the wanted key is absent
    if (wanted_key == k) {
      if (want->second != val) return false;
      ++want;
    }
  }
  return want == f.attrs.end();
}

bool RollupRowView::texts_valid() const {
  auto ok = [](const OptView& t) { return !t || utf8_fast_valid(*t); };
  if (!ok(external_trace_id) || !ok(external_span_id) || !ok(external_parent_span_id) ||
      !ok(external_session_id) || !ok(agent_name) || !ok(tool_name) || !ok(model) || !ok(span_name) ||
      !ok(display_name)) {
    return false;
  }
  // Length prefixes of short texts are ASCII bytes too, so attributes that
  // are all ASCII (nearly always) pass with one check over their block.
  if (!has_high_bit(attr_bytes)) return true;
  const char* p = attr_bytes.data();
  for (uint64_t i = 0; i < 2 * attr_count; ++i) {
    if (!utf8_fast_valid(next_checked_text(p))) return false;
  }
  return true;
}

RollupRowView::OptView RollupRowView::attr(std::string_view key) const {
  const char* p = attr_bytes.data();
  for (uint64_t i = 0; i < attr_count; ++i) {
    const std::string_view k = next_checked_text(p);
    const std::string_view val = next_checked_text(p);
    if (k == key) return val;
    if (key < k) break;  // keys ascend: it is absent
  }
  return std::nullopt;
}

void visit_rollup_row(const TraceAggregateRollupRow& row, std::string& scratch, const RollupRowVisitor& visit) {
  scratch.clear();
  row.encode(scratch);
  RollupRowView view;
  // A row encodes its attributes from an ordered map, so they ascend, and
  // it always parses back.
  if (RollupRowView::parse(scratch, rollup_format::kRowVersion, view)) visit(view);
}

}  // namespace zr
