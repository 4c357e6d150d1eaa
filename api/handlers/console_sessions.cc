// Session lists and timelines over the engine's span reads and read models;
// see console_sessions.h.
#include "api/handlers/console_sessions.h"

#include <utility>

#include "engine/engine_access.h"

namespace zr {

namespace {

// Copies counters and moves strings out of the rollup row. ConsoleSession members the rollup lacks
// keep their defaults.
ConsoleSession from_rollup(RollupSession&& r) {
  ConsoleSession c;
  c.session_id = r.session_id;
  c.external_session_id = std::move(r.external_session_id);
  c.title = std::move(r.title);
  c.turn_count = r.turn_count;
  c.input_tokens = r.input_tokens;
  c.output_tokens = r.output_tokens;
  c.cache_read_tokens = r.cache_read_tokens;
  c.cache_write_tokens = r.cache_write_tokens;
  c.cache_read_reported_spans = r.cache_read_reported_spans;
  c.cache_write_reported_spans = r.cache_write_reported_spans;
  c.total_llm_spans = r.total_llm_spans;
  c.error = r.error;
  c.running = r.running;
  c.first_trace_id = r.first_trace_id;
  return c;
}

// The rollup's session list for {tenant, whole time range} with a filter
// holding only the tenant, restricted by the query's attribute conditions.
std::optional<std::vector<ConsoleSession>> rollup_sessions(EngineAccess& engine, const SessionQuery& q) {
  // The rollup is made current before the completeness check and the read, so both see the same
  // state.
  engine.read_models().ensure_rollup_current();
  RollupSessionQuery rq;
  rq.query.tenant_id = q.tenant_id;
  rq.query.start = q.start;
  rq.query.end = q.end;
  // The filter carries only the tenant. Attribute conditions go separately through attr_filter.
  rq.filter.tenant_id = q.tenant_id;
  rq.attr_filter = q.attrs;
  // A rollup built without an unreadable segment lacks its sessions: the
  // span reads report the failure instead.
  if (!engine.read_models().check_complete(*engine.current_state().manifest()).is_ok()) return std::nullopt;
  std::optional<std::vector<RollupSession>> rows =
      engine.read_models().rollup_sessions(rq);
  // An absent rollup answer is passed on as absent.
  if (!rows) return std::nullopt;
  std::vector<ConsoleSession> out;
  out.reserve(rows->size());
  for (RollupSession& r : *rows) out.push_back(from_rollup(std::move(r)));
  return out;
}

}  // namespace

ConsoleSessionSources console_session_sources(EngineAccess& engine, const Snapshot& snapshot) {
  ConsoleSessionSources sources;
  // Both span readers capture `engine` and `snapshot` by reference, so neither may be destroyed
  // while the sources are still in use. An empty SpanQuery reads every tenant.
  sources.read_all_spans = [&engine, &snapshot] { return engine.spans().read_spans_query(snapshot, SpanQuery{}); };
  sources.read_tenant_spans = [&engine, &snapshot](uint64_t tenant) {
    SpanQuery q;
    q.tenant_id = tenant;
    return engine.spans().read_spans_query(snapshot, q);
  };
  // The rollup source ignores the snapshot and reads the rollup's own current state.
  sources.rollup_sessions = [&engine](const SessionQuery& q) { return rollup_sessions(engine, q); };
  return sources;
}

// The session index and the rollup are read models: built without an
// unreadable segment, they lack its sessions.
Result<std::vector<ConsoleSession>> console_sessions(EngineAccess& engine, const Snapshot& snapshot) {
  // A read model built without an unreadable segment fails this check, and the error is returned
  // before any session is listed.
  RETURN_IF_ERROR(engine.read_models().check_complete(snapshot.manifest()));
  // Delegates to the overload that works on the session index and the bound sources.
  return console_sessions(engine.read_models().session_index(), console_session_sources(engine, snapshot));
}

Result<std::vector<ConsoleSession>> console_sessions_for_tenant(EngineAccess& engine, const Snapshot& snapshot,
                                                                OptU64 tenant) {
  RETURN_IF_ERROR(engine.read_models().check_complete(snapshot.manifest()));
  // Same completeness gate as above, with the tenant passed through to the index-level list.
  return console_sessions_for_tenant(engine.read_models().session_index(), console_session_sources(engine, snapshot),
                                     tenant);
}

Result<std::vector<ConsoleSession>> console_sessions_for_tenant_and_attrs(EngineAccess& engine,
                                                                          const Snapshot& snapshot, OptU64 tenant,
                                                                          const AttrMap& conditions) {
  RETURN_IF_ERROR(engine.read_models().check_complete(snapshot.manifest()));
  return console_sessions_for_tenant_and_attrs(engine.read_models().session_index(),
                                               console_session_sources(engine, snapshot), tenant, conditions);
}

Result<SessionTimelineRead> load_session_timeline_with_spans(EngineAccess& engine, const Snapshot& snapshot,
                                                             uint64_t session_id, const SpanQuery& query) {
  SessionTimelineRead read;
  // The spans are kept in `read` so callers of this variant can reuse them without a second read.
  ASSIGN_OR_RETURN(read.spans, engine.spans().read_spans_query(snapshot, query));
  // The query's tenant also restricts which turns the timeline builder keeps.
  read.timeline = session_timeline_from_spans(read.spans, session_id, query.tenant_id);
  return read;
}

Result<SessionTimeline> load_session_timeline_query(EngineAccess& engine, const Snapshot& snapshot,
                                                    uint64_t session_id, const SpanQuery& query) {
  ASSIGN_OR_RETURN(SessionTimelineRead read, load_session_timeline_with_spans(engine, snapshot, session_id, query));
  // Keeps only the timeline; the spans read alongside it are dropped.
  return std::move(read.timeline);
}

}  // namespace zr
