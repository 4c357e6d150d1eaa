// Saving the attribute filter index: the snapshot writer of filter_attrs.dat,
// the identity-only copy of a loaded file, and FilterAttrsIndex::save_cache.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/file_util.h"
#include "engine/sidecars/filter_attrs_disk.h"
#include "engine/sidecars/filter_attrs_index.h"
#include "engine/sidecars/filter_attrs_runs.h"

namespace zr {

namespace {

// Buffer size for the snapshot writer, and the chunk size used when copying a loaded file.
constexpr size_t kWriteBuffer = 1 << 20;

// A bare file name has no parent directory, so nothing is created.
Status create_parent_dir(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return Status::ok();
  return create_dirs(parent.string());
}

// Writes a u32 length prefix, then the bytes. Text longer than UINT32_MAX is refused rather than
// truncated.
Status write_string(sidecar::SnapshotWriter& w, std::string_view text) {
  if (text.size() > UINT32_MAX) return Status::error("filter key is too large");
  std::string len;
  sidecar::put_u32(len, static_cast<uint32_t>(text.size()));
  RETURN_IF_ERROR(w.write(len));
  return w.write(text);
}

// One posting directory entry, kept until all postings are written, because the directory follows
// the postings and needs their offsets.
struct DirEntry {
  std::string field;
  std::string value;
  uint64_t offset;
  uint64_t count;
  bool disabled;
};

}  // namespace

// Writes through the ".tmp" path given to SnapshotWriter and finishes with commit; any error
// returns before commit. Rows must arrive strictly ascending. The posting groups must come in the
// order the directory needs, which this code does not check.
Status DiskFilterCache::write_atomic(const std::string& path, uint64_t ident_a, uint64_t ident_b,
                                     std::span<const FilterRowRef> rows, PostingStream& postings) {
  namespace ff = filter_format;
  using namespace sidecar;
  RETURN_IF_ERROR(create_parent_dir(path));
  ASSIGN_OR_RETURN(SnapshotWriter w, SnapshotWriter::create(with_extension(path, "tmp"), path, kWriteBuffer));
  // Reserves the 80-byte header, which is filled in at the end once every offset and count is
  // known; this also puts the rows at offset 80.
  RETURN_IF_ERROR(w.write(std::string(ff::kHeaderSize, '\0')));

  std::vector<RowRef> dir;
  dir.reserve(rows.size());
  std::string enc;
  for (const FilterRowRef& r : rows) {
    // Equal or descending keys fail the whole write, keeping the row directory strictly ascending.
    if (!dir.empty() && !(dir.back().key < r.key)) return Status::error("filter rows are not strictly sorted");
    enc.clear();
    r.row->encode(enc);
    if (enc.size() > UINT32_MAX) return Status::error("filter row is too large");
    // The offset is taken before the write, so it marks where this row begins.
    dir.push_back(RowRef{r.key, w.offset(), static_cast<uint32_t>(enc.size())});
    RETURN_IF_ERROR(w.write(enc));
  }

  const uint64_t row_dir_off = w.offset();
  std::string entry;
  // Each entry is trace id, span id, offset and length: 8 + 8 + 8 + 4 = 28 bytes.
  for (const RowRef& d : dir) {
    entry.clear();
    put_u64(entry, d.key.trace_id);
    put_u64(entry, d.key.span_id);
    put_u64(entry, d.offset);
    put_u32(entry, d.length);
    RETURN_IF_ERROR(w.write(entry));
  }

  const uint64_t postings_off = w.offset();
  std::vector<DirEntry> groups;
  for (;;) {
    ASSIGN_OR_RETURN(std::optional<PostingWrite> group, postings.next());
    if (!group) break;
    // The group's first key begins here; the directory records this offset and the key count.
    const uint64_t at = w.offset();
    std::string keys;
    keys.reserve(group->keys.size() * ff::kSpanKeySize);
    for (const SpanKey& k : group->keys) {
      put_u64(keys, k.trace_id);
      put_u64(keys, k.span_id);
    }
    RETURN_IF_ERROR(w.write(keys));
    groups.push_back(DirEntry{std::move(group->field), std::move(group->value), at, group->keys.size(),
                              group->disabled});
  }

  const uint64_t post_dir_off = w.offset();
  for (const DirEntry& g : groups) {
    RETURN_IF_ERROR(write_string(w, g.field));
    RETURN_IF_ERROR(write_string(w, g.value));
    entry.clear();
    put_u64(entry, g.offset);
    put_u64(entry, g.count);
    put_u8(entry, g.disabled ? 1 : 0);
    RETURN_IF_ERROR(w.write(entry));
  }

  // Magic and version take 8 bytes and the nine u64 fields take 72 more, filling the 80-byte
  // header exactly.
  std::string header;
  put_u32(header, ff::kMagic);
  put_u32(header, ff::kVersion);
  put_u64(header, ident_a);
  put_u64(header, ident_b);
  put_u64(header, dir.size());
  put_u64(header, groups.size());
  put_u64(header, ff::kHeaderSize);
  put_u64(header, row_dir_off);
  put_u64(header, postings_off);
  put_u64(header, post_dir_off);
  // The posting directory ends the file, so its length is the final offset minus its start.
  put_u64(header, w.offset() - post_dir_off);
  RETURN_IF_ERROR(w.write_at(0, header));
  return w.commit();
}

// Does nothing when the path and identity pair are unchanged. The path test is lexical, so
// "a/f.dat" and "./a/f.dat" count as different and produce a copy.
Status DiskFilterCache::persist_with_metadata(const std::string& path, uint64_t ident_a, uint64_t ident_b) const {
  if (std::filesystem::path(path) == std::filesystem::path(path_) && ident_a == ident_a_ && ident_b == ident_b_) {
    return Status::ok();
  }
  RETURN_IF_ERROR(create_parent_dir(path));
  // Copy from the descriptor this cache opened: even when `path` has been
  // replaced meanwhile, the copy is of the file the cache serves.
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return Status::error(os_error("stat", path_));
  ASSIGN_OR_RETURN(sidecar::SnapshotWriter w,
                   sidecar::SnapshotWriter::create(with_extension(path, "tmp"), path, kWriteBuffer));
  // The size comes from the open descriptor, so it matches the file actually being copied.
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  std::string chunk;
  for (uint64_t at = 0; at < size;) {
    // Copies in chunks of at most 1 MiB: a 2.5 MiB file takes chunks of 1, 1 and 0.5 MiB.
    chunk.resize(static_cast<size_t>(std::min<uint64_t>(kWriteBuffer, size - at)));
    RETURN_IF_ERROR(pread_exact(fd_.get(), chunk.data(), chunk.size(), at, path_));
    RETURN_IF_ERROR(w.write(chunk));
    at += chunk.size();
  }
  std::string ident;
  sidecar::put_u64(ident, ident_a);
  sidecar::put_u64(ident, ident_b);
  // ident_a and ident_b sit next to each other at offsets 8 and 16, so one 16-byte write replaces
  // both.
  RETURN_IF_ERROR(w.write_at(filter_format::kOffIdentA, ident));
  return w.commit();
}

Status FilterAttrsIndex::save_cache(const std::string& path, uint64_t ident_a, uint64_t ident_b) {
  if (disk_) return disk_->persist_with_metadata(path, ident_a, ident_b);
  // Rows come from rows_ in map order, which is strictly ascending as write_atomic requires.
  // FilterRowRef keeps pointers into rows_, so rows_ must not change until the write returns.
  PostingRunBuilder builder(path);
  std::vector<FilterRowRef> rows;
  rows.reserve(rows_.size());
  for (const auto& [key, row] : rows_) {
    // Every posting key, including those the budgets disabled in memory.
    for (const PostingKey& pk : posting_keys_for_row(key.trace_id, row)) {
      RETURN_IF_ERROR(builder.push(pk.field, pk.value, key.trace_id, key.span_id));
    }
    rows.push_back(FilterRowRef{key, &row});
  }
  // finish yields the merged postings stream, which write_atomic drains group by group.
  ASSIGN_OR_RETURN(std::unique_ptr<ExternalPostings> merged, builder.finish());
  return DiskFilterCache::write_atomic(path, ident_a, ident_b, rows, *merged);
}

}  // namespace zr
