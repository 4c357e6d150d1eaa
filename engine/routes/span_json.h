// Display JSON of folded spans shared by the read routes: the attribute
// object, the list of log lines, optional numbers and texts, and the span
// item that trace search, loop and task answers list. Everything appends
// into a caller buffer so a page of items is written in one string.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/fold.h"
#include "core/span_fields.h"

namespace zr {

// The attributes as a JSON object in key order: each member is the quoted,
// escaped key, ':' and the stored value text unchanged (values are compact
// JSON already). An empty map is {}.
void append_json_attrs(std::string& out, const AttrMap& attrs);
std::string json_attrs(const AttrMap& attrs);

// Each line escaped and quoted, joined with ','; no brackets.
void append_json_string_list(std::string& out, const std::vector<std::string>& lines);

// `null` or the decimal number, unquoted.
void append_opt_u64_number(std::string& out, const OptU64& value);
// ,"inputTokens",..,"cacheWriteTokens" members of a span's token counters,
// each `null` or a number.
void append_token_members(std::string& out, const SpanFields& f);
// `null` or the escaped text between double quotes (json_opt_str).
void append_opt_json_str(std::string& out, const OptStr& text);

// The span item of search results, members in their fixed order:
// {"traceId":"…","spanId":"…","externalTraceId":…,"externalSpanId":…,
//  "externalSessionId":…,"sessionId":…,"spanName":…,"displayName":…,
//  "status":…,"lifecycle":"…","durationNs":…,"inputTokens":…,
//  "outputTokens":…,"cacheReadTokens":…,"cacheWriteTokens":…,"agentName":…,
//  "toolName":…,"model":…,"inputText":…,"outputText":…,"logs":[…],"attrs":{…}}
// Ids are quoted decimals, optional numbers bare or null.
void append_trace_search_item_json(std::string& out, const FoldedSpan& span);
std::string trace_search_item_json(const FoldedSpan& span);

}  // namespace zr
