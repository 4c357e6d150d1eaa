// DiskTraceRollup: serves a saved trace_rollup.dat page by page. Only the
// page directory (tenant, project, trace-id range and time range of each
// page) is held in memory; a query reads just the pages it can match, and
// decoded pages are kept in a byte-bounded least-recently-used cache. Also
// the snapshot writer of the file.
//
// Every page is checked against its CRC-32 when it is read. A mismatch is
// remembered as the reader's damage: the read fails (nothing), and damage()
// says why, so the owner rebuilds the rollup instead of trusting the file.
//
// Used only under the rollup index's mutex. Cached pages are shared
// read-only vectors, so rows stay valid after the cache evicts their page.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/result.h"
#include "sidecars/filter_attrs_bytes.h"
#include "sidecars/filter_attrs_search.h"
#include "sidecars/trace_rollup_format.h"
#include "sidecars/trace_rollup_row.h"
#include "sidecars/trace_rollup_view.h"

namespace zr {

using RollupRows = std::vector<TraceAggregateRollupRow>;
using RollupPage = std::shared_ptr<const RollupRows>;

struct RollupPageRef {
  OptU64 tenant_id;
  OptStr project_id;
  uint64_t first_trace_id = 0;
  uint64_t last_trace_id = 0;
  int64_t min_first_ts = 0;
  int64_t max_last_ts = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint32_t row_count = 0;
  uint32_t crc = 0;  // of the page's bytes
};

class DiskTraceRollup {
 public:
  // Opens `path` through `fs` when every structural and checksum check
  // passes, the version is the current one and the header records the same
  // identity pair; otherwise an error saying why the file was rejected:
  // kDataLoss when the header or the directory fails its checksum,
  // kNotFound when the file is missing. A page may not claim more rows than
  // its length can hold. The page cache budget is read from
  // ZR_ROLLUP_PAGE_CACHE_BYTES now. Pages are later read from the open
  // descriptor.
  static Result<std::unique_ptr<DiskTraceRollup>> open(FileSystem& fs, const std::string& path, uint64_t ident_a,
                                                       uint64_t ident_b);

  // The decoded rows of page `index`; nothing when it cannot be read or
  // decoded exactly.
  RollupPage load_page(size_t index);
  // The same, neither from nor into the page cache: for a reader that
  // passes over every page once (a merge).
  RollupPage read_page(size_t index);

  // The rows that meet the query and the filter, reading only the pages
  // that can hold such rows. Nothing when the query and the filter ask for
  // different traces or tenants, or when a selected page cannot be read.
  std::optional<RollupRows> matching_rows(const SpanQuery& query, const SearchFilter& filter);
  // Calls `visit` for every row of matching_rows whose key `skip` does not
  // rule out, as a view into the checked page bytes: no row is built, and
  // the page cache is neither used nor filled. False in the cases where
  // matching_rows answers nothing; `visit` may have run by then.
  bool visit_matching(const SpanQuery& query, const SearchFilter& filter,
                      const std::function<bool(const SpanKey&)>& skip, const RollupRowVisitor& visit);
  // The rows among `keys` (ascending, unique) that meet the query and the
  // filter. Reads only the rows themselves, found through each touched
  // page's key index (built on first use). Nothing in the same cases as
  // matching_rows.
  std::optional<RollupRows> rows_for_keys(std::span<const SpanKey> keys, const SpanQuery& query,
                                          const SearchFilter& filter);
  // The rows of the given traces (and of `tenant`, when given).
  std::optional<RollupRows> rows_for_trace_ids(const std::set<uint64_t>& trace_ids, std::optional<uint64_t> tenant);
  // The stored row of one span; nothing when absent or unreadable.
  std::optional<TraceAggregateRollupRow> find_row(uint64_t trace_id, uint64_t span_id);
  // Every row in file order; nothing when any page cannot be read.
  std::optional<RollupRows> all_rows();

  // Writes a version-5 snapshot of `rows` (any order). The previous file
  // stays in place on error.
  static Status write_atomic(FileSystem& fs, const std::string& path, uint64_t ident_a, uint64_t ident_b,
                             RollupRows rows);
  // The same from rows held elsewhere, which are neither copied nor moved.
  static Status write_rows(FileSystem& fs, const std::string& path, uint64_t ident_a, uint64_t ident_b,
                           std::span<const TraceAggregateRollupRow* const> rows);

  const std::vector<RollupPageRef>& pages() const { return pages_; }
  uint64_t row_count() const { return row_count_; }
  // Why a page read since open did not match its checksum; null while every
  // read checked out.
  const std::string* damage() const { return damage_.empty() ? nullptr : &damage_; }
  // Pages the last query selected or read.
  uint64_t pages_read() const { return pages_read_; }
  // Page cache state, for tests and diagnostics.
  size_t cached_pages() const { return cache_.size(); }
  uint64_t cached_bytes() const { return cache_bytes_; }
  // Pages decoded from the file since open (cache misses).
  uint64_t page_decodes() const { return page_decodes_; }

 private:
  struct CachedPage {
    RollupPage rows;
    std::list<size_t>::iterator lru_pos;
  };

  // Where one row of a page lies: its key, offset in the page and length,
  // and the CRC-32 of its bytes as read from the checked page.
  struct RowRef {
    SpanKey key;
    uint32_t offset = 0;
    uint32_t length = 0;
    uint32_t crc = 0;
  };
  // Page pruning shared by the queries: the pages whose directory entries
  // can hold rows meeting the query and the filter; nothing when the two
  // name different traces or tenants.
  std::optional<std::vector<size_t>> select_pages(const SpanQuery& query, const SearchFilter& filter) const;
  // Reads page `index` into `out` and checks it against its checksum.
  bool read_page_into(size_t index, std::string& out);
  // Reads page `index` into `scratch_`.
  bool read_page_bytes(size_t index) { return read_page_into(index, scratch_); }
  void note_damage(std::string what);
  // Walks the page bytes in `scratch_`, appending the rows that meet the
  // query and the filter to `out` (when given) and recording the page's row
  // references when it has none yet. False when the bytes are not exactly
  // the page's rows.
  bool scan_page_bytes(size_t index, const SpanQuery& query, const SearchFilter& filter, RollupRows* out);
  // The rows of one page by key, and a one-hash filter of its trace ids: pages
  // of different projects cover overlapping trace-id ranges, so most keys
  // looked up in a page are not there, and the filter rules them out
  // without a search.
  struct PageRows {
    static constexpr uint64_t kTraceBits = 4096;  // trace_bit() in the .cc yields 12 bits
    std::vector<RowRef> refs;  // sorted by key; empty until first built
    std::vector<uint64_t> trace_bits;
    bool may_hold_trace(uint64_t trace_id) const;
  };
  // The page's row references; null when unreadable.
  const PageRows* page_rows(size_t index);

  DiskTraceRollup() = default;

  std::string path_;
  ScopedFd fd_;
  uint32_t version_ = rollup_format::kRowVersion;  // of the row encoding
  std::string damage_;
  uint64_t row_count_ = 0;
  std::vector<RollupPageRef> pages_;
  uint64_t pages_read_ = 0;
  uint64_t page_decodes_ = 0;

  std::vector<PageRows> page_rows_;  // per page
  std::string scratch_;                       // raw bytes of the page being scanned

  std::list<size_t> lru_;  // front is the least recently used
  std::unordered_map<size_t, CachedPage> cache_;
  uint64_t cache_bytes_ = 0;
  uint64_t cache_budget_ = rollup_format::kDefaultPageCacheBytes;
};

}  // namespace zr
