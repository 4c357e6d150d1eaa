// OTLP/JSON trace exports (POST /v1/traces): the reader that turns a body of
// resourceSpans -> scopeSpans -> spans into WireRecords, two per span (a start
// event carrying everything known about the span, an end event carrying its
// status and duration), and the attribute helpers it is built from. Only a
// fixed subset of OTLP is read; the rest of the document is ignored.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "core/wal_record.h"
#include "json/json.h"
#include "ingest/wire_batch.h"

namespace zr {

// The answer of the OTLP ingest route after a successful ingest.
inline constexpr std::string_view kOtlpAcceptedBody = R"({"partialSuccess":{}})";

// Reads an OTLP/JSON export body. All or nothing: a reader error, a missing
// "resourceSpans", or a span without string trace/span ids fails the whole
// body. Malformed resources, scopes, attributes and values are skipped.
Result<std::vector<WireRecord>> parse_otlp_traces(std::string_view body);

// The body turned into the events to ingest: parsed, stamped with the
// request's tenant (also when it has none) and converted, in order. Fails
// with the parser's message and then nothing may be ingested.
Result<std::vector<WalRecord>> otlp_wal_records_for_tenant(std::string_view body, std::optional<uint64_t> tenant);

// The low 64 bits of a hexadecimal id: trimmed, its last 16 bytes read as
// hex (one leading '+' allowed); any other byte, or nothing left, gives 0.
uint64_t hex_low_u64(std::string_view text);

// Attribute lookups over an OTLP attribute list ({"key":..,"value":{..}}).
// For each key in order, the first element whose first "key" equals it
// alone decides; if its value yields nothing, the next key is tried.
// first_str: "stringValue" as a string. first_u64: "intValue", else
// "doubleValue", as a number or string of unsigned decimal text.
// The returned view points into `attributes`.
std::optional<std::string_view> first_str(const JsonArray& attributes, std::initializer_list<std::string_view> keys);
// The string first_str reads, with the key that gave it, for texts that must
// decode exactly (Json::lossy).
struct AttrText {
  std::string_view key;
  const Json* value;  // a String, inside `attributes`
};
std::optional<AttrText> first_str_attr(const JsonArray& attributes, std::initializer_list<std::string_view> keys);
std::optional<uint64_t> first_u64(const JsonArray& attributes, std::initializer_list<std::string_view> keys);
// As first_u64, then a "stringValue" mapped by the id rule. A string the
// reader could not decode exactly (Json::lossy) fails with
// otlp_bad_id_message(key) instead of hashing the replaced text.
Result<std::optional<uint64_t>> first_session_id(const JsonArray& attributes,
                                                 std::initializer_list<std::string_view> keys);

// "span 的 {member} 不是合法 UTF-8": an id (trace, span, parent or session)
// holding bytes that are not UTF-8 or a lone surrogate.
std::string otlp_bad_id_message(std::string_view member);

// Turns a JSON chat-message list (or one message) into plain text: the
// "content" strings, the "text" of content parts, or the text "parts" of a
// message without "content", joined with "\n".
// Text that is not such JSON, or yields nothing, is returned unchanged.
std::string flatten_messages(std::string_view text);

}  // namespace zr
