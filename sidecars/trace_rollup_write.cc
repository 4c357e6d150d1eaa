// Writing trace_rollup.dat: rows in file order cut into pages of one tenant
// and project each (RollupFileWriter), then the page directory and the
// header; write_rows sorts rows held elsewhere into that order first.
#include <algorithm>
#include <filesystem>
#include <numeric>

#include "util/file_util.h"
#include "sidecars/trace_rollup_disk.h"
#include "sidecars/trace_rollup_writer.h"
#include "util/crc32.h"

namespace zr {

namespace {

namespace rf = rollup_format;
using namespace sidecar;

// Returns a pointer into the row's own attribute map, valid only while the row lives unchanged.
const std::string* project_of(const TraceAggregateRollupRow& row) {
  auto it = row.attrs.find(rf::kProjectAttr);
  return it == row.attrs.end() ? nullptr : &it->second;
}

// Absent sorts first, then by value.
int compare_project(const std::string* a, const std::string* b) {
  // When either side is absent: a absent and b present gives 0-1=-1, a present and b absent gives
  // 1, and both absent gives 0.
  if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
  int c = a->compare(*b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

void put_page_ref(std::string& out, const RollupPageRef& p) {
  put_opt_u64(out, p.tenant_id);
  put_opt_text(out, p.project_id);
  put_u64(out, p.first_trace_id);
  put_u64(out, p.last_trace_id);
  put_i64(out, p.min_first_ts);
  put_i64(out, p.max_last_ts);
  put_u64(out, p.offset);
  put_u64(out, p.length);
  put_u32(out, p.row_count);
  put_u32(out, p.crc);
}

}  // namespace

int compare_rollup_file_order(const TraceAggregateRollupRow& a, const TraceAggregateRollupRow& b) {
  // std::optional ordering puts an absent tenant before every present one.
  if (a.tenant_id != b.tenant_id) return a.tenant_id < b.tenant_id ? -1 : 1;  // nullopt < any value
  if (int c = compare_project(project_of(a), project_of(b)); c != 0) return c;
  // Equal keys give 0. add rejects such a row, so a file never holds two rows with the same
  // tenant, project and span key.
  if (a.key() == b.key()) return 0;
  return a.key() < b.key() ? -1 : 1;
}

Result<std::unique_ptr<RollupFileWriter>> RollupFileWriter::create(FileSystem& fs, const std::string& path) {
  if (path.empty()) return Status::error("trace rollup path is empty");
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) RETURN_IF_ERROR(fs.create_dirs(parent.string()));
  // Output goes to a sibling path with a tmp extension and is moved to `path` only by commit in
  // finish.
  ASSIGN_OR_RETURN(SnapshotWriter w, SnapshotWriter::create(with_extension(path, "tmp"), path, rf::kWriteBuffer, fs));
  // A zero-filled placeholder reserves the header, so rows start at kHeaderSize. finish overwrites
  // it at offset 0.
  RETURN_IF_ERROR(w.write(std::string(rf::kHeaderSize, '\0')));
  return std::unique_ptr<RollupFileWriter>(new RollupFileWriter(std::move(w)));
}

Status RollupFileWriter::add(const TraceAggregateRollupRow& row) {
  const std::string* project = project_of(row);
  const std::string* last_project = last_project_ ? &*last_project_ : nullptr;
  if (rows_ > 0) {
    // c > 0 means the new row sorts before the previous one. With c == 0 the span key must
    // strictly increase, so a repeated key, such as trace 5 span 2 twice, is rejected.
    int c = row.tenant_id == last_tenant_ ? compare_project(last_project, project) : (last_tenant_ < row.tenant_id ? -1 : 1);
    if (c > 0 || (c == 0 && !(last_key_ < row.key()))) return Status::error("trace rollup rows are not in file order");
  }
  // A page holds one tenant and project, and at most kMaxPageRows rows.
  if (page_rows_ > 0 &&
      (page_rows_ == rf::kMaxPageRows || row.tenant_id != last_tenant_ || compare_project(last_project, project) != 0)) {
    // A page closes when it is full, or when the tenant or project differs from the previous
    // row's.
    RETURN_IF_ERROR(close_page());
  }
  if (page_rows_ == 0) {
    page_ = RollupPageRef();
    page_.tenant_id = row.tenant_id;
    if (project) page_.project_id = *project;
    page_.first_trace_id = row.trace_id;
    page_.min_first_ts = row.first_ts;
    page_.max_last_ts = row.last_ts;
    // The offset is taken before this row's bytes are written, so it marks the page's first byte.
    page_.offset = w_.offset();
    page_crc_ = Crc32();
  }
  page_.last_trace_id = row.trace_id;
  page_.min_first_ts = std::min(page_.min_first_ts, row.first_ts);
  page_.max_last_ts = std::max(page_.max_last_ts, row.last_ts);
  enc_.clear();
  row.encode(enc_);
  // The CRC covers exactly the bytes written for the page, in order.
  page_crc_.update(enc_);
  RETURN_IF_ERROR(w_.write(enc_));
  ++page_rows_;
  ++rows_;
  last_tenant_ = row.tenant_id;
  if (project) {
    last_project_ = *project;
  } else {
    last_project_.reset();
  }
  last_key_ = row.key();
  return Status::ok();
}

Status RollupFileWriter::close_page() {
  page_.crc = page_crc_.finish();
  // The length is everything written since the page's offset, which is all of its rows' encodings.
  page_.length = w_.offset() - page_.offset;
  page_.row_count = page_rows_;
  pages_.push_back(std::move(page_));
  page_rows_ = 0;
  return Status::ok();
}

// With no rows added there are no pages, so the directory is empty and the header counts are zero.
Status RollupFileWriter::finish(uint64_t ident_a, uint64_t ident_b) {
  if (page_rows_ > 0) RETURN_IF_ERROR(close_page());
  const uint64_t dir_off = w_.offset();
  std::string dir;
  for (const RollupPageRef& p : pages_) put_page_ref(dir, p);
  RETURN_IF_ERROR(w_.write(dir));

  std::string header;
  put_u32(header, rf::kMagic);
  put_u32(header, rf::kVersion);
  put_u64(header, ident_a);
  put_u64(header, ident_b);
  put_u64(header, rows_);
  put_u64(header, pages_.size());
  put_u64(header, rf::kHeaderSize);
  put_u64(header, dir_off);
  put_u64(header, dir.size());
  // The directory CRC is computed from the same bytes just written at dir_off.
  put_u32(header, crc32(dir));
  // The last field is the CRC of all header bytes before it, so a reader can check the header
  // alone.
  put_u32(header, crc32(header));
  RETURN_IF_ERROR(w_.write_at(0, header));
  return w_.commit();
}

// This only borrows pointers. `rows` stays alive for the call, which is all write_rows needs.
Status DiskTraceRollup::write_atomic(FileSystem& fs, const std::string& path, uint64_t ident_a, uint64_t ident_b,
                                     RollupRows rows) {
  std::vector<const TraceAggregateRollupRow*> refs;
  refs.reserve(rows.size());
  for (const TraceAggregateRollupRow& row : rows) refs.push_back(&row);
  return write_rows(fs, path, ident_a, ident_b, refs);
}

Status DiskTraceRollup::write_rows(FileSystem& fs, const std::string& path, uint64_t ident_a, uint64_t ident_b,
                                   std::span<const TraceAggregateRollupRow* const> row_refs) {
  std::vector<const TraceAggregateRollupRow*> order(row_refs.begin(), row_refs.end());
  // stable_sort leaves ties in input order. Any tie is a duplicate row, which add then rejects as
  // out of order.
  std::stable_sort(order.begin(), order.end(), [](const TraceAggregateRollupRow* x, const TraceAggregateRollupRow* y) {
    return compare_rollup_file_order(*x, *y) < 0;
  });
  ASSIGN_OR_RETURN(std::unique_ptr<RollupFileWriter> w, RollupFileWriter::create(fs, path));
  for (const TraceAggregateRollupRow* row : order) RETURN_IF_ERROR(w->add(*row));
  return w->finish(ident_a, ident_b);
}

}  // namespace zr
