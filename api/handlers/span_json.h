// Display JSON of folded spans shared by the read routes: the attribute
// object, the list of log lines, the token counters and the span item that
// trace search, loop and task answers list. Everything is written through a
// JsonWriter into a caller buffer so a page of items is one string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/fold.h"
#include "core/span_fields.h"
#include "json/json_writer.h"

namespace zr {

// The attributes as a JSON object in key order: each member is the quoted,
// escaped key, ':' and the stored value text unchanged (values are compact
// JSON already). An empty map is {}.
void write_json_attrs(JsonWriter& w, const AttrMap& attrs);
void write_json_attrs(JsonWriter& w, std::string_view name, const AttrMap& attrs);
void append_json_attrs(std::string& out, const AttrMap& attrs);
std::string json_attrs(const AttrMap& attrs);

// The lines as an array of escaped texts.
void write_json_string_list(JsonWriter& w, std::string_view name, const std::vector<std::string>& lines);

// "inputTokens", "outputTokens", "cacheReadTokens", "cacheWriteTokens": a
// span's token counters, each `null` or a number.
void write_token_members(JsonWriter& w, const SpanFields& f);

// The span item of search results, members in their fixed order:
// {"traceId":"…","spanId":"…","externalTraceId":…,"externalSpanId":…,
//  "externalSessionId":…,"sessionId":…,"spanName":…,"displayName":…,
//  "status":…,"lifecycle":"…","durationNs":…,"inputTokens":…,
//  "outputTokens":…,"cacheReadTokens":…,"cacheWriteTokens":…,"agentName":…,
//  "toolName":…,"model":…,"inputText":…,"outputText":…,"logs":[…],"attrs":{…}}
// Ids are quoted decimals, optional numbers bare or null.
void write_trace_search_item_json(JsonWriter& w, const FoldedSpan& span);
std::string trace_search_item_json(const FoldedSpan& span);

}  // namespace zr
