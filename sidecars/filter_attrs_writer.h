// Writing a filter snapshot a row at a time. FilterFileWriter takes rows in
// key order, as FilterAttrs::encode wrote them, then the posting groups, so
// that it holds only the row directory; PostingCollector gathers the posting
// keys of those rows, grouped in memory while they fit the external sort's
// run budget and through sorted runs past it. A merge of filter parts feeds
// both over several write calls; DiskFilterCache::write_atomic and
// FilterAttrsIndex::write_rows_file feed them at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.h"
#include "util/result.h"
#include "sidecars/filter_attrs_bytes.h"
#include "sidecars/filter_attrs_disk.h"
#include "sidecars/filter_attrs_row.h"
#include "sidecars/filter_attrs_runs.h"

namespace zr {

class FilterFileWriter {
 public:
  static Result<std::unique_ptr<FilterFileWriter>> create(FileSystem& fs, const std::string& path);

  // Appends one row's bytes; keys come in strictly increasing order.
  Status add_row(SpanKey key, std::string_view encoded);
  // Writes the row directory, the groups of `postings`, their directory and
  // the header for the identity pair, and puts the file in place.
  Status finish(uint64_t ident_a, uint64_t ident_b, PostingStream& postings);

  uint64_t rows() const { return rows_; }

 private:
  explicit FilterFileWriter(sidecar::SnapshotWriter w) : w_(std::move(w)) {}

  sidecar::SnapshotWriter w_;
  std::string row_dir_;  // 32 bytes a row
  uint64_t rows_ = 0;
  SpanKey last_;
};

class PostingCollector {
 public:
  // Runs, if any, are named after `runs_beside` (PostingRunBuilder). The run
  // budget is read from ZR_FILTER_POSTING_RUN_BYTES now.
  PostingCollector(FileSystem& fs, std::string runs_beside);

  // Every posting key of `row`, including those an index's budgets would
  // disable; rows come in key order.
  Status add(SpanKey key, const FilterAttrs& row);
  // The groups in (field, value) order, each one's keys ascending. The
  // collector is spent afterwards.
  Result<std::unique_ptr<PostingStream>> finish();

 private:
  FileSystem* fs_;  // not owned
  std::string runs_beside_;
  uint64_t budget_ = 0;
  uint64_t bytes_ = 0;
  std::map<PostingKey, std::vector<SpanKey>> groups_;
  std::unique_ptr<PostingRunBuilder> builder_;  // once past the budget
};

}  // namespace zr
