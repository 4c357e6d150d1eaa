// The console's session lists: all sessions, one tenant's, and one tenant's
// restricted by attribute conditions. The engine answers them from its
// session index, from the trace rollup when it can, and otherwise from a
// temporary index over the tenant's spans. Reading spans and asking the
// rollup belong to the engine; it passes them in as ConsoleSessionSources,
// bound to the reader's pinned snapshot, so everything here is independent
// of storage.
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/fold.h"
#include "util/result.h"
#include "core/span_fields.h"
#include "console/console_session.h"
#include "console/shared_session_index.h"

namespace zr {

// A session query for the trace rollup: the tenant, a time window and
// attribute conditions (key → expected value as JSON text, byte-equal).
struct SessionQuery {
  OptU64 tenant_id;
  int64_t start = INT64_MIN;
  int64_t end = INT64_MAX;
  AttrMap attrs;

  bool operator==(const SessionQuery&) const = default;
};

struct ConsoleSessionSources {
  // Every span of the snapshot: no tenant, whole time range.
  AllSpansReader read_all_spans;
  // The tenant's spans of the snapshot, whole time range.
  std::function<Result<std::vector<FoldedSpan>>(uint64_t tenant)> read_tenant_spans;
  // The rollup's answer (after making the rollup current), or nothing when
  // it cannot answer. May be left empty: the spans are read instead.
  std::function<std::optional<std::vector<ConsoleSession>>(const SessionQuery&)> rollup_sessions;
};

// All sessions of every tenant, from the engine's index.
Result<std::vector<ConsoleSession>> console_sessions(SharedSessionIndex& index, const ConsoleSessionSources& sources);

// No tenant: all sessions. A tenant: the rollup's list for {tenant, whole
// time range}, else the rows of a temporary index over the tenant's spans.
// Every list fails when the spans it needs cannot be read.
Result<std::vector<ConsoleSession>> console_sessions_for_tenant(SharedSessionIndex& index,
                                                                const ConsoleSessionSources& sources, OptU64 tenant);

// As console_sessions_for_tenant when `conditions` is empty. Otherwise the
// rollup's list for {tenant, whole time range, conditions}, else the
// sessions in which some span of the tenant holds every condition, each
// with the totals of all of the tenant's spans in it. Without a tenant the
// fallback reads every span.
Result<std::vector<ConsoleSession>> console_sessions_for_tenant_and_attrs(SharedSessionIndex& index,
                                                                          const ConsoleSessionSources& sources,
                                                                          OptU64 tenant, const AttrMap& conditions);

// The fallbacks on already-read spans. Spans of another tenant, or of none,
// are ignored even if the reader returned them: a tenant never sees them.
std::vector<ConsoleSession> tenant_session_rows(std::span<const FoldedSpan> spans, OptU64 tenant);
std::vector<ConsoleSession> tenant_session_rows_with_attrs(std::span<const FoldedSpan> spans, OptU64 tenant,
                                                           const AttrMap& conditions);

// Every condition key is an attribute of the span with byte-equal value.
bool span_holds_conditions(const FoldedSpan& span, const AttrMap& conditions);

}  // namespace zr
