// Request reading shared by the annotation and dataset-link routes: the
// attribute shortcut keys, attributes collected from a body, ids and scores
// in bodies, path ids, attribute conditions and paging from query pairs, and
// the page answer both listings give.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/saturating.h"
#include "api/request_helpers.h"
#include "json/json.h"
#include "json/json_writer.h"
#include "metadata/metadata_records.h"

namespace zr {

// One accepted attribute shortcut key and the attribute name it stores.
struct AttrShortcut {
  std::string_view key;
  std::string_view stored;
};
// The 24 accepted keys, in the order bodies are read (row by row of the
// table, left to right).
extern const AttrShortcut kAttrShortcuts[24];

// The stored attribute name of an accepted shortcut key.
std::optional<std::string_view> attr_shortcut_name(std::string_view key);

// Attributes of a body: each shortcut key found (null counts as missing) as
// its stored name with the compact JSON text of the value, later keys
// replacing earlier; then every member of an "attrs" object, replacing again.
// A body that is not an object gives nothing.
StringMap collect_metadata_attr_map(const Json& body);

// An id in a body and its external text: a number whose text is an unsigned
// 64-bit decimal (that number, its text), or a string (the id rule, its
// content). Anything else, and no value, is not an id.
struct IdWithExternal {
  uint64_t id = 0;
  std::string external;
};
std::optional<IdWithExternal> json_id_with_external(const Json* value);

// A score in a body: a number or string whose text is an unsigned decimal,
// capped at 4294967295. Anything else is no score.
std::optional<uint32_t> json_score(const Json* value);

// The text of a string value; nullopt for anything else (or no value).
std::optional<std::string> json_text(const Json* value);

// A path id: an unsigned 64-bit decimal, no trimming and no hashing.
std::optional<uint64_t> parse_annotation_path_id(std::string_view text);

// Applies one decoded query pair that both listings share: paging ("limit",
// "cursor", "offset") and attribute conditions ("attrs" as a JSON object, or
// a shortcut key whose value becomes a quoted, escaped text). Returns whether
// the key was one of these.
bool apply_shared_list_pair(std::string_view key, std::string_view value, CursorLimit& page, StringMap& conditions);

// {"items":[...],"count":N,"total":N,"pageCount":N,"nextCursor":N|null,
// "metadataIndex":"sidecar"} for the page at `at` (its records, each written
// by `write`, and the number of matches).
template <typename Record, typename WriteFn>
std::string metadata_page_json(const MetadataPage<Record>& page, const CursorLimit& at, WriteFn write) {
  const uint64_t end = saturating_add(at.cursor, at.limit);
  std::string out;
  JsonWriter w(out);
  w.begin_object().begin_array("items");
  for (const Record& r : page.items) write(w, r);
  w.end_array().u64("count", page.total).u64("total", page.total).u64("pageCount", page.items.size());
  if (end < page.total) {
    w.u64("nextCursor", end);
  } else {
    w.null("nextCursor");
  }
  w.plain_str("metadataIndex", "sidecar").end_object();
  return out;
}

}  // namespace zr
