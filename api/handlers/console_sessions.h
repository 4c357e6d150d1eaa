// The engine side of the console's session views, over the engine's
// public operations: the session lists (all sessions, one tenant's, one
// tenant's under attribute conditions) and the timeline of one session.
// Span reads are bound to the caller's pinned snapshot; the trace rollup
// answers tenant lists when it can (it is made current first and follows
// the engine's latest state).
#pragma once

#include <cstdint>
#include <vector>

#include "core/fold.h"
#include "util/result.h"
#include "core/span_fields.h"
#include "console/console_session.h"
#include "console/session_timeline.h"
#include "console/session_views.h"
#include "sidecars/filter_attrs_search.h"
#include "manifest/current.h"

namespace zr {

class EngineAccess;

// Span reads over `snapshot` and the rollup's session lists. The snapshot
// must outlive the sources.
ConsoleSessionSources console_session_sources(EngineAccess& engine, const Snapshot& snapshot);

// Each read fails when a segment it needs cannot be read.
Result<std::vector<ConsoleSession>> console_sessions(EngineAccess& engine, const Snapshot& snapshot);
Result<std::vector<ConsoleSession>> console_sessions_for_tenant(EngineAccess& engine, const Snapshot& snapshot,
                                                                OptU64 tenant);
Result<std::vector<ConsoleSession>> console_sessions_for_tenant_and_attrs(EngineAccess& engine,
                                                                          const Snapshot& snapshot, OptU64 tenant,
                                                                          const AttrMap& conditions);

// The turns of `session_id` among the spans of `query` (its tenant and time
// range; the trace id, if any, narrows the read).
Result<SessionTimeline> load_session_timeline_query(EngineAccess& engine, const Snapshot& snapshot,
                                            uint64_t session_id, const SpanQuery& query);

// The same, keeping the spans that were read: every span of `query`, for
// callers that also need the turn traces' other spans.
struct SessionTimelineRead {
  SessionTimeline timeline;
  std::vector<FoldedSpan> spans;
};
Result<SessionTimelineRead> load_session_timeline_with_spans(EngineAccess& engine, const Snapshot& snapshot,
                                                     uint64_t session_id, const SpanQuery& query);

}  // namespace zr
