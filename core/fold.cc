// Span folding and the field merge rule.
#include "core/fold.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <unordered_set>

namespace zr {
namespace {

// Appends each line of `from` that is neither in `into` nor an earlier repeat within `from`.
template <typename Src>
void merge_logs(std::vector<std::string>& into, Src&& from) {
  if (from.empty()) return;
  // A single line into an empty list cannot repeat, so no set is built.
  if (into.empty() && from.size() == 1) {
    into.push_back(std::forward<Src>(from)[0]);
    return;
  }
  std::unordered_set<std::string_view> seen;
  // Reserve after copying views would invalidate them; collect new lines first.
  std::vector<size_t> take;
  for (const auto& l : into) seen.insert(l);
  for (size_t i = 0; i < from.size(); ++i) {
    // Repeats within `from` are dropped too: into {"a"}, from {"a","b","b"} gives take {1} and
    // into {"a","b"}.
    if (seen.insert(std::string_view(from[i])).second) take.push_back(i);
  }
  seen.clear();
  into.reserve(into.size() + take.size());
  for (size_t i : take) {
    // Src deduced as a non-reference means the caller passed an rvalue, so lines are moved out.
    if constexpr (std::is_rvalue_reference_v<Src&&>) {
      into.push_back(std::move(from[i]));
    } else {
      into.push_back(from[i]);
    }
  }
}

}  // namespace

void SpanFields::merge_from(const SpanFields& other) {
  for_each_optional(*this, other, [](auto& a, const auto& b) {
    // Only present values overwrite; a present empty string still replaces ours.
    if (b) a = b;
  });
  merge_logs(logs, other.logs);
  for (const auto& [k, v] : other.attrs) attrs.insert_or_assign(k, v);
}

void SpanFields::merge_from(SpanFields&& other) {
  for_each_optional(*this, other, [](auto& a, const auto& b) {
    // for_each_optional hands other's members as const; the cast lets the value be moved out of
    // the rvalue `other`.
    if (b) a = std::move(const_cast<std::remove_cvref_t<decltype(b)>&>(b));
  });
  merge_logs(logs, std::move(other.logs));
  // An empty map takes other's whole map instead of inserting entry by entry.
  if (attrs.empty()) {
    attrs = std::move(other.attrs);
  } else {
    for (auto& [k, v] : other.attrs) attrs.insert_or_assign(k, std::move(v));
  }
}

const char* FoldedSpan::lifecycle() const {
  if (has_start) return has_end ? "completed" : "running";
  return has_end ? "orphan_end" : "incomplete";
}

std::vector<FoldedSpan> fold_events(std::vector<FoldInput> inputs) {
  std::vector<FoldedSpan> out;
  if (inputs.empty()) return out;

  // 1. Duplicate removal, first occurrence wins.
  std::unordered_set<EventId> seen;
  seen.reserve(inputs.size() * 2);
  std::vector<uint32_t> order;  // indices of surviving inputs, walk order
  order.reserve(inputs.size());
  for (uint32_t i = 0; i < inputs.size(); ++i) {
    // Duplicates are found across all inputs, whatever their key; the earliest input keeps its
    // place.
    if (seen.insert(inputs[i].identity.event_id()).second) order.push_back(i);
  }
  // 2. Group by key (ascending), keeping walk order; 3. stable sort by seq.
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const FoldInput& x = inputs[a];
    const FoldInput& y = inputs[b];
    if (x.trace_id != y.trace_id) return x.trace_id < y.trace_id;
    if (x.span_id != y.span_id) return x.span_id < y.span_id;
    return x.identity.seq < y.identity.seq;
  });
  // 4. Fold each group.
  for (size_t i = 0; i < order.size();) {
    FoldInput& first = inputs[order[i]];
    FoldedSpan span;
    span.trace_id = first.trace_id;
    span.span_id = first.span_id;
    size_t j = i;
    for (; j < order.size(); ++j) {
      FoldInput& in = inputs[order[j]];
      if (in.trace_id != span.trace_id || in.span_id != span.span_id) break;
      if (in.identity.event_type.is_start()) span.has_start = true;
      if (in.identity.event_type.is_end()) span.has_end = true;
      // Merging in seq order makes the highest-seq carried value win; inputs' fields are moved
      // out.
      span.fields.merge_from(std::move(in.fields));
    }
    // Counts surviving events only; dropped duplicates are not included.
    span.event_count = j - i;
    out.push_back(std::move(span));
    i = j;
  }
  return out;
}

std::string folded_name(const FoldedSpan& span) {
  const SpanFields& f = span.fields;
  if (f.tool_name) return *f.tool_name;
  if (f.agent_name) return *f.agent_name;
  if (f.model) return *f.model;
  if (!f.logs.empty()) return f.logs.front();
  return "span-" + std::to_string(span.span_id);
}

}  // namespace zr
