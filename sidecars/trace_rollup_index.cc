// The trace rollup in memory and over its file: record folding, rebuild,
// span queries with their read plan, and saving.
#include "sidecars/trace_rollup_index.h"
#include "sidecars/trace_rollup_writer.h"

#include <algorithm>
#include <set>

#include "sidecars/trace_rollup_disk.h"

namespace zr {

namespace {

// Reported as the source of every ReadPlanStats that read_plan builds.
constexpr const char* kRollupSource = "aggregate_rollup";

}  // namespace

TraceAggregateRollupIndex::TraceAggregateRollupIndex() = default;
// The opened file becomes the only part, numbered 0, with an empty key list, so newest_part_row
// looks its rows up through find_row directly.
TraceAggregateRollupIndex::TraceAggregateRollupIndex(std::unique_ptr<DiskTraceRollup> disk) {
  parts_.push_back(Part{0, std::move(disk), {}, {}});
}
TraceAggregateRollupIndex::TraceAggregateRollupIndex(TraceAggregateRollupIndex&&) noexcept = default;
TraceAggregateRollupIndex& TraceAggregateRollupIndex::operator=(TraceAggregateRollupIndex&&) noexcept = default;
TraceAggregateRollupIndex::~TraceAggregateRollupIndex() = default;

Result<TraceAggregateRollupIndex> TraceAggregateRollupIndex::load_cache(FileSystem& fs, const std::string& path,
                                                                       uint64_t ident_a, uint64_t ident_b) {
  // Errors from open, such as kDataLoss or kNotFound, reach the caller unchanged.
  Result<std::unique_ptr<DiskTraceRollup>> disk = DiskTraceRollup::open(fs, path, ident_a, ident_b);
  if (!disk) return disk.status();
  return TraceAggregateRollupIndex(std::move(disk).value());
}

// Sums the stored rows of every part without removing duplicates, so a key stored in several
// parts, or shadowed by memory, counts once per part; rows only in memory are not counted.
uint64_t TraceAggregateRollupIndex::file_row_count() const {
  uint64_t n = 0;
  for (const Part& p : parts_) n += p.disk->row_count();
  return n;
}

std::vector<uint64_t> TraceAggregateRollupIndex::part_rows() const {
  std::vector<uint64_t> out;
  for (const Part& p : parts_) out.push_back(p.disk->row_count());
  return out;
}

const TraceAggregateRollupRow* TraceAggregateRollupIndex::find_memory_row(SpanKey key) const {
  auto it = rows_.find(key);
  return it == rows_.end() ? nullptr : &it->second;
}

// When several parts are damaged, the first one in parts_ order is reported.
const std::string* TraceAggregateRollupIndex::damage() const {
  for (const Part& p : parts_) {
    if (const std::string* d = p.disk->damage()) return d;
  }
  return nullptr;
}

// A part's row is live only when memory holds no row with its key and, once newest_ is filled,
// newest_ either has no entry for the key or names this part's number; for example, a key mapped
// to part 3 is not live in part 1.
bool TraceAggregateRollupIndex::part_row_live(size_t i, SpanKey key) const {
  if (!rows_.empty() && rows_.count(key)) return false;
  if (newest_.empty()) return true;
  auto it = newest_.find(key);
  return it == newest_.end() || it->second == parts_[i].number;
}

Result<std::optional<TraceAggregateRollupRow>> TraceAggregateRollupIndex::newest_part_row(SpanKey key) {
  // Walks the parts from last to first, so a later part's copy of a key wins over an earlier one.
  for (size_t i = parts_.size(); i-- > 0;) {
    Part& p = parts_[i];
    std::optional<TraceAggregateRollupRow> stored;
    // With several parts an empty key list fails binary_search below, so such a part is skipped
    // rather than searched.
    if (p.keys.empty() && parts_.size() == 1) {
      stored = p.disk->find_row(key.trace_id, key.span_id);  // a lone file without a key list
    } else {
      // The key list says which part holds the key; a part that does not list it is never read.
      if (!std::binary_search(p.keys.begin(), p.keys.end(), key)) continue;
      const SpanKey one[] = {key};
      std::optional<RollupRows> found = p.disk->rows_for_keys(one, SpanQuery{}, SearchFilter{});
      if (found && !found->empty()) stored = std::move(found->front());
    }
    // A row missing because its page is damaged must not start afresh.
    if (const std::string* damage = p.disk->damage()) return Status::error(*damage);
    if (stored) return stored;
    // The part's key list promised this key, so not finding it is an error rather than a new span.
    if (!p.keys.empty()) return Status::error("trace rollup part " + std::to_string(p.number) + " lost a row");
  }
  // No part holds the key; this also covers a lone keyless file whose find_row found nothing.
  return std::optional<TraceAggregateRollupRow>();
}

Status TraceAggregateRollupIndex::apply_record(const WalRecord& record) {
  {
    // Every cached session entry is dropped before the record changes a row, under the session
    // cache's own mutex.
    std::lock_guard<std::mutex> lock(session_cache_.mu);
    session_cache_.entries.clear();
  }
  const SpanKey key = record.key();
  auto it = rows_.find(key);
  if (it == rows_.end()) {
    // The first record for a key starts from its newest stored row, so the folded state carries on
    // from the file; an error here returns before rows_ changes.
    ASSIGN_OR_RETURN(std::optional<TraceAggregateRollupRow> stored, newest_part_row(key));
    if (stored) {
      // Records that this in-memory row replaces a stored one.
      shadowing_.insert(key);
    } else {
      stored.emplace();
      stored->trace_id = key.trace_id;
      stored->span_id = key.span_id;
    }
    it = rows_.emplace(key, std::move(*stored)).first;
  }
  it->second.apply_record(record);
  return Status::ok();
}

void TraceAggregateRollupIndex::rebuild(std::span<const WalRecord> records, std::span<const SpanPatch> patches) {
  // The fresh index has no parts, so newest_part_row finds nothing and every row starts from its
  // keys alone.
  TraceAggregateRollupIndex fresh;
  for (const WalRecord& r : records) (void)fresh.apply_record(r);  // in memory: cannot fail
  for (const auto& [key, fields] : patches) {
    auto it = fresh.rows_.find(key);
    // A patch whose key no record created is dropped.
    if (it != fresh.rows_.end()) it->second.apply_fields(fields);
  }
  *this = std::move(fresh);
}

Result<std::vector<TraceAggregateRollupRow>> TraceAggregateRollupIndex::matching_rows(
    const SpanQuery& query, const SearchFilter& filter, const std::vector<SpanKey>* candidates) {
  std::vector<TraceAggregateRollupRow> out;
  // Candidate path: memory rows are checked directly, and only keys absent from memory go to the
  // parts.
  if (candidates) {
    std::vector<SpanKey> stored_keys;
    for (const SpanKey& key : *candidates) {
      auto it = rows_.find(key);
      if (it == rows_.end()) {
        if (!parts_.empty()) stored_keys.push_back(key);
      } else if (rollup_row_meets_query(it->second, query) && it->second.matches_filter(filter)) {
        out.push_back(it->second);
      }
    }
    // A key is offered to every part that may hold it; part_row_live decides which part's copy
    // counts, so at most the live copy is returned.
    for (size_t i = 0; i < parts_.size() && !stored_keys.empty(); ++i) {
      std::vector<SpanKey> mine;
      for (SpanKey key : stored_keys) {
        // An empty key list means the part may hold any key.
        if (!parts_[i].keys.empty() && !std::binary_search(parts_[i].keys.begin(), parts_[i].keys.end(), key)) {
          continue;
        }
        if (part_row_live(i, key)) mine.push_back(key);
      }
      if (mine.empty()) continue;
      std::optional<RollupRows> stored = parts_[i].disk->rows_for_keys(mine, query, filter);
      // One part that cannot answer fails the whole query instead of returning partial rows.
      if (!stored) return Status::error("trace rollup file cannot answer the query");
      out.insert(out.end(), std::make_move_iterator(stored->begin()), std::make_move_iterator(stored->end()));
    }
    return out;
  }
  // Full path: every part is scanned with its page pruning, then memory rows are appended; the
  // result is not in key order.
  for (size_t i = 0; i < parts_.size(); ++i) {
    std::optional<RollupRows> stored = parts_[i].disk->matching_rows(query, filter);
    if (!stored) return Status::error("trace rollup file cannot answer the query");
    for (TraceAggregateRollupRow& row : *stored) {
      if (part_row_live(i, row.key())) out.push_back(std::move(row));
    }
  }
  for (const auto& [key, row] : rows_) {
    if (rollup_row_meets_query(row, query) && row.matches_filter(filter)) out.push_back(row);
  }
  return out;
}

ReadPlanStats TraceAggregateRollupIndex::read_plan(uint64_t spans, bool used_filter_index) const {
  ReadPlanStats stats;
  stats.source = kRollupSource;
  stats.used_filter_index = used_filter_index;
  // Both span counts are the number of spans returned.
  stats.candidate_span_keys = spans;
  stats.matched_spans = spans;
  uint64_t read = 0, total = 0;
  for (const Part& p : parts_) {
    // pages_read is per part and covers only its last query, so the sum describes the query just
    // run.
    read += p.disk->pages_read();
    total += p.disk->pages().size();
  }
  stats.rollup_pages_read = read;
  stats.rollup_pages_total = total;
  return stats;
}

Result<RollupSpans> TraceAggregateRollupIndex::query(const SpanQuery& query, const SearchFilter& filter,
                                                     const std::vector<SpanKey>* candidates) {
  ASSIGN_OR_RETURN(std::vector<TraceAggregateRollupRow> rows, matching_rows(query, filter, candidates));
  // Order the rows by key before converting them, so that the large folded
  // spans are built once in place instead of being moved by the sort.
  std::vector<uint32_t> order(rows.size());
  // Sorts an index permutation instead of the rows; for keys [b, a, c] the order becomes [1, 0,
  // 2].
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  auto by_key = [&rows](uint32_t a, uint32_t b) { return rows[a].key() < rows[b].key(); };
  // The sort is skipped when the rows already arrive in key order.
  if (!std::is_sorted(order.begin(), order.end(), by_key)) std::stable_sort(order.begin(), order.end(), by_key);
  RollupSpans out;
  out.spans.reserve(rows.size());
  for (uint32_t i : order) out.spans.push_back(std::move(rows[i]).to_folded_span());
  out.stats = read_plan(out.spans.size(), filter.narrows());
  return out;
}

Result<ReadPlanStats> TraceAggregateRollupIndex::visit(const SpanQuery& query, const SearchFilter& filter,
                                                      const std::vector<SpanKey>* candidates,
                                                      const RollupRowVisitor& visit) {
  uint64_t rows = 0;
  std::string scratch;
  // Counts every row handed to `visit`, for the read plan's span counts.
  auto count_and_visit = [&](const RollupRowView& view) {
    ++rows;
    visit(view);
  };
  if (candidates) {
    // Candidate reads touch few rows: build them and hand them over.
    ASSIGN_OR_RETURN(std::vector<TraceAggregateRollupRow> found, matching_rows(query, filter, candidates));
    for (const TraceAggregateRollupRow& row : found) visit_rollup_row(row, scratch, count_and_visit);
    return read_plan(rows, filter.narrows());
  }
  for (size_t i = 0; i < parts_.size(); ++i) {
    // Rows that memory or another part overrides are skipped inside the page walk, before any view
    // is built.
    auto overridden = [this, i](const SpanKey& key) { return !part_row_live(i, key); };
    if (!parts_[i].disk->visit_matching(query, filter, overridden, count_and_visit)) {
      // Rows of earlier parts may already have been visited when this error returns.
      return Status::error("trace rollup file cannot answer the query");
    }
  }
  // Memory rows are encoded into `scratch` so that they reach `visit` as views like the stored
  // ones.
  for (const auto& [key, row] : rows_) {
    if (rollup_row_meets_query(row, query) && row.matches_filter(filter)) {
      visit_rollup_row(row, scratch, count_and_visit);
    }
  }
  return read_plan(rows, filter.narrows());
}

Result<RollupTraceSpans> TraceAggregateRollupIndex::query_trace_ids(std::span<const uint64_t> trace_ids,
                                                                     std::optional<uint64_t> tenant) {
  // Duplicate trace ids collapse, and lookups use the set.
  const std::set<uint64_t> ids(trace_ids.begin(), trace_ids.end());
  std::vector<TraceAggregateRollupRow> rows;
  for (size_t i = 0; i < parts_.size(); ++i) {
    std::optional<RollupRows> stored = parts_[i].disk->rows_for_trace_ids(ids, tenant);
    if (!stored) return Status::error("trace rollup file cannot answer the query");
    for (TraceAggregateRollupRow& row : *stored) {
      if (part_row_live(i, row.key())) rows.push_back(std::move(row));
    }
  }
  for (const auto& [key, row] : rows_) {
    // With no tenant given, rows of every tenant match.
    if (ids.count(key.trace_id) && (!tenant || row.tenant_id == tenant)) rows.push_back(row);
  }
  RollupTraceSpans out;
  for (TraceAggregateRollupRow& row : rows) out.traces[row.trace_id].push_back(std::move(row).to_folded_span());
  uint64_t spans = 0;
  for (auto& [trace, list] : out.traces) {
    // Spans within each trace are ordered by span id; rows from parts and memory arrive in no such
    // order.
    std::stable_sort(list.begin(), list.end(),
                     [](const FoldedSpan& a, const FoldedSpan& b) { return a.span_id < b.span_id; });
    spans += list.size();
  }
  out.stats = read_plan(spans, false);
  return out;
}

Status TraceAggregateRollupIndex::save_cache(FileSystem& fs, const std::string& path, uint64_t ident_a,
                                             uint64_t ident_b) {
  // The in-memory rows are written from where they are, not copied (a large
  // index would otherwise need twice its memory to save).
  std::vector<TraceAggregateRollupRow> stored;
  if (!parts_.empty()) {
    // Collects the stored rows of all parts.
    ASSIGN_OR_RETURN(stored, current_rows(0, parts_.size(), false));
  }
  std::vector<const TraceAggregateRollupRow*> rows;
  rows.reserve(stored.size() + rows_.size());
  for (const TraceAggregateRollupRow& row : stored) {
    // A memory row replaces the stored row with the same key, so each key is written once.
    if (!rows_.count(row.key())) rows.push_back(&row);
  }
  for (const auto& [key, row] : rows_) rows.push_back(&row);
  // The pointers address `stored` and rows_, which stay unchanged until write_rows returns.
  return DiskTraceRollup::write_rows(fs, path, ident_a, ident_b, rows);
}

}  // namespace zr
