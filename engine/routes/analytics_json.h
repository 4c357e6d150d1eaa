// Pieces shared by the analytics route answers: the distinct trace ids of
// a read, and the read-plan and paging members that close their objects.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/fold.h"
#include "engine/sidecars/filter_attrs_search.h"

namespace zr {

// The distinct trace ids of `spans`, ascending.
std::vector<uint64_t> distinct_trace_ids(const std::vector<FoldedSpan>& spans);

// ,"scannedSpans":<scanned segments>,"readPlan":{…}
void append_plan_members(std::string& out, const ReadPlanStats& stats);

// ],"total":T,"cursor":C,"limit":L — closes an "items" array.
void append_paging_members(std::string& out, uint64_t total, uint64_t cursor, uint64_t limit);

}  // namespace zr
