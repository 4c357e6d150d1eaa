// Opening and serving trace_rollup.dat: structural and checksum checks, the
// page cache and the page-pruned reads.
#include "sidecars/trace_rollup_disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "util/env_number.h"
#include "util/file_system.h"
#include "util/file_util.h"
#include "util/saturating.h"
#include "util/crc32.h"
#include "sidecars/trace_rollup_view.h"

namespace zr {

namespace {

namespace rf = rollup_format;

// The bit of a page's trace filter that stands for a trace id.
uint64_t trace_bit(uint64_t trace_id) {
  // Only the top 12 bits of the product are kept, so the result is always below 4,096.
  return (trace_id * 0x9E3779B97F4A7C15ull) >> (64 - 12);  // 4,096 bits
}

// Wanted rows at most this far apart are fetched by one read.
constexpr uint64_t kReadGapBytes = 8192;


// A directory entry's fields in file order. Any short or invalid field makes the whole parse fail.
bool parse_page_ref(Cur& r, RollupPageRef& p) {
  return r.opt_u64(p.tenant_id) && r.opt_text(p.project_id) && r.u64(p.first_trace_id) && r.u64(p.last_trace_id) &&
         r.i64(p.min_first_ts) && r.i64(p.max_last_ts) && r.u64(p.offset) && r.u64(p.length) && r.u32(p.row_count) &&
         r.u32(p.crc);
}

}  // namespace

Result<std::unique_ptr<DiskTraceRollup>> DiskTraceRollup::open(FileSystem& fs, const std::string& path, uint64_t ident_a,
                                                               uint64_t ident_b) {
  using Opened = Result<std::unique_ptr<DiskTraceRollup>>;
  auto reject = [&](const std::string& why) { return Opened::error(path + ": " + why); };
  auto damaged = [&](const char* what) {
    return Opened::error(StatusCode::kDataLoss, path + ": " + what + " does not match its checksum");
  };
  auto unreadable = [&](const char* what, const Status& st) {
    return reject(std::string(what) + " unreadable: " + st.message());
  };
  Result<ScopedFd> opened = fs.open(path, OpenMode::kRead);
  // A failed open is kNotFound only when the file does not exist; an existing file that cannot be
  // opened is kInternal.
  if (!opened) return Opened::error(file_exists(fs, path) ? StatusCode::kInternal : StatusCode::kNotFound, opened.message());
  ScopedFd fd = std::move(opened).value();
  Result<struct stat> stat_of = fs.fstat(fd.get(), path);
  if (!stat_of) return reject(stat_of.message());
  const struct stat& st = *stat_of;
  // The size is checked before reading, so the header read below never runs past the end of the
  // file.
  if (st.st_size < static_cast<off_t>(rf::kHeaderSize)) return reject("shorter than its header");
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);

  std::string buf;
  if (Status read = read_section(fs, fd.get(), buf, rf::kHeaderSize, 0, path); !read) return unreadable("header", read);
  const char* h = buf.data();
  const uint32_t magic = load_u32(h), version = load_u32(h + 4);
  const uint64_t total_rows = load_u64(h + 24), page_count = load_u64(h + 32), pages_off = load_u64(h + 40),
                 dir_off = load_u64(h + 48), dir_len = load_u64(h + 56);
  if (magic != rf::kMagic) return reject("unknown magic");
  if (version != rf::kVersion) return reject("unsupported version " + std::to_string(version));
  // Checked before the identity, so that a flipped identity bit reads as
  // damage rather than as a file of another manifest.
  if (load_u32(h + rf::kOffHeaderCrc) != crc32(std::string_view(buf).substr(0, rf::kOffHeaderCrc))) {
    return damaged("header");
  }
  if (load_u64(h + 8) != ident_a || load_u64(h + 16) != ident_b) return reject("describes another manifest");
  const uint32_t dir_crc = load_u32(h + rf::kOffDirCrc);
  uint64_t dir_end;
  // Pages must start right after the header, and the directory must end exactly at the file's end.
  // checked_add rejects an offset plus length that wraps.
  if (pages_off != rf::kHeaderSize || dir_off < rf::kHeaderSize ||
      !checked_add(dir_off, dir_len, dir_end) || dir_end != file_size) {
    return reject("sections do not tile the file");
  }

  std::unique_ptr<DiskTraceRollup> disk(new DiskTraceRollup());
  // `buf` is reused; the header bytes are no longer needed once their fields are loaded.
  if (Status read = read_section(fs, fd.get(), buf, dir_len, dir_off, path); !read) return unreadable("page directory", read);
  if (crc32(buf) != dir_crc) return damaged("page directory");
  Cur r = sidecar::strict_cursor(buf);
  uint64_t rows = 0, prev_end = rf::kHeaderSize;
  for (uint64_t i = 0; i < page_count; ++i) {
    RollupPageRef p;
    uint64_t end;
    if (!parse_page_ref(r, p)) return reject("page directory entry " + std::to_string(i) + " does not decode");
    // Pages must rise and not overlap. For example, a page at 200 of length 50 ends at 250, so the
    // next page may not start before 250, and no page may reach past dir_off.
    if (p.last_trace_id < p.first_trace_id || p.max_last_ts < p.min_first_ts ||
        !checked_add(p.offset, p.length, end) || end > dir_off || p.offset < prev_end) {
      return reject("page " + std::to_string(i) + " lies outside the pages section or out of order");
    }
    // The row count sizes what decoding the page reserves: it must fit the
    // page's bytes before anything is allocated for it.
    if (p.row_count < 1 || p.row_count > p.length / rf::kMinRowBytes) {
      return reject("page " + std::to_string(i) + " claims " + std::to_string(p.row_count) + " rows in " +
                    std::to_string(p.length) + " bytes");
    }
    // The sum is checked for overflow, so that it can be compared with the header's total.
    if (!checked_add(rows, uint64_t{p.row_count}, rows)) return reject("row counts overflow");
    prev_end = end;
    disk->pages_.push_back(std::move(p));
  }
  if (!r.at_end()) return reject("bytes after the last page directory entry");
  if (rows != total_rows) return reject("page row counts do not add up to the header's");

  disk->path_ = path;
  disk->fd_ = std::move(fd);
  disk->row_count_ = total_rows;
  // One PageRows slot per page, filled lazily when a page's row references are first built.
  disk->page_rows_.resize(disk->pages_.size());
  // The cache budget is read from the environment once per open, with a default when the variable
  // is unset.
  disk->cache_budget_ = env_u64_or(rf::kPageCacheEnv, rf::kDefaultPageCacheBytes);
  return Opened(std::move(disk));
}

RollupPage DiskTraceRollup::load_page(size_t index) {
  if (index >= pages_.size()) return nullptr;
  // A hit moves the page to the back of the LRU list, which marks it most recently used.
  if (auto it = cache_.find(index); it != cache_.end()) {
    lru_.splice(lru_.end(), lru_, it->second.lru_pos);
    return it->second.rows;
  }
  RollupPage page = read_page(index);
  if (!page) return nullptr;
  const RollupPageRef& ref = pages_[index];
  // A page larger than the whole budget is returned without caching, so it cannot evict everything
  // else.
  if (ref.length > cache_budget_) return page;
  // Least recently used pages are evicted from the front until the new page fits. The cache is
  // charged by each page's on-disk length.
  while (saturating_add(cache_bytes_, ref.length) > cache_budget_ && !lru_.empty()) {
    size_t victim = lru_.front();
    lru_.pop_front();
    auto it = cache_.find(victim);
    // A victim no longer in the map is skipped; its list node is already gone.
    if (it == cache_.end()) continue;
    cache_bytes_ = saturating_sub(cache_bytes_, pages_[victim].length);
    cache_.erase(it);
  }
  lru_.push_back(index);
  // The stored list iterator lets a later hit splice the node without searching the list.
  cache_.emplace(index, CachedPage{page, std::prev(lru_.end())});
  cache_bytes_ = saturating_add(cache_bytes_, ref.length);
  return page;
}

RollupPage DiskTraceRollup::read_page(size_t index) {
  if (index >= pages_.size()) return nullptr;
  const RollupPageRef& ref = pages_[index];
  std::string bytes;
  if (!read_page_into(index, bytes)) return nullptr;
  auto rows = std::make_shared<RollupRows>();
  // This reserve is bounded, because open rejected any row count above length / kMinRowBytes.
  rows->reserve(ref.row_count);
  std::string_view rest(bytes);
  for (uint32_t i = 0; i < ref.row_count; ++i) {
    size_t used = 0;
    // Each decode reports how many bytes it used, and `rest` advances by that amount to the next
    // row.
    std::optional<TraceAggregateRollupRow> row = TraceAggregateRollupRow::decode(rest, version_, &used);
    if (!row) return nullptr;
    rows->push_back(std::move(*row));
    rest.remove_prefix(used);
  }
  if (!rest.empty()) return nullptr;  // bytes left over after the last row
  // Counts only successful decodes; failed and cached pages are not counted.
  ++page_decodes_;
  return rows;
}

std::optional<std::vector<size_t>> DiskTraceRollup::select_pages(const SpanQuery& query,
                                                                 const SearchFilter& filter) const {
  // When query and filter name different traces or tenants, no selection is returned rather than
  // an empty one, and callers pass that on as a failure.
  if (query.trace_id && filter.trace_id && *query.trace_id != *filter.trace_id) return std::nullopt;
  if (query.tenant_id && filter.tenant_id && *query.tenant_id != *filter.tenant_id) return std::nullopt;
  // The query's value wins when present; otherwise the filter's is used.
  const std::optional<uint64_t> trace = query.trace_id ? query.trace_id : filter.trace_id;
  const std::optional<uint64_t> tenant = query.tenant_id ? query.tenant_id : filter.tenant_id;
  // A row meets both time conditions when last_ts >= start and first_ts <=
  // end. With start > end that still holds for a span that straddles the
  // gap, so a crossed window prunes pages like any other and is not empty.
  const int64_t start = filter.from ? std::max(query.start, *filter.from) : query.start;
  const int64_t end = filter.to ? std::min(query.end, *filter.to) : query.end;
  const std::string* project = nullptr;
  // A project condition comes from the filter's attributes under kProjectAttr.
  if (auto it = filter.attrs.find(rf::kProjectAttr); it != filter.attrs.end()) project = &it->second;

  std::vector<size_t> selected;
  for (size_t i = 0; i < pages_.size(); ++i) {
    const RollupPageRef& p = pages_[i];
    // Optional comparison: when a tenant is wanted, a page without a tenant id is skipped as well.
    if (tenant && p.tenant_id != tenant) continue;
    if (project && (!p.project_id || *p.project_id != *project)) continue;
    if (trace && (*trace < p.first_trace_id || *trace > p.last_trace_id)) continue;
    // A page is kept when its time span overlaps [start, end].
    if (p.max_last_ts < start || p.min_first_ts > end) continue;
    selected.push_back(i);
  }
  return selected;
}

void DiskTraceRollup::note_damage(std::string what) {
  // Only the first damage found is kept; later reports leave the message unchanged.
  if (damage_.empty()) damage_ = path_ + ": " + std::move(what);
}

bool DiskTraceRollup::read_page_into(size_t index, std::string& out) {
  const RollupPageRef& ref = pages_[index];
  // The page's bytes are read at the offsets recorded in its directory entry and checked against
  // that entry's CRC.
  if (!read_section(fd_.get(), out, ref.length, ref.offset)) return false;
  if (crc32(out) != ref.crc) {
    note_damage("page " + std::to_string(index) + " at offset " + std::to_string(ref.offset) +
                " does not match its checksum");
    return false;
  }
  return true;
}

bool DiskTraceRollup::scan_page_bytes(size_t index, const SpanQuery& query, const SearchFilter& filter,
                                      RollupRows* out) {
  const RollupPageRef& ref = pages_[index];
  PageRows& rows = page_rows_[index];
  // Row references are built only on the first scan of a page, and only while page offsets fit in
  // 32 bits. Callers fill scratch_ with read_page_bytes first.
  const bool record_refs = rows.refs.empty() && scratch_.size() <= UINT32_MAX;
  std::vector<RowRef> built;
  if (record_refs) built.reserve(ref.row_count);
  std::string_view rest(scratch_);
  for (uint32_t i = 0; i < ref.row_count; ++i) {
    RollupRowView view;
    if (!RollupRowView::parse(rest, version_, view)) return false;
    const std::string_view row_bytes = rest.substr(0, view.size);
    if (record_refs) {
      // The offset is relative to the page's start, and each row keeps its own CRC so that it can
      // later be read and checked alone.
      built.push_back(RowRef{view.key(), static_cast<uint32_t>(row_bytes.data() - scratch_.data()),
                             static_cast<uint32_t>(view.size), crc32(row_bytes)});
    }
    // A row whose attributes are not ascending cannot be judged from the view, so it is decoded
    // and tested in full below.
    if (out != nullptr && (!view.attrs_ascending || view.meets(query, filter))) {
      size_t used = 0;
      std::optional<TraceAggregateRollupRow> row = TraceAggregateRollupRow::decode(row_bytes, version_, &used);
      // The full decode must consume exactly the bytes the view measured, or the page counts as
      // malformed.
      if (!row || used != view.size) return false;
      if (view.attrs_ascending || (rollup_row_meets_query(*row, query) && row->matches_filter(filter))) {
        out->push_back(std::move(*row));
      }
    }
    rest.remove_prefix(view.size);
  }
  if (!rest.empty()) return false;  // bytes left over after the last row
  if (record_refs) {
    auto by_key = [](const RowRef& a, const RowRef& b) { return a.key < b.key; };
    // References are sorted by key so that rows_for_keys can binary-search them.
    if (!std::is_sorted(built.begin(), built.end(), by_key)) std::sort(built.begin(), built.end(), by_key);
    // The trace filter is rebuilt from scratch: one bit per referenced row's trace id.
    rows.trace_bits.assign(PageRows::kTraceBits / 64, 0);
    for (const RowRef& ref : built) {
      const uint64_t bit = trace_bit(ref.key.trace_id);
      rows.trace_bits[bit / 64] |= uint64_t{1} << (bit % 64);
    }
    rows.refs = std::move(built);
  }
  return true;
}

// False means no row of this page has the trace. True may be a collision of two trace ids on one
// bit.
bool DiskTraceRollup::PageRows::may_hold_trace(uint64_t trace_id) const {
  const uint64_t bit = trace_bit(trace_id);
  return (trace_bits[bit / 64] >> (bit % 64)) & 1;
}

const DiskTraceRollup::PageRows* DiskTraceRollup::page_rows(size_t index) {
  if (page_rows_[index].refs.empty()) {
    // An empty query and filter with a null output only record the row references; no rows are
    // decoded.
    if (!read_page_bytes(index) || !scan_page_bytes(index, SpanQuery{}, SearchFilter{}, nullptr)) return nullptr;
    if (page_rows_[index].refs.empty()) return nullptr;  // a page too large to reference
  }
  return &page_rows_[index];
}

std::optional<RollupRows> DiskTraceRollup::matching_rows(const SpanQuery& query, const SearchFilter& filter) {
  std::optional<std::vector<size_t>> selected = select_pages(query, filter);
  if (!selected) return std::nullopt;
  // Counts every selected page, including those answered from the cache.
  pages_read_ = selected->size();
  RollupRows out;
  for (size_t i : *selected) {
    // A cached page is filtered from its decoded rows without touching the file.
    if (auto it = cache_.find(i); it != cache_.end()) {
      for (const TraceAggregateRollupRow& row : *it->second.rows) {
        if (rollup_row_meets_query(row, query) && row.matches_filter(filter)) out.push_back(row);
      }
      continue;
    }
    // Any read or parse failure abandons the whole result instead of returning part of it.
    if (!read_page_bytes(i) || !scan_page_bytes(i, query, filter, &out)) return std::nullopt;
  }
  return out;
}

bool DiskTraceRollup::visit_matching(const SpanQuery& query, const SearchFilter& filter,
                                     const std::function<bool(const SpanKey&)>& skip,
                                     const RollupRowVisitor& visit) {
  std::optional<std::vector<size_t>> selected = select_pages(query, filter);
  if (!selected) return false;
  pages_read_ = selected->size();
  std::string scratch;  // a row re-encoded after a full decode
  for (size_t i : *selected) {
    if (!read_page_bytes(i)) return false;
    std::string_view rest(scratch_);
    for (uint32_t n = 0; n < pages_[i].row_count; ++n) {
      RollupRowView view;
      if (!RollupRowView::parse(rest, version_, view)) return false;
      const std::string_view row_bytes = rest.substr(0, view.size);
      rest.remove_prefix(view.size);
      // Skipped keys are dropped before any decode or filter work.
      if (skip(view.key())) continue;
      if (view.attrs_ascending) {
        if (!view.meets(query, filter)) continue;
        // A kept row must decode, as in matching_rows: check its texts too.
        if (!view.texts_valid()) return false;
        visit(view);
        continue;
      }
      size_t used = 0;
      std::optional<TraceAggregateRollupRow> row = TraceAggregateRollupRow::decode(row_bytes, version_, &used);
      if (!row || used != row_bytes.size()) return false;
      // Rows whose attributes are not ascending are fully decoded and checked, then passed to
      // visit_rollup_row using `scratch`.
      if (rollup_row_meets_query(*row, query) && row->matches_filter(filter)) visit_rollup_row(*row, scratch, visit);
    }
    if (!rest.empty()) return false;  // bytes left over after the last row
  }
  return true;
}

std::optional<RollupRows> DiskTraceRollup::rows_for_keys(std::span<const SpanKey> keys, const SpanQuery& query,
                                                         const SearchFilter& filter) {
  std::optional<std::vector<size_t>> selected = select_pages(query, filter);
  if (!selected) return std::nullopt;
  pages_read_ = 0;
  RollupRows out;
  std::string row_bytes;
  std::vector<const RowRef*> hits;
  for (size_t i : *selected) {
    const RollupPageRef& page = pages_[i];
    // `keys` must be sorted ascending. This finds the first key whose trace id could fall in this
    // page.
    auto first = std::lower_bound(keys.begin(), keys.end(), SpanKey{page.first_trace_id, 0});
    if (first == keys.end() || first->trace_id > page.last_trace_id) continue;
    // Only pages that have at least one candidate key count as read.
    ++pages_read_;
    const PageRows* rows = page_rows(i);
    if (!rows) return std::nullopt;
    const std::vector<RowRef>* refs = &rows->refs;
    hits.clear();
    for (auto k = first; k != keys.end() && k->trace_id <= page.last_trace_id; ++k) {
      // The page's trace filter skips most absent keys without a binary search.
      if (!rows->may_hold_trace(k->trace_id)) continue;
      auto at = std::lower_bound(refs->begin(), refs->end(), *k,
                                 [](const RowRef& r, const SpanKey& key) { return r.key < key; });
      // The exact key must match; a row sharing only the trace id is not a hit.
      if (at != refs->end() && at->key == *k) hits.push_back(&*at);
    }
    // Rows close together in the file are read together: a gap of a few
    // kilobytes costs less to copy than another read call.
    std::sort(hits.begin(), hits.end(), [](const RowRef* x, const RowRef* y) { return x->offset < y->offset; });
    for (size_t h = 0; h < hits.size();) {
      const uint64_t run_begin = hits[h]->offset;
      uint64_t run_end = run_begin + hits[h]->length;
      size_t last = h + 1;
      // Hits merge while the gap stays within 8,192 bytes. With rows at 0 (length 100) and at
      // 5,000 (length 200), one read covers 0..5,200; a row at 20,000 starts a new read.
      while (last < hits.size() && hits[last]->offset <= run_end + kReadGapBytes) {
        run_end = std::max<uint64_t>(run_end, uint64_t{hits[last]->offset} + hits[last]->length);
        ++last;
      }
      // Row offsets are relative to the page, so the page's file offset is added.
      if (!read_section(fd_.get(), row_bytes, run_end - run_begin, page.offset + run_begin)) return std::nullopt;
      for (; h < last; ++h) {
        const std::string_view bytes = std::string_view(row_bytes).substr(hits[h]->offset - run_begin, hits[h]->length);
        // Each row is checked against its own CRC, since the whole page is not read or checked
        // here.
        if (crc32(bytes) != hits[h]->crc) {
          note_damage("row " + std::to_string(hits[h]->key.trace_id) + "/" + std::to_string(hits[h]->key.span_id) +
                      " of page " + std::to_string(i) + " does not match its checksum");
          return std::nullopt;
        }
        size_t used = 0;
        std::optional<TraceAggregateRollupRow> row = TraceAggregateRollupRow::decode(bytes, version_, &used);
        if (!row || used != bytes.size()) return std::nullopt;
        if (rollup_row_meets_query(*row, query) && row->matches_filter(filter)) out.push_back(std::move(*row));
      }
    }
  }
  return out;
}

std::optional<RollupRows> DiskTraceRollup::rows_for_trace_ids(const std::set<uint64_t>& trace_ids,
                                                              std::optional<uint64_t> tenant) {
  // An empty set returns no rows and reports zero pages read without scanning the directory.
  if (trace_ids.empty()) {
    pages_read_ = 0;
    return RollupRows{};
  }
  RollupRows out;
  uint64_t loaded = 0;
  for (size_t i = 0; i < pages_.size(); ++i) {
    const RollupPageRef& p = pages_[i];
    if (tenant && p.tenant_id != tenant) continue;
    auto first = trace_ids.lower_bound(p.first_trace_id);
    // The first wanted trace id at or after the page's first id must not pass its last id;
    // otherwise no wanted trace falls in the page.
    if (first == trace_ids.end() || *first > p.last_trace_id) continue;
    RollupPage page = load_page(i);
    // The failing page is counted too, so pages_read_ includes it when the call fails.
    ++loaded;
    if (!page) {
      pages_read_ = loaded;
      return std::nullopt;
    }
    for (const TraceAggregateRollupRow& row : *page) {
      // Pages carry one tenant id, but rows are still checked one by one against both the trace
      // set and the tenant.
      if (trace_ids.count(row.trace_id) && (!tenant || row.tenant_id == tenant)) out.push_back(row);
    }
  }
  pages_read_ = loaded;
  return out;
}

std::optional<TraceAggregateRollupRow> DiskTraceRollup::find_row(uint64_t trace_id, uint64_t span_id) {
  // Every page whose trace range contains the id is searched, and the first row with the same span
  // id is returned.
  for (size_t i = 0; i < pages_.size(); ++i) {
    if (trace_id < pages_[i].first_trace_id || trace_id > pages_[i].last_trace_id) continue;
    RollupPage page = load_page(i);
    // A page that fails to load ends the search with no row, the same as when nothing is found.
    if (!page) return std::nullopt;
    for (const TraceAggregateRollupRow& row : *page) {
      if (row.trace_id == trace_id && row.span_id == span_id) return row;
    }
  }
  return std::nullopt;
}

std::optional<RollupRows> DiskTraceRollup::all_rows() {
  pages_read_ = pages_.size();
  RollupRows out;
  // The reserve is capped at 1,048,576 rows, so a large row count does not allocate everything up
  // front.
  out.reserve(static_cast<size_t>(std::min<uint64_t>(row_count_, 1u << 20)));
  for (size_t i = 0; i < pages_.size(); ++i) {
    RollupPage page = load_page(i);
    if (!page) return std::nullopt;
    out.insert(out.end(), page->begin(), page->end());
  }
  return out;
}

}  // namespace zr
