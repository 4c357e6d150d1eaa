// Trace search request parsing and sorting; see trace_search_request.h.
#include "api/handlers/trace_search_request.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "core/ids.h"
#include "util/saturating.h"

namespace zr {
namespace {

// Open ends of a time range. A bound equal to one of them means no bound, so the filter's from or
// to stays unset.
constexpr int64_t kMinTime = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxTime = std::numeric_limits<int64_t>::max();

// Attribute names a client may spell in camel case, and the key they mean.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kCamelAttrNames = {{
    {"projectId", "project_id"},
    {"callSite", "call_site"},
    {"taskFingerprint", "task_fingerprint"},
    {"loopId", "loop_id"},
    {"validationStatus", "validation_status"},
    {"reviewStatus", "review_status"},
    {"evalStatus", "eval_status"},
}};


// A time bound: the first present name decides, even when it is not an
// integer (then the open end).
int64_t time_bound(const Json& f, std::initializer_list<std::string_view> keys, int64_t open) {
  // The first key found decides, and later keys are not tried. If its value is not an integer, the
  // result is the open end, not the next spelling.
  const Json* v = f.get_first_non_null(keys);
  if (v == nullptr) return open;
  return v->as_i64().value_or(open);
}

// An id condition: an unsigned decimal is that id; any other string hashes
// by the id rule; any other number gives none.
OptU64 id_condition(const Json& f, std::initializer_list<std::string_view> keys) {
  // Only string or number members count; an object or bool under a key is skipped and the next key
  // tried. A value that is neither a u64 nor a string gives no condition.
  const Json* v = first_scalar_member(f, keys);
  if (v == nullptr) return std::nullopt;
  if (auto n = v->as_u64()) return n;
  if (const std::string* s = v->as_string()) return fnv1a64(*s);
  return std::nullopt;
}

void read_filter_object(const Json& f, TraceSearchParsed& p) {
  // An external_trace_id string wins over trace_id. A numeric trace_id becomes its text as
  // written, so 42 and "42" give the same condition, which the filter receives as
  // external_trace_id.
  if (const std::string* s = first_string_member(f, {"external_trace_id", "externalTraceId"})) {
    p.spec.trace_id = *s;
  } else if (const Json* v = first_scalar_member(f, {"trace_id", "traceId"})) {
    p.spec.trace_id = scalar_text_of(*v);
  }
  p.filter.external_trace_id = p.spec.trace_id;

  // The query always gets a start, open when absent. The filter gets it only when it is a real
  // bound; the end works the same way.
  p.query.start = time_bound(f, {"time_from", "timeFrom", "createdFrom"}, kMinTime);
  if (p.query.start != kMinTime) p.filter.from = p.query.start;
  p.query.end = time_bound(f, {"time_to", "timeTo", "createdTo"}, kMaxTime);
  if (p.query.end != kMaxTime) p.filter.to = p.query.end;

  p.spec.session_id = id_condition(f, {"session_id", "sessionId"});
  p.spec.span_id = id_condition(f, {"span_id", "spanId"});
  if (const std::string* s = first_string_member(f, {"external_span_id", "externalSpanId"})) {
    p.spec.external_span_id = *s;
  }
  if (const std::string* s = first_string_member(f, {"external_session_id", "externalSessionId"})) {
    p.spec.external_session_id = *s;
  }
  if (const Json* v = first_scalar_member(f, {"status"})) {
    if (auto n = v->as_u64()) {
      // Only the low byte is kept: a status of 258 becomes 2. A status that is not a u64 sets
      // neither spec nor filter.
      p.spec.status = static_cast<uint8_t>(*n & 0xFF);
      p.filter.status = p.spec.status;
    }
  }
  if (const std::string* s = first_string_member(f, {"agent_name", "agentName"})) p.spec.agent_name = *s;
  if (const std::string* s = first_string_member(f, {"tool_name", "toolName"})) p.spec.tool_name = *s;
  if (const std::string* s = first_string_member(f, {"model"})) p.spec.model = *s;
  // The filter mirrors the spec's values whether they were set or not.
  p.filter.agent_name = p.spec.agent_name;
  p.filter.tool_name = p.spec.tool_name;
  p.filter.model = p.spec.model;

  // Attribute conditions: camel-case spellings first, so that the snake-case
  // name and then the "attrs" object override them.
  AttrMap& attrs = p.spec.attrs;
  // insert_or_assign lets later writers win: {"loopId":1,"loop_id":2} stores loop_id as 2, and an
  // "attrs" member named loop_id would replace that. Values are stored as compact JSON text, so a
  // string value keeps its quotes.
  for (const auto& [name, key] : kCamelAttrNames) {
    if (const Json* v = f.get_non_null(name)) attrs.insert_or_assign(std::string(key), v->to_compact_json());
  }
  for (std::string_view name : kSnakeAttrConditionNames) {
    if (const Json* v = f.get_non_null(name)) attrs.insert_or_assign(std::string(name), v->to_compact_json());
  }
  // Only an object "attrs" contributes; each of its members, of any type, is stored under its own
  // name.
  if (const Json* obj = f.get_non_null("attrs")) {
    if (const JsonObject* members = obj->as_object()) {
      for (const auto& [name, value] : *members) attrs.insert_or_assign(name, value.to_compact_json());
    }
  }
  // The filter receives the full map; text_read later drops non-indexable keys only from its own
  // copy.
  p.filter.attrs = attrs;
}

// A missing limit, or one that is not a u64, gives 50; 0 becomes 1 and 10000 becomes 500.
uint64_t page_limit(const Json& body) {
  const Json* v = first_scalar_member(body, {"limit"});
  if (v == nullptr) return kTraceSearchDefaultLimit;
  auto n = v->as_u64();
  if (!n) return kTraceSearchDefaultLimit;
  return std::clamp<uint64_t>(*n, 1, kTraceSearchMaxLimit);
}

// "Total_Tokens" becomes "totaltokens" and "duration-ns" becomes "durationns"; non-ASCII bytes
// pass through unchanged.
std::string normalize_sort_word(std::string_view sort) {
  std::string out;
  out.reserve(sort.size());
  for (char c : sort) {
    if (c == '-' || c == '_') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

}  // namespace

// A non-string value under an earlier key does not stop the search; the next key is tried.
const std::string* first_string_member(const Json& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const Json* v = object.get(key);
    if (v != nullptr && v->is_string()) return v->as_string();
  }
  return nullptr;
}

const Json* first_scalar_member(const Json& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const Json* v = object.get(key);
    if (v != nullptr && (v->is_string() || v->is_number())) return v;
  }
  return nullptr;
}

// A number keeps its text as written, so 1.50 stays "1.50"; any other type gives nullopt.
std::optional<std::string> scalar_text_of(const Json& value) {
  if (const std::string* s = value.as_string()) return *s;
  if (auto text = value.number_text()) return std::string(*text);
  return std::nullopt;
}

TraceSearchParsed parse_trace_search_value(const Json& body, OptU64 tenant) {
  TraceSearchParsed p;
  p.query.tenant_id = tenant;
  p.filter.tenant_id = tenant;
  // A non-object body keeps the tenant and all defaults and is not an error.
  if (!body.is_object()) return p;

  const Json* filter = body.get_non_null("filter");
  // A non-null "filter" that is not an object is still chosen. Then no conditions are read at all,
  // and the body's own members are not used instead.
  const Json& f = filter != nullptr ? *filter : body;
  if (f.is_object()) read_filter_object(f, p);

  const std::string* text = first_string_member(body, {"text", "q"});
  // The body's text or q is tried first, then the filter object's.
  if (text == nullptr && f.is_object()) text = first_string_member(f, {"text", "q"});
  if (text != nullptr) p.spec.text = *text;

  // A cursor that is not a u64 gives 0. There is no upper bound on the cursor.
  if (const Json* v = first_scalar_member(body, {"cursor", "offset"})) p.cursor = v->as_u64().value_or(0);
  p.limit = page_limit(body);
  if (const std::string* s = first_string_member(body, {"sort_by", "sortBy", "sort"})) p.sort = *s;
  return p;
}

Result<TraceSearchParsed> parse_trace_search_body(std::string_view body, OptU64 tenant) {
  Result<Json> json = Json::parse(body);
  if (!json.is_ok()) return Result<TraceSearchParsed>::error(json.message());
  return parse_trace_search_value(*json, tenant);
}

uint64_t trace_search_text_hits(uint64_t cursor, uint64_t limit) {
  // Saturating add stops a huge cursor from wrapping: a cursor of UINT64_MAX with limit 50 gives
  // 500. Cursor 0 with limit 0 gives 1.
  uint64_t k = std::min<uint64_t>(saturating_add(cursor, limit), kTraceSearchMaxLimit);
  return k == 0 ? 1 : k;
}

std::vector<uint32_t> trace_search_order(const std::vector<FoldedSpan>& spans, std::string_view sort) {
  // Sorting positions instead of the spans themselves: a folded span is
  // large, and the order of a few hundred thousand of them is needed only to
  // render one page.
  std::vector<uint32_t> order(spans.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  const std::string word = normalize_sort_word(sort);
  // Each span's sort value is computed once, and positions are sorted largest first. Equal values
  // fall back to ascending trace_id, and stable_sort keeps read order among spans that tie on
  // both.
  auto by_larger = [&](auto value_of) {
    std::vector<decltype(value_of(spans[0]))> values;
    values.reserve(spans.size());
    for (const FoldedSpan& s : spans) values.push_back(value_of(s));
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      if (values[a] != values[b]) return values[a] > values[b];
      return spans[a].trace_id < spans[b].trace_id;
    });
  };
  if (spans.empty()) return order;
  if (word == "tokens" || word == "totaltokens") {
    by_larger([](const FoldedSpan& s) {
      // Absent counts count as 0. Saturation keeps huge counts ranked at the top instead of
      // wrapping to a small total.
      return saturating_add(s.fields.input_tokens.value_or(0), s.fields.output_tokens.value_or(0));
    });
  } else if (word == "status") {
    by_larger([](const FoldedSpan& s) { return s.fields.status.value_or(0); });
  } else if (word == "duration" || word == "durationns") {
    // (has a duration, duration): spans without one sort after all others.
    by_larger([](const FoldedSpan& s) {
      // Pairs compare presence first, so (true, 5) > (true, 3) > (false, 0).
      return std::make_pair(s.fields.duration_ns.has_value(), s.fields.duration_ns.value_or(0));
    });
  } else {
    // Any other word, including the default "trace", orders by key(). The is_sorted check skips
    // the sort when the read already arrived in that order.
    auto by_key = [&](uint32_t a, uint32_t b) { return spans[a].key() < spans[b].key(); };
    if (!std::is_sorted(order.begin(), order.end(), by_key)) std::stable_sort(order.begin(), order.end(), by_key);
  }
  return order;
}

void sort_trace_search_spans(std::vector<FoldedSpan>& spans, std::string_view sort) {
  std::vector<uint32_t> order = trace_search_order(spans, sort);
  bool identity = true;
  // When the order is the identity, the vector is left untouched and no span is moved.
  for (uint32_t i = 0; i < order.size() && identity; ++i) identity = order[i] == i;
  if (identity) return;
  std::vector<FoldedSpan> sorted;
  sorted.reserve(spans.size());
  // Each span is moved once into the new vector; the old vector holds only moved-from spans until
  // it is replaced.
  for (uint32_t i : order) sorted.push_back(std::move(spans[i]));
  spans = std::move(sorted);
}

}  // namespace zr
