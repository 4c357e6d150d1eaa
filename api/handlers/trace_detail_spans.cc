// Span layout, trace totals, depths and trajectory order; see
// trace_detail_spans.h.
#include "api/handlers/trace_detail_spans.h"

#include <algorithm>
#include <utility>

#include "util/saturating.h"
#include "util/text_util.h"

namespace zr {

// The list is taken by value, so sorting and moving never touch the caller's copy. For span ids 1,
// 2 and 3 with durations 10, absent and 5, the offsets are 0, 10 and 10.
std::vector<ConsoleSpan> console_spans_in_trace_order(std::vector<FoldedSpan> spans) {
  std::stable_sort(spans.begin(), spans.end(),
                   [](const FoldedSpan& a, const FoldedSpan& b) { return a.span_id < b.span_id; });
  std::vector<ConsoleSpan> out;
  out.reserve(spans.size());
  uint64_t offset = 0;
  for (FoldedSpan& span : spans) {
    // The duration is read before the span is moved into the conversion, because the moved-from
    // span is not used after that.
    uint64_t duration = span.fields.duration_ns.value_or(0);
    out.push_back(console_span_from_folded(std::move(span), offset));
    offset = saturating_add(offset, duration);
  }
  return out;
}

TraceSpanTotals trace_span_totals(std::span<const ConsoleSpan> spans) {
  TraceSpanTotals t;
  // The flags are gathered over all spans and decided after the loop, so error beats run beats
  // incomplete whatever the span order.
  bool any_error = false, any_running = false, any_incomplete = false;
  for (const ConsoleSpan& s : spans) {
    ++t.span_count;
    t.duration_ns = saturating_add(t.duration_ns, s.duration_ns);
    t.cost += s.cost();
    // Cache tokens count only for LLM spans that report them; a reported 0 still counts as
    // reported, so the total becomes 0 rather than absent.
    if (s.is_llm()) {
      ++t.llm_spans;
      if (s.cache_read_tokens) {
        t.cache_read_tokens = saturating_add(t.cache_read_tokens, *s.cache_read_tokens);
        ++t.cache_read_reported_spans;
      }
      if (s.cache_write_tokens) {
        t.cache_write_tokens = saturating_add(t.cache_write_tokens, *s.cache_write_tokens);
        ++t.cache_write_reported_spans;
      }
    }
    any_error |= s.error;
    any_running |= s.started && !s.ended;
    // A span that started without ending sets both running and incomplete, and running wins; a
    // span that ended without starting is only incomplete.
    any_incomplete |= !(s.started && s.ended);
  }
  if (any_error) {
    t.status = "error";
  } else if (any_running) {
    t.status = "run";
  } else if (any_incomplete) {
    t.status = "incomplete";
  }
  return t;
}

std::string_view trace_display_name(std::span<const ConsoleSpan> spans) {
  if (spans.empty()) return {};
  const ConsoleSpan& first = spans.front();
  auto shown = [](const OptStr& text) { return text && !trim_white_space(*text).empty(); };
  if (shown(first.display_name)) return *first.display_name;
  if (shown(first.span_name)) return *first.span_name;
  return first.name;
}

uint64_t span_depth(const ParentLinks& links, uint64_t span_id) {
  uint64_t depth = 0;
  uint64_t current = span_id;
  // The bound stops cycles: with links 1→2 and 2→1, a walk from 1 counts 65 links and then ends.
  while (depth < kMaxSpanDepth) {
    auto it = links.find(current);
    // A span missing from the links, or one without a parent, ends the walk; for links {5: 3, 3:
    // none}, the walk from 5 gives depth 1.
    if (it == links.end() || !it->second) break;
    uint64_t parent = *it->second;
    if (!links.contains(parent)) break;  // the parent lives in another trace
    ++depth;
    current = parent;
  }
  return depth;
}

ParentLinks parent_links(std::span<const ConsoleSpan> spans) {
  ParentLinks links;
  links.reserve(spans.size());
  // If a span id appears twice, the later span's parent link replaces the earlier one.
  for (const ConsoleSpan& s : spans) links[s.span_id] = s.parent_span_id;
  return links;
}

ParentLinks parent_links(std::span<const FoldedSpan> spans) {
  ParentLinks links;
  links.reserve(spans.size());
  for (const FoldedSpan& s : spans) links[s.span_id] = s.fields.parent_span_id;
  return links;
}

void sort_spans_for_trajectory(std::vector<FoldedSpan>& spans) {
  const ParentLinks links = parent_links(std::span<const FoldedSpan>(spans));
  std::vector<std::pair<uint64_t, size_t>> order;  // (depth, position)
  order.reserve(spans.size());
  // Each depth is paired with the span's position, so the sort moves only pairs and the spans stay
  // in place until the copy below.
  for (size_t i = 0; i < spans.size(); ++i) order.emplace_back(span_depth(links, spans[i].span_id), i);
  // The span id tie-break makes the order total; only duplicate span ids fall back to input order,
  // which the stable sort keeps.
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return spans[a.second].span_id < spans[b.second].span_id;
  });
  std::vector<FoldedSpan> sorted;
  sorted.reserve(spans.size());
  // The spans are moved into a new vector in sorted order, because permuting in place would
  // overwrite spans that are still to be moved.
  for (const auto& [depth, pos] : order) sorted.push_back(std::move(spans[pos]));
  spans = std::move(sorted);
}

}  // namespace zr
