// The span conditions of trace searches and of the read-model routes built
// on them: a parsed trace search's conditions (`TraceSearchSpec`) and the
// check every indexed or rolled-up read is followed by, plus the attribute
// comparison that treats a JSON string and the bare text it holds alike.
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/fold.h"
#include "core/span_fields.h"
#include "sidecars/trace_rollup_view.h"

namespace zr {

// Conditions a folded span must meet. An absent member does not constrain;
// a set member fails a span whose field is absent.
struct TraceSearchSpec {
  OptU64 session_id;
  OptU64 span_id;
  OptStr trace_id;  // compared with the span's external trace id
  OptStr external_span_id;
  OptStr external_session_id;
  OptStr agent_name;
  OptStr tool_name;
  OptStr model;
  OptStr text;    // case-sensitive substring of input, output or a log line
  AttrMap attrs;  // values are compact JSON texts, compared byte for byte
  std::optional<uint8_t> status;

  bool operator==(const TraceSearchSpec&) const = default;
};

bool trace_search_matches(const FoldedSpan& span, const TraceSearchSpec& spec);
// What trace_search_matches answers for the span of a rollup row (which
// carries no texts, so a text condition never matches). Requires
// `row.attrs_ascending`.
bool trace_search_matches(const RollupRowView& row, const TraceSearchSpec& spec);

// Whether `text` occurs in the span's input text, output text or one of its
// log lines (byte-wise, case-sensitive).
bool span_contains_text(const FoldedSpan& span, std::string_view text);

// Every (k, v) of `attrs` has a span attribute k whose value satisfies
// attr_json_matches(value, v).
bool span_attrs_match(const FoldedSpan& span, const AttrMap& attrs);

// Byte-equal texts, or byte-equal scalar labels.
bool attr_json_matches(std::string_view a, std::string_view b);

// The text trimmed of white space; a quoted text (at least two characters,
// a double quote at both ends) gives its unescaped content, where \" \\ \n
// \r \t become the quote, backslash, line feed, carriage return and tab and
// a backslash before any other character is dropped. So "5", 5 and the JSON
// string holding 5 share one label.
std::string json_scalar_label(std::string_view text);

// True exactly for the sixteen attribute keys the read models index.
bool is_read_model_attr_key(std::string_view key);

// A read scoped to `tenant` keeps only spans whose folded tenant is it; no
// tenant keeps every span.
bool span_in_tenant(const FoldedSpan& span, const OptU64& tenant);
bool span_in_tenant(const RollupRowView& row, const OptU64& tenant);

}  // namespace zr
