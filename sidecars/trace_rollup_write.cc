// Writing trace_rollup.dat: rows sorted into file order and cut into pages of
// one tenant and project each, then the page directory and the header.
#include <algorithm>
#include <filesystem>
#include <numeric>

#include "util/file_util.h"
#include "sidecars/trace_rollup_disk.h"
#include "util/crc32.h"

namespace zr {

namespace {

namespace rf = rollup_format;
using namespace sidecar;

const std::string* project_of(const TraceAggregateRollupRow& row) {
  auto it = row.attrs.find(rf::kProjectAttr);
  return it == row.attrs.end() ? nullptr : &it->second;
}

// Absent sorts first, then by value.
int compare_project(const std::string* a, const std::string* b) {
  if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
  int c = a->compare(*b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool same_project(const std::string* a, const std::string* b) { return compare_project(a, b) == 0; }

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

Status DiskTraceRollup::write_atomic(FileSystem& fs, const std::string& path, uint64_t ident_a, uint64_t ident_b,
                                     RollupRows rows) {
  std::vector<const TraceAggregateRollupRow*> refs;
  refs.reserve(rows.size());
  for (const TraceAggregateRollupRow& row : rows) refs.push_back(&row);
  return write_rows(fs, path, ident_a, ident_b, refs);
}

Status DiskTraceRollup::write_rows(FileSystem& fs, const std::string& path, uint64_t ident_a, uint64_t ident_b,
                                   std::span<const TraceAggregateRollupRow* const> row_refs) {
  if (path.empty()) return Status::error("trace rollup path is empty");
  auto rows = [row_refs](size_t i) -> const TraceAggregateRollupRow& { return *row_refs[i]; };
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) RETURN_IF_ERROR(fs.create_dirs(parent.string()));

  // File order: tenant (absent first), project (absent first), trace, span.
  std::vector<const std::string*> project(row_refs.size());
  for (size_t i = 0; i < row_refs.size(); ++i) project[i] = project_of(rows(i));
  std::vector<size_t> order(row_refs.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const TraceAggregateRollupRow& x = rows(a);
    const TraceAggregateRollupRow& y = rows(b);
    if (x.tenant_id != y.tenant_id) return x.tenant_id < y.tenant_id;  // nullopt < any value
    if (int c = compare_project(project[a], project[b]); c != 0) return c < 0;
    return x.key() < y.key();
  });

  ASSIGN_OR_RETURN(SnapshotWriter w, SnapshotWriter::create(with_extension(path, "tmp"), path, rf::kWriteBuffer, fs));
  RETURN_IF_ERROR(w.write(std::string(rf::kHeaderSize, '\0')));

  std::vector<RollupPageRef> pages;
  std::string enc;
  for (size_t i = 0; i < order.size();) {
    const TraceAggregateRollupRow& head = rows(order[i]);
    size_t j = i;
    while (j < order.size() && j - i < rf::kMaxPageRows && rows(order[j]).tenant_id == head.tenant_id &&
           same_project(project[order[j]], project[order[i]])) {
      ++j;
    }
    if (j - i > UINT32_MAX) return Status::error("rollup page is too large");
    RollupPageRef ref;
    ref.tenant_id = head.tenant_id;
    if (project[order[i]]) ref.project_id = *project[order[i]];
    ref.first_trace_id = head.trace_id;
    ref.last_trace_id = rows(order[j - 1]).trace_id;
    ref.min_first_ts = head.first_ts;
    ref.max_last_ts = head.last_ts;
    ref.offset = w.offset();
    Crc32 page_crc;
    for (size_t k = i; k < j; ++k) {
      const TraceAggregateRollupRow& row = rows(order[k]);
      ref.min_first_ts = std::min(ref.min_first_ts, row.first_ts);
      ref.max_last_ts = std::max(ref.max_last_ts, row.last_ts);
      enc.clear();
      row.encode(enc);
      page_crc.update(enc);
      RETURN_IF_ERROR(w.write(enc));
    }
    ref.crc = page_crc.finish();
    ref.length = w.offset() - ref.offset;
    ref.row_count = static_cast<uint32_t>(j - i);
    pages.push_back(std::move(ref));
    i = j;
  }

  const uint64_t dir_off = w.offset();
  std::string dir;
  for (const RollupPageRef& p : pages) put_page_ref(dir, p);
  RETURN_IF_ERROR(w.write(dir));

  std::string header;
  put_u32(header, rf::kMagic);
  put_u32(header, rf::kVersion);
  put_u64(header, ident_a);
  put_u64(header, ident_b);
  put_u64(header, row_refs.size());
  put_u64(header, pages.size());
  put_u64(header, rf::kHeaderSize);
  put_u64(header, dir_off);
  put_u64(header, dir.size());
  put_u32(header, crc32(dir));
  put_u32(header, crc32(header));
  RETURN_IF_ERROR(w.write_at(0, header));
  return w.commit();
}

}  // namespace zr
