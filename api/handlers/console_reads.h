// The engine-side reads behind the trace detail views, written over the
// engine's span reads on a pinned snapshot: a trace's spans in
// display form, one span by point read, the stored log events of chosen
// spans, and whole traces in trajectory order for the other trace views.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/fold.h"
#include "core/ids.h"
#include "util/result.h"
#include "console/span_log_events.h"
#include "api/handlers/console_span.h"
#include "sidecars/filter_attrs_search.h"
#include "manifest/current.h"

namespace zr {

class EngineAccess;

// The spans of `trace_id` visible to `tenant` (all spans without one), whole
// time range, sorted by span id and laid out one after another. Reads fail
// when a segment they need cannot be read.
Result<std::vector<ConsoleSpan>> console_trace_spans_for_tenant(EngineAccess& engine, const Snapshot& snapshot,
                                                        uint64_t trace_id, OptU64 tenant);

// One span by point read of its key (every field folded): its display form
// with start offset 0, or nothing when the span does not exist for
// `tenant`. The statistics carry the source "span_point_lookup".
Result<std::pair<std::optional<ConsoleSpan>, ReadPlanStats>> console_span_for_tenant_with_stats(
    EngineAccess& engine, const Snapshot& snapshot, uint64_t trace_id, uint64_t span_id, OptU64 tenant);
Result<std::optional<ConsoleSpan>> console_span_for_tenant(EngineAccess& engine, const Snapshot& snapshot,
                                                   uint64_t trace_id, uint64_t span_id, OptU64 tenant);

// The stored events of `keys` (within `trace_id`) that carry log lines, one
// per event id, each span's list ordered by (ts, seq, event id). Segments
// come first in ascending id: a segment whose key bloom rules out every key
// is skipped, the others are read by point read, or in full when the point
// read cannot answer (source "segment_store_hash_no_raw_point_lookup");
// deleted rows are skipped. Then the memtable rows of the keys inside the
// snapshot's window. With a tenant, events stamped for another tenant (or
// for none) are ignored, so a span key reused across tenants never shows
// the other tenant's lines.
Result<std::pair<SpanLogEventMap, ReadPlanStats>> log_events_for_trace_keys_with_stats(EngineAccess& engine,
                                                                               const Snapshot& snapshot,
                                                                               uint64_t trace_id,
                                                                               std::span<const SpanKey> keys,
                                                                               OptU64 tenant);

// Every span of one trace for `tenant`, from the trace rollup when it holds
// the trace, else read from a pinned snapshot, in trajectory order (roots
// first). Fails when no snapshot can be pinned or a segment cannot be read.
Result<std::vector<FoldedSpan>> full_trace_spans(EngineAccess& engine, uint64_t trace_id, OptU64 tenant);

}  // namespace zr
