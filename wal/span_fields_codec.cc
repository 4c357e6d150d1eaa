// The span-fields blob: version 4 is written; versions 2, 3, 4 and the
// legacy form without magic are read. Members follow the SpanFields
// declaration order; a member a version does not hold stays absent (or
// empty for attrs). Decoding fails only on truncation or an unknown version.
#include <algorithm>
#include <cstring>

#include "util/bytes.h"
#include "wal/record_codec.h"

namespace zr {
namespace {

// The count goes first so read_logs knows how many texts follow; an empty vector writes only a
// zero count.
void put_logs(std::string& out, const std::vector<std::string>& logs) {
  put_u64(out, logs.size());
  for (const auto& line : logs) put_text(out, line);
}

// std::map<std::string, ...> orders keys by unsigned byte comparison, which is
// the order the format wants.
void put_attrs(std::string& out, const AttrMap& attrs) {
  // The count goes first, then key and value texts alternate; read_attrs and skip_texts(c, 2) read
  // them back in pairs.
  put_u64(out, attrs.size());
  for (const auto& [k, v] : attrs) {
    put_text(out, k);
    put_text(out, v);
  }
}

bool read_logs(Cur& c, std::vector<std::string>& logs) {
  uint64_t n;
  if (!c.u64(n)) return false;
  // Each text needs at least its 8-byte length: never reserve beyond that.
  logs.clear();
  // For example, a corrupt count of 2^40 with 80 bytes left reserves only 10 slots; the loop then
  // fails on truncation instead of allocating first.
  logs.reserve(static_cast<size_t>(std::min<uint64_t>(n, c.remaining() / 8)));
  for (uint64_t i = 0; i < n; ++i) {
    // The new element is read in place; on failure a partial entry stays, but every caller here
    // then fails the whole decode.
    if (!c.string(logs.emplace_back())) return false;
  }
  return true;
}

bool read_attrs(Cur& c, AttrMap& attrs) {
  uint64_t n;
  if (!c.u64(n)) return false;
  // Clearing first means decoding into a reused map never merges with older entries.
  attrs.clear();
  std::string k, v;
  for (uint64_t i = 0; i < n; ++i) {
    if (!c.string(k) || !c.string(v)) return false;
    attrs.insert_or_assign(std::move(k), std::move(v));  // a repeated key keeps the last value
  }
  return true;
}

// Skips an optional text (tag byte, then a text when the tag is 1).
bool skip_opt_str(Cur& c) {
  uint8_t tag;
  if (!c.u8(tag)) return false;
  std::string_view ignored;
  return tag != 1 || c.bytes(ignored);
}

// Members of blob versions 2, 3 and 4, in table order; without `texts` the
// input and output texts are skipped unread.
bool read_versioned(Cur& c, uint64_t version, SpanFields& f, bool texts = true) {
  // Version 3 adds span_name and display_name, and version 4 adds the cache counters. For example,
  // a version 3 blob reads the names but leaves both cache counters absent.
  const bool v3 = version >= 3;
  const bool v4 = version >= 4;
  // The read order must match encode_span_fields_into member for member; a single reordering
  // shifts every later read onto the wrong bytes.
  if (!c.opt_u8(f.status) || !c.opt_u64(f.duration_ns) || !c.opt_u64(f.parent_span_id) ||
      !c.opt_u64(f.input_tokens) || !c.opt_u64(f.output_tokens))
    return false;
  // The cache counters sit between output_tokens and session_id, which is where the encoder's u64
  // list places them.
  if (v4 && (!c.opt_u64(f.cache_read_tokens) || !c.opt_u64(f.cache_write_tokens))) return false;
  if (!c.opt_u64(f.session_id) || !c.opt_u64(f.tenant_id)) return false;
  if (!c.opt_str(f.external_trace_id) || !c.opt_str(f.external_span_id) ||
      !c.opt_str(f.external_parent_span_id) || !c.opt_str(f.external_session_id))
    return false;
  if (v3 && (!c.opt_str(f.span_name) || !c.opt_str(f.display_name))) return false;
  if (!c.opt_str(f.agent_name) || !c.opt_str(f.tool_name) || !c.opt_str(f.model)) return false;
  // The skip path never touches input_text or output_text, so they keep the absent value of a
  // fresh SpanFields.
  if (texts ? (!c.opt_str(f.input_text) || !c.opt_str(f.output_text)) : (!skip_opt_str(c) || !skip_opt_str(c))) {
    return false;
  }
  if (!c.opt_u32_wide(f.aux_code) || !c.opt_str(f.aux_text)) return false;
  // Logs and then attrs close the blob; decode_span_fields ignores anything after them.
  return read_logs(c, f.logs) && read_attrs(c, f.attrs);
}

// Reads a count, then skips count × per_entry texts. Logs use 1 per entry and attrs use 2 (key and
// value), so an attrs count of 3 skips 6 texts.
bool skip_texts(Cur& c, uint64_t per_entry) {
  uint64_t n;
  if (!c.u64(n)) return false;
  std::string_view ignored;
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t j = 0; j < per_entry; ++j) {
      if (!c.bytes(ignored)) return false;
    }
  }
  return true;
}

// These overloads let read_versioned_summary fill either an owning OptStr or a borrowed
// string_view, depending on the type of Fields.
bool read_opt_text(Cur& c, OptStr& out) { return c.opt_str(out); }

// The borrowed form keeps the raw bytes; readers decode them as Cur::string does.
bool read_opt_text(Cur& c, std::optional<std::string_view>& out) { return c.opt_bytes(out); }

// The summary members of a version 2-4 blob: counters, status, duration,
// tenant, external trace id and model; every other text is skipped unread.
// `Fields` is SpanFields or the borrowed RecordSummaryView.
template <typename Fields>
bool read_versioned_summary(Cur& c, uint64_t version, Fields& f) {
  const bool v3 = version >= 3;
  const bool v4 = version >= 4;
  // This must walk exactly the same sequence as read_versioned; only which members are kept
  // differs.
  if (!c.opt_u8(f.status) || !c.opt_u64(f.duration_ns) || !c.opt_u64(f.parent_span_id) ||
      !c.opt_u64(f.input_tokens) || !c.opt_u64(f.output_tokens))
    return false;
  if (v4 && (!c.opt_u64(f.cache_read_tokens) || !c.opt_u64(f.cache_write_tokens))) return false;
  if (!c.opt_u64(f.session_id) || !c.opt_u64(f.tenant_id)) return false;
  // The trace id is kept, then the external span, parent span and session ids are skipped.
  if (!read_opt_text(c, f.external_trace_id) || !skip_opt_str(c) || !skip_opt_str(c) || !skip_opt_str(c)) {
    return false;
  }
  if (v3 && (!skip_opt_str(c) || !skip_opt_str(c))) return false;
  // Agent and tool names are skipped, the model is kept, then the input and output texts are
  // skipped.
  if (!skip_opt_str(c) || !skip_opt_str(c) || !read_opt_text(c, f.model) || !skip_opt_str(c) || !skip_opt_str(c))
    return false;
  if (!c.opt_u32_wide(f.aux_code) || !skip_opt_str(c)) return false;
  return skip_texts(c, 1) && skip_texts(c, 2);
}

}  // namespace

// Input shorter than 8 bytes, or without the magic prefix, is taken as the legacy form.
std::optional<SpanFields> decode_span_fields_summary(std::string_view bytes) {
  if (bytes.size() < 8 || std::memcmp(bytes.data(), kSpanFieldsMagic, 8) != 0) {
    Cur c(bytes);
    auto full = decode_span_fields_legacy_from(c);
    if (!full) return std::nullopt;
    // Only summary members are copied. The legacy form has no cache counters or external trace id,
    // so those stay absent.
    SpanFields f;
    f.status = full->status;
    f.duration_ns = full->duration_ns;
    f.parent_span_id = full->parent_span_id;
    f.input_tokens = full->input_tokens;
    f.output_tokens = full->output_tokens;
    f.session_id = full->session_id;
    f.tenant_id = full->tenant_id;
    f.model = std::move(full->model);
    f.aux_code = full->aux_code;
    return f;
  }
  // The magic takes 8 bytes and the version another 8. A magic-prefixed blob of 8 to 15 bytes
  // fails rather than falling back to the legacy form.
  if (bytes.size() < 16) return std::nullopt;
  Cur c(bytes.substr(16));
  uint64_t version = load_u64(bytes.data() + 8);
  // For example, version 1 or 5 returns nullopt here even when the body would parse.
  if (version < 2 || version > 4) return std::nullopt;
  SpanFields f;
  if (!read_versioned_summary(c, version, f)) return std::nullopt;
  return f;
}

// Tag 1 is followed by the text and tag 0 stands alone; opt_str and skip_opt_str read this shape.
void put_opt_str(std::string& out, const std::optional<std::string>& value) {
  put_u8(out, value ? 1 : 0);
  if (value) put_text(out, *value);
}

// Appends to `out` without clearing it. It always writes the current version with every version 4
// member, in the order read_versioned reads them.
void encode_span_fields_into(const SpanFields& f, std::string& out) {
  out.append(kSpanFieldsMagic, sizeof kSpanFieldsMagic);
  put_u64(out, kSpanFieldsVersion);
  put_opt_u8(out, f.status);
  for (const OptU64* v : {&f.duration_ns, &f.parent_span_id, &f.input_tokens, &f.output_tokens,
                          &f.cache_read_tokens, &f.cache_write_tokens, &f.session_id, &f.tenant_id})
    put_opt_u64(out, *v);
  for (const OptStr* v : {&f.external_trace_id, &f.external_span_id, &f.external_parent_span_id,
                          &f.external_session_id, &f.span_name, &f.display_name, &f.agent_name, &f.tool_name,
                          &f.model, &f.input_text, &f.output_text})
    put_opt_str(out, *v);
  put_opt_u32_wide(out, f.aux_code);
  put_opt_str(out, f.aux_text);
  put_logs(out, f.logs);
  put_attrs(out, f.attrs);
}

std::string encode_span_fields(const SpanFields& fields) {
  std::string out;
  encode_span_fields_into(fields, out);
  return out;
}

// The legacy form starts directly at status, with no magic or version. It has no cache counters,
// external ids, span or display names, and no attrs, so attrs stays empty.
std::optional<SpanFields> decode_span_fields_legacy_from(Cur& c) {
  SpanFields f;
  if (!c.opt_u8(f.status) || !c.opt_u64(f.duration_ns) || !c.opt_u64(f.parent_span_id) ||
      !c.opt_u64(f.input_tokens) || !c.opt_u64(f.output_tokens) || !c.opt_u64(f.session_id) ||
      !c.opt_u64(f.tenant_id))
    return std::nullopt;
  if (!c.opt_str(f.agent_name) || !c.opt_str(f.tool_name) || !c.opt_str(f.model) || !c.opt_str(f.input_text) ||
      !c.opt_str(f.output_text))
    return std::nullopt;
  if (!c.opt_u32_wide(f.aux_code) || !c.opt_str(f.aux_text) || !read_logs(c, f.logs)) return std::nullopt;
  return f;
}

std::optional<SpanFields> decode_span_fields(std::string_view bytes) {
  if (bytes.size() < 8 || std::memcmp(bytes.data(), kSpanFieldsMagic, 8) != 0) {
    Cur c(bytes);
    return decode_span_fields_legacy_from(c);
  }
  if (bytes.size() < 16) return std::nullopt;
  Cur c(bytes.substr(16));
  uint64_t version = load_u64(bytes.data() + 8);
  if (version < 2 || version > 4) return std::nullopt;
  SpanFields f;
  if (!read_versioned(c, version, f)) return std::nullopt;
  return f;  // bytes after attrs are ignored
}

// Legacy input still reads both texts and then drops them; versioned input skips them without
// copying. Either way they end up absent.
std::optional<SpanFields> decode_span_fields_without_texts(std::string_view bytes) {
  if (bytes.size() < 8 || std::memcmp(bytes.data(), kSpanFieldsMagic, 8) != 0) {
    Cur c(bytes);
    auto f = decode_span_fields_legacy_from(c);
    if (f) {
      f->input_text.reset();
      f->output_text.reset();
    }
    return f;
  }
  if (bytes.size() < 16) return std::nullopt;
  Cur c(bytes.substr(16));
  uint64_t version = load_u64(bytes.data() + 8);
  if (version < 2 || version > 4) return std::nullopt;
  SpanFields f;
  if (!read_versioned(c, version, f, /*texts=*/false)) return std::nullopt;
  return f;
}

// Returns false on failure. On the legacy path out.model is a view into `legacy`, so `legacy` must
// outlive `out`.
bool decode_span_fields_summary_view(std::string_view bytes, RecordSummaryView& out, SpanFields& legacy) {
  if (bytes.size() < 8 || std::memcmp(bytes.data(), kSpanFieldsMagic, 8) != 0) {
    Cur c(bytes);
    std::optional<SpanFields> full = decode_span_fields_legacy_from(c);
    if (!full) return false;
    legacy = std::move(*full);
    out.status = legacy.status;
    out.duration_ns = legacy.duration_ns;
    out.parent_span_id = legacy.parent_span_id;
    out.input_tokens = legacy.input_tokens;
    out.output_tokens = legacy.output_tokens;
    // `out` may hold values from an earlier call, so members the legacy form lacks are reset
    // explicitly.
    out.cache_read_tokens.reset();
    out.cache_write_tokens.reset();
    out.session_id = legacy.session_id;
    out.tenant_id = legacy.tenant_id;
    out.external_trace_id.reset();
    // Resetting first keeps a stale view from surviving when the legacy blob has no model.
    out.model.reset();
    if (legacy.model) out.model = std::string_view(*legacy.model);
    out.aux_code = legacy.aux_code;
    return true;
  }
  if (bytes.size() < 16) return false;
  Cur c(bytes.substr(16));
  const uint64_t version = load_u64(bytes.data() + 8);
  if (version < 2 || version > 4) return false;
  // Members a version does not hold stay absent, as in a fresh SpanFields.
  out.cache_read_tokens.reset();
  out.cache_write_tokens.reset();
  return read_versioned_summary(c, version, out);
}

}  // namespace zr
