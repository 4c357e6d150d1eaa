// Attribute conditions of the loop and task routes, read from a raw query
// string: read-model attribute keys (after name normalisation) mapped to the
// expected value as JSON text. A span meets them with span_attrs_match; a
// trace meets them when every condition is met by at least one of its spans.
#pragma once

#include <span>
#include <string_view>

#include "core/fold.h"
#include "core/span_fields.h"

namespace zr {

// Pieces split at '&' and each at its first '=' (no '=' gives an empty
// value); keys url-decoded and normalised, values url-decoded. "attrs": a
// JSON object whose read-model members become conditions (compact JSON);
// a read-model attribute key: the value as a JSON string; other keys are
// ignored. A later piece replaces an earlier condition with the same key.
AttrMap attrs_from_query(std::string_view query);

// `text` as a JSON string: escaped and between double quotes.
std::string json_string_condition(std::string_view text);

// For every condition some span of the trace has that attribute with a
// matching value (attr_json_matches); true for no conditions.
bool trace_attrs_match(std::span<const FoldedSpan> spans, const AttrMap& conditions);

}  // namespace zr
