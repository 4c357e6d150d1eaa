// The trace rollup in memory and over its file: record folding, rebuild,
// span queries with their read plan, and saving.
#include "engine/sidecars/trace_rollup_index.h"

#include <algorithm>
#include <set>

#include "engine/sidecars/trace_rollup_disk.h"

namespace zr {

namespace {

// The source name every read plan of this index reports.
constexpr const char* kRollupSource = "aggregate_rollup";

}  // namespace

TraceAggregateRollupIndex::TraceAggregateRollupIndex() = default;
TraceAggregateRollupIndex::TraceAggregateRollupIndex(std::unique_ptr<DiskTraceRollup> disk)
    : disk_(std::move(disk)) {}
TraceAggregateRollupIndex::TraceAggregateRollupIndex(TraceAggregateRollupIndex&&) noexcept = default;
TraceAggregateRollupIndex& TraceAggregateRollupIndex::operator=(TraceAggregateRollupIndex&&) noexcept = default;
TraceAggregateRollupIndex::~TraceAggregateRollupIndex() = default;

// Gives nothing when DiskTraceRollup::open gives no file; damage found while opening is reported
// through `damage`.
std::optional<TraceAggregateRollupIndex> TraceAggregateRollupIndex::load_cache(const std::string& path,
                                                                               uint64_t ident_a, uint64_t ident_b,
                                                                               std::string* damage) {
  std::unique_ptr<DiskTraceRollup> disk = DiskTraceRollup::open(path, ident_a, ident_b, damage);
  if (!disk) return std::nullopt;
  return TraceAggregateRollupIndex(std::move(disk));
}

// Counts only rows stored in the file; an in-memory index reports 0.
uint64_t TraceAggregateRollupIndex::file_row_count() const { return disk_ ? disk_->row_count() : 0; }

// Looks only at the in-memory rows, never at the file.
const TraceAggregateRollupRow* TraceAggregateRollupIndex::find_memory_row(SpanKey key) const {
  auto it = rows_.find(key);
  return it == rows_.end() ? nullptr : &it->second;
}

// Damage is tracked only for a file, so an in-memory index always reports none.
const std::string* TraceAggregateRollupIndex::damage() const { return disk_ ? disk_->damage() : nullptr; }

// rows_ overlays the file: a row held there supersedes the file's row with the same key. A span
// first touched here starts from its stored row, so the record folds onto the file's state instead
// of a blank row.
Status TraceAggregateRollupIndex::apply_record(const WalRecord& record) {
  {
    // A cached session answer may no longer hold once a record is folded in, so the cache is
    // emptied first, under its own mutex.
    std::lock_guard<std::mutex> lock(session_cache_.mu);
    session_cache_.entries.clear();
  }
  const SpanKey key = record.key();
  auto it = rows_.find(key);
  if (it == rows_.end()) {
    std::optional<TraceAggregateRollupRow> stored;
    if (disk_) {
      stored = disk_->find_row(key.trace_id, key.span_id);
      // A row missing because its page is damaged must not start afresh.
      if (const std::string* damage = disk_->damage()) return Status::error(*damage);
    }
    if (!stored) {
      // A span known neither in memory nor in the file starts from an empty row carrying its key.
      stored.emplace();
      stored->trace_id = key.trace_id;
      stored->span_id = key.span_id;
    }
    it = rows_.emplace(key, std::move(*stored)).first;
  }
  // The row is in rows_ before the fold, so later queries see the updated in-memory version in
  // place of the file's.
  it->second.apply_record(record);
  return Status::ok();
}

// Builds into a fresh in-memory index and then moves it in, so the result has no file, and the old
// state stays intact until the move. Patches touch only spans that some record created.
void TraceAggregateRollupIndex::rebuild(std::span<const WalRecord> records, std::span<const SpanPatch> patches) {
  TraceAggregateRollupIndex fresh;
  for (const WalRecord& r : records) (void)fresh.apply_record(r);  // in memory: cannot fail
  for (const auto& [key, fields] : patches) {
    auto it = fresh.rows_.find(key);
    if (it != fresh.rows_.end()) it->second.apply_fields(fields);
  }
  *this = std::move(fresh);
}

// With candidates, each key is taken from rows_ when present and otherwise fetched from the file
// in one batch; without a file, such keys are dropped. Without candidates, every file row not
// overridden by rows_ is kept, followed by the matching rows_ entries. The output is not sorted.
Result<std::vector<TraceAggregateRollupRow>> TraceAggregateRollupIndex::matching_rows(
    const SpanQuery& query, const SearchFilter& filter, const std::vector<SpanKey>* candidates) {
  std::vector<TraceAggregateRollupRow> out;
  if (candidates) {
    std::vector<SpanKey> stored_keys;
    for (const SpanKey& key : *candidates) {
      auto it = rows_.find(key);
      if (it == rows_.end()) {
        if (disk_) stored_keys.push_back(key);
      } else if (rollup_row_meets_query(it->second, query) && it->second.matches_filter(filter)) {
        out.push_back(it->second);
      }
    }
    if (disk_ && !stored_keys.empty()) {
      // The file applies the query and the filter itself for these keys.
      std::optional<RollupRows> stored = disk_->rows_for_keys(stored_keys, query, filter);
      if (!stored) return Status::error("trace rollup file cannot answer the query");
      out.insert(out.end(), std::make_move_iterator(stored->begin()), std::make_move_iterator(stored->end()));
    }
    return out;
  }
  if (disk_) {
    std::optional<RollupRows> stored = disk_->matching_rows(query, filter);
    if (!stored) return Status::error("trace rollup file cannot answer the query");
    out.reserve(stored->size());
    for (TraceAggregateRollupRow& row : *stored) {
      // A file row whose key is in rows_ is skipped; the loop below adds the in-memory version.
      if (!rows_.count(row.key())) out.push_back(std::move(row));
    }
  }
  for (const auto& [key, row] : rows_) {
    if (rollup_row_meets_query(row, query) && row.matches_filter(filter)) out.push_back(row);
  }
  return out;
}

// Both the candidate and the matched counts are the span count; page counts are 0 without a file.
ReadPlanStats TraceAggregateRollupIndex::read_plan(uint64_t spans, bool used_filter_index) const {
  ReadPlanStats stats;
  stats.source = kRollupSource;
  stats.used_filter_index = used_filter_index;
  stats.candidate_span_keys = spans;
  stats.matched_spans = spans;
  stats.rollup_pages_read = disk_ ? disk_->pages_read() : 0;
  stats.rollup_pages_total = disk_ ? disk_->pages().size() : 0;
  return stats;
}

Result<RollupSpans> TraceAggregateRollupIndex::query(const SpanQuery& query, const SearchFilter& filter,
                                                     const std::vector<SpanKey>* candidates) {
  ASSIGN_OR_RETURN(std::vector<TraceAggregateRollupRow> rows, matching_rows(query, filter, candidates));
  // Order the rows by key before converting them, so that the large folded
  // spans are built once in place instead of being moved by the sort.
  std::vector<uint32_t> order(rows.size());
  // order starts as the identity permutation 0, 1, 2, ... over the rows.
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  auto by_key = [&rows](uint32_t a, uint32_t b) { return rows[a].key() < rows[b].key(); };
  // The sort is skipped when the rows already arrive in key order.
  if (!std::is_sorted(order.begin(), order.end(), by_key)) std::stable_sort(order.begin(), order.end(), by_key);
  RollupSpans out;
  out.spans.reserve(rows.size());
  // Each row is moved into its folded span exactly once, at its final position.
  for (uint32_t i : order) out.spans.push_back(std::move(rows[i]).to_folded_span());
  out.stats = read_plan(out.spans.size(), filter.narrows());
  return out;
}

Result<ReadPlanStats> TraceAggregateRollupIndex::visit(const SpanQuery& query, const SearchFilter& filter,
                                                      const std::vector<SpanKey>* candidates,
                                                      const RollupRowVisitor& visit) {
  uint64_t rows = 0;
  std::string scratch;
  // Counts every row handed to the visitor, for the read plan.
  auto count_and_visit = [&](const RollupRowView& view) {
    ++rows;
    visit(view);
  };
  if (candidates) {
    // Candidate reads touch few rows: build them and hand them over.
    ASSIGN_OR_RETURN(std::vector<TraceAggregateRollupRow> found, matching_rows(query, filter, candidates));
    // One scratch buffer is reused across all the rows visited.
    for (const TraceAggregateRollupRow& row : found) visit_rollup_row(row, scratch, count_and_visit);
    return read_plan(rows, filter.narrows());
  }
  if (disk_) {
    // A file row is skipped when rows_ holds its key; an empty rows_ skips the lookup.
    auto overridden = [this](const SpanKey& key) { return !rows_.empty() && rows_.count(key) != 0; };
    if (!disk_->visit_matching(query, filter, overridden, count_and_visit)) {
      return Status::error("trace rollup file cannot answer the query");
    }
  }
  // In-memory rows are visited after the file's.
  for (const auto& [key, row] : rows_) {
    if (rollup_row_meets_query(row, query) && row.matches_filter(filter)) {
      visit_rollup_row(row, scratch, count_and_visit);
    }
  }
  return read_plan(rows, filter.narrows());
}

Result<RollupTraceSpans> TraceAggregateRollupIndex::query_trace_ids(std::span<const uint64_t> trace_ids,
                                                                     std::optional<uint64_t> tenant) {
  // The set drops duplicate trace ids.
  const std::set<uint64_t> ids(trace_ids.begin(), trace_ids.end());
  std::vector<TraceAggregateRollupRow> rows;
  if (disk_) {
    std::optional<RollupRows> stored = disk_->rows_for_trace_ids(ids, tenant);
    if (!stored) return Status::error("trace rollup file cannot answer the query");
    for (TraceAggregateRollupRow& row : *stored) {
      // rows_ supersedes the file for these keys.
      if (!rows_.count(row.key())) rows.push_back(std::move(row));
    }
  }
  for (const auto& [key, row] : rows_) {
    // An unset tenant accepts rows of every tenant.
    if (ids.count(key.trace_id) && (!tenant || row.tenant_id == tenant)) rows.push_back(row);
  }
  RollupTraceSpans out;
  // Rows are grouped by trace id, each converted into its folded span.
  for (TraceAggregateRollupRow& row : rows) out.traces[row.trace_id].push_back(std::move(row).to_folded_span());
  uint64_t spans = 0;
  for (auto& [trace, list] : out.traces) {
    // Within each trace, spans are ordered by span id.
    std::stable_sort(list.begin(), list.end(),
                     [](const FoldedSpan& a, const FoldedSpan& b) { return a.span_id < b.span_id; });
    spans += list.size();
  }
  out.stats = read_plan(spans, false);
  return out;
}

// File rows not overridden by rows_ come first, then every in-memory row. `stored` must stay alive
// until write_rows returns, since `rows` points into it.
Status TraceAggregateRollupIndex::save_cache(const std::string& path, uint64_t ident_a, uint64_t ident_b) {
  // The rows are written from where they are: the in-memory rows are not
  // copied (a large index would otherwise need twice its memory to save).
  std::optional<RollupRows> stored;
  std::vector<const TraceAggregateRollupRow*> rows;
  if (disk_) {
    stored = disk_->all_rows();
    if (!stored) return Status::error("trace rollup page is corrupt");
    rows.reserve(stored->size() + rows_.size());
    for (const TraceAggregateRollupRow& row : *stored) {
      if (!rows_.count(row.key())) rows.push_back(&row);
    }
  }
  // Without a file the earlier reserve never ran, so this one sizes `rows` for the in-memory rows.
  rows.reserve(rows.size() + rows_.size());
  for (const auto& [key, row] : rows_) rows.push_back(&row);
  return DiskTraceRollup::write_rows(path, ident_a, ident_b, rows);
}

}  // namespace zr
