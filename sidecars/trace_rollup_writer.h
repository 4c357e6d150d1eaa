// RollupFileWriter: writes a trace rollup file from rows handed over one at
// a time in file order, cutting pages as they fill, so that the writer holds
// one page's encoding and the page directory, never the rows. A merge of
// rollup parts feeds it over several write calls; DiskTraceRollup::write_rows
// sorts rows held elsewhere and feeds it at once. The file appears under its
// name only when finished; a writer dropped before removes its temporary file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/crc32.h"
#include "util/result.h"
#include "sidecars/filter_attrs_bytes.h"
#include "sidecars/trace_rollup_disk.h"
#include "sidecars/trace_rollup_row.h"

namespace zr {

// The order of rows in a rollup file: tenant (absent first), project
// attribute (absent first), trace id, span id. Negative, zero or positive.
int compare_rollup_file_order(const TraceAggregateRollupRow& a, const TraceAggregateRollupRow& b);

class RollupFileWriter {
 public:
  static Result<std::unique_ptr<RollupFileWriter>> create(FileSystem& fs, const std::string& path);

  // Appends a row; each row must come after the previous one in file order.
  Status add(const TraceAggregateRollupRow& row);
  // Writes the last page, the page directory and the header for the
  // identity pair, and puts the file in place.
  Status finish(uint64_t ident_a, uint64_t ident_b);

  uint64_t rows() const { return rows_; }

 private:
  explicit RollupFileWriter(sidecar::SnapshotWriter w) : w_(std::move(w)) {}
  Status close_page();

  sidecar::SnapshotWriter w_;
  std::vector<RollupPageRef> pages_;
  RollupPageRef page_;  // the page being written, while page_rows_ > 0
  uint32_t page_rows_ = 0;
  Crc32 page_crc_;
  std::string enc_;
  uint64_t rows_ = 0;
  // The last row's place in file order.
  OptU64 last_tenant_;
  OptStr last_project_;
  SpanKey last_key_;
};

}  // namespace zr
