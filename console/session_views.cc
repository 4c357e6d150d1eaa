// Session lists for all sessions, one tenant, and attribute conditions; see
// session_views.h.
#include "console/session_views.h"

#include <unordered_set>

namespace zr {

namespace {

// Without a tenant every span belongs. With one, a span whose tenant id is absent does not match
// and is excluded.
bool belongs_to(const FoldedSpan& span, OptU64 tenant) { return !tenant || span.fields.tenant_id == tenant; }

// When the reader for the case is not set, the result is an empty list rather than an error, so
// the session list comes out empty.
Result<std::vector<FoldedSpan>> read_spans_of(const ConsoleSessionSources& sources, OptU64 tenant) {
  if (tenant) return sources.read_tenant_spans ? sources.read_tenant_spans(*tenant) : std::vector<FoldedSpan>{};
  return sources.read_all_spans ? sources.read_all_spans() : std::vector<FoldedSpan>{};
}

}  // namespace

// Empty conditions hold for every span. Otherwise each key must be present among the span's
// attributes with a byte-equal JSON value.
bool span_holds_conditions(const FoldedSpan& span, const AttrMap& conditions) {
  const AttrMap& attrs = span.fields.attrs;
  for (const auto& [key, value] : conditions) {
    auto it = attrs.find(key);
    if (it == attrs.end() || it->second != value) return false;
  }
  return true;
}

std::vector<ConsoleSession> tenant_session_rows(std::span<const FoldedSpan> spans, OptU64 tenant) {
  return session_rows_from_spans(spans, [&](const FoldedSpan& s) { return belongs_to(s, tenant); });
}

// There are two passes. The first collects the sessions in which some span of the tenant holds
// every condition. The second totals all of the tenant's spans in those sessions, including spans
// that fail the conditions. Example: spans A (mode match) and B (no mode) in session 7 give one
// row for 7 that counts both spans.
std::vector<ConsoleSession> tenant_session_rows_with_attrs(std::span<const FoldedSpan> spans, OptU64 tenant,
                                                           const AttrMap& conditions) {
  std::unordered_set<uint64_t> sessions;
  for (const FoldedSpan& s : spans) {
    if (s.fields.session_id && belongs_to(s, tenant) && span_holds_conditions(s, conditions)) {
      sessions.insert(*s.fields.session_id);
    }
  }
  // When no span matched, the second pass over all spans is skipped.
  if (sessions.empty()) return {};
  return session_rows_from_spans(spans, [&](const FoldedSpan& s) {
    return belongs_to(s, tenant) && s.fields.session_id && sessions.contains(*s.fields.session_id);
  });
}

Result<std::vector<ConsoleSession>> console_sessions(SharedSessionIndex& index, const ConsoleSessionSources& sources) {
  return index.console_sessions([&] { return read_spans_of(sources, std::nullopt); });
}

Result<std::vector<ConsoleSession>> console_sessions_for_tenant(SharedSessionIndex& index,
                                                                const ConsoleSessionSources& sources, OptU64 tenant) {
  // Without a tenant the engine's shared index answers, and the rollup is not asked.
  if (!tenant) return console_sessions(index, sources);
  if (sources.rollup_sessions) {
    SessionQuery query;
    query.tenant_id = tenant;
    // A rollup that returns nothing falls through to reading the tenant's spans. A read error is
    // returned from ASSIGN_OR_RETURN.
    if (auto rows = sources.rollup_sessions(query)) return std::move(*rows);
  }
  ASSIGN_OR_RETURN(const std::vector<FoldedSpan> spans, read_spans_of(sources, tenant));
  return tenant_session_rows(spans, tenant);
}

Result<std::vector<ConsoleSession>> console_sessions_for_tenant_and_attrs(SharedSessionIndex& index,
                                                                          const ConsoleSessionSources& sources,
                                                                          OptU64 tenant, const AttrMap& conditions) {
  // Without conditions this is the plain tenant list, so the rollup is asked only once, in
  // console_sessions_for_tenant.
  if (conditions.empty()) return console_sessions_for_tenant(index, sources, tenant);
  if (sources.rollup_sessions) {
    SessionQuery query;
    query.tenant_id = tenant;
    query.attrs = conditions;
    if (auto rows = sources.rollup_sessions(query)) return std::move(*rows);
  }
  ASSIGN_OR_RETURN(const std::vector<FoldedSpan> spans, read_spans_of(sources, tenant));
  return tenant_session_rows_with_attrs(spans, tenant, conditions);
}

}  // namespace zr
