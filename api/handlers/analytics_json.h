// Pieces shared by the analytics route answers: the distinct trace ids of
// a read, and the read-plan and paging members that close their objects.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/fold.h"
#include "json/json_writer.h"
#include "sidecars/filter_attrs_search.h"

namespace zr {

// The distinct trace ids of `spans`, ascending.
std::vector<uint64_t> distinct_trace_ids(const std::vector<FoldedSpan>& spans);

// "scannedSpans":<scanned segments>,"readPlan":{…}
void write_plan_members(JsonWriter& w, const ReadPlanStats& stats);

// "total":T,"cursor":C,"limit":L — the paging members after "items".
void write_paging_members(JsonWriter& w, uint64_t total, uint64_t cursor, uint64_t limit);

}  // namespace zr
