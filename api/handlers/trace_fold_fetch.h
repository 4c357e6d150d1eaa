// Whole traces folded from their events, for the trajectory views. The
// rollup names the spans of the wanted traces; their events are then read
// by point reads and folded, so every field takes the value of the event
// with the highest sequence number that carries it, whatever order the
// events arrived in. Rollup rows keep the value of the last event to
// arrive, which would make step keys (they hold the status) depend on the
// ingest order.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/fold.h"
#include "util/result.h"
#include "api/handlers/trace_search_reads.h"

namespace zr {

class EngineAccess;

// Every span of the given traces visible to `tenant` (all spans without
// one), grouped by trace id, each list by span id. The plan names the
// source "trajectory_rollup" with the fold's segment counters; without a
// usable rollup it is read_model_spans_by_trace_ids_with_plan's scan.
// Fails only when no snapshot can be pinned.
Result<TraceFetch> folded_spans_by_trace_ids(EngineAccess& engine, std::span<const uint64_t> trace_ids,
                                             OptU64 tenant);

// One trace's spans, folded, in trajectory order (roots first).
Result<std::vector<FoldedSpan>> folded_trace_spans(EngineAccess& engine, uint64_t trace_id, OptU64 tenant);

}  // namespace zr
