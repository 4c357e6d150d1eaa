// FilterAttrs: the filterable fields of one span as the attribute filter index
// keeps them, the (field, value) posting keys a row contributes, the same keys
// requested by a filter, the row check, and the row's byte encoding in
// filter_attrs.dat.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/span_fields.h"
#include "sidecars/filter_attrs_search.h"

namespace zr {

// (field name, value); orders by field, then value, bytewise.
struct PostingKey {
  std::string field;
  std::string value;
  friend auto operator<=>(const PostingKey&, const PostingKey&) = default;
};

struct PostingKeyHash {
  size_t operator()(const PostingKey& k) const;
};

struct FilterAttrs {
  OptStr external_trace_id;
  std::optional<uint8_t> status;
  OptStr agent_name;
  OptStr tool_name;
  OptStr model;
  int64_t first_ts = 0;
  int64_t last_ts = 0;
  std::optional<uint64_t> tenant_id;
  AttrMap attrs;  // filter attribute keys only

  // Every field `fields` carries overwrites ours; filter attribute keys are
  // inserted into `attrs`, other attributes ignored.
  void apply_fields(const SpanFields& fields);

  // The row encoding of filter_attrs.dat, appended to `out`.
  void encode(std::string& out) const;
  // Decodes one row that must take exactly all of `bytes`.
  static std::optional<FilterAttrs> decode(std::string_view bytes);

  bool operator==(const FilterAttrs&) const = default;
};

// The posting keys of a row, in their fixed order: trace id, external trace
// id, tenant, status, agent, tool, model, then attributes in key order.
std::vector<PostingKey> posting_keys_for_row(uint64_t trace_id, const FilterAttrs& row);

// The posting keys a filter asks for, built like a row's from its set fields.
// Time bounds never become postings.
std::vector<PostingKey> requested_postings(const SearchFilter& filter);

// Whether the row meets every set member of the filter except `trace_id`,
// which callers check against the span key. An absent row field fails any
// condition on it.
bool attrs_match(const SearchFilter& filter, const FilterAttrs& row);

}  // namespace zr
