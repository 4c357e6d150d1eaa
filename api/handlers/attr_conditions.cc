// Attribute conditions from a query string; see attr_conditions.h.
#include "api/handlers/attr_conditions.h"

#include "console/sessions_page.h"
#include "api/request_helpers.h"
#include "json/json_write.h"
#include "api/handlers/trace_search_match.h"

namespace zr {

// Wraps the escaped text in quotes, so a value "a" becomes the condition "\"a\"", the same JSON
// form that the "attrs" object members take.
std::string json_string_condition(std::string_view text) {
  std::string out = "\"";
  append_json_escaped(out, text);
  out.push_back('"');
  return out;
}

AttrMap attrs_from_query(std::string_view query) {
  AttrMap conditions;
  // Each pass handles the text before the next '&'. For "a=1&b", the pieces are "a=1" and "b", and
  // "b" gets an empty value.
  while (true) {
    const size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const size_t eq = piece.find('=');
    const std::string key = normalize_group_key(url_decode(piece.substr(0, eq)));
    const std::string value = eq == std::string_view::npos ? std::string() : url_decode(piece.substr(eq + 1));
    if (key == "attrs") {
      collect_attr_query_json(value, conditions);
    } else if (is_read_model_attr_key(key)) {
      conditions.insert_or_assign(key, json_string_condition(value));
    }
    // The loop breaks only after the last piece is handled, so a final piece with no trailing '&'
    // is still read. An empty query is one empty piece.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return conditions;
}

// Each condition needs its own matching span, not one span meeting all of them. With any condition
// and no spans, the result is false.
bool trace_attrs_match(std::span<const FoldedSpan> spans, const AttrMap& conditions) {
  for (const auto& [key, want] : conditions) {
    bool met = false;
    for (const FoldedSpan& s : spans) {
      auto it = s.fields.attrs.find(key);
      if (it != s.fields.attrs.end() && attr_json_matches(it->second, want)) {
        met = true;
        break;
      }
    }
    if (!met) return false;
  }
  return true;
}

}  // namespace zr
