// Saving the attribute filter index: the snapshot writer of filter_attrs.dat
// (FilterFileWriter, PostingCollector), the identity-only copy of a loaded
// file, and FilterAttrsIndex::save_cache.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "util/env_number.h"
#include "util/file_util.h"
#include "util/saturating.h"
#include "sidecars/filter_attrs_disk.h"
#include "sidecars/filter_attrs_index.h"
#include "sidecars/filter_attrs_runs.h"
#include "sidecars/filter_attrs_writer.h"
#include "util/bytes.h"
#include "util/crc32.h"

namespace zr {

namespace {

// The 1 MiB size serves as the snapshot writer's buffer and as the chunk size when copying a
// loaded file.
constexpr size_t kWriteBuffer = 1 << 20;

Status create_parent_dir(FileSystem& fs, const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare file name has no parent, and no directory is created.
  if (parent.empty()) return Status::ok();
  return fs.create_dirs(parent.string());
}

// Appends a u32 length and the bytes of `text` to a directory being built.
Status put_string(std::string& out, std::string_view text) {
  if (text.size() > UINT32_MAX) return Status::error("filter key is too large");
  put_u32(out, static_cast<uint32_t>(text.size()));
  out.append(text);
  return Status::ok();
}

// Seals a header: its checksum over every byte before it.
void seal_header(std::string& header) {
  namespace ff = filter_format;
  header.resize(ff::kOffHeaderCrc);
  put_u32(header, crc32(header));
}

// Posting groups gathered in memory: the whole stream fits in one run of
// the external sort's budget, so no run file is written and read back.
class MemoryPostings : public PostingStream {
 public:
  // at_ is declared after groups_, so it is initialised from the moved-into map and not from the
  // argument.
  explicit MemoryPostings(std::map<PostingKey, std::vector<SpanKey>> groups)
      : groups_(std::move(groups)), at_(groups_.begin()) {}
  Result<std::optional<PostingWrite>> next() override {
    if (at_ == groups_.end()) return std::optional<PostingWrite>();
    // The key vector is moved out, so the stream can be read only once. Groups from memory are
    // never marked disabled.
    PostingWrite w{at_->first.field, at_->first.value, std::move(at_->second), false};
    ++at_;
    return std::optional<PostingWrite>(std::move(w));
  }

 private:
  std::map<PostingKey, std::vector<SpanKey>> groups_;
  std::map<PostingKey, std::vector<SpanKey>>::iterator at_;
};

}  // namespace

Result<std::unique_ptr<FilterFileWriter>> FilterFileWriter::create(FileSystem& fs, const std::string& path) {
  namespace ff = filter_format;
  RETURN_IF_ERROR(create_parent_dir(fs, path));
  ASSIGN_OR_RETURN(sidecar::SnapshotWriter w,
                   sidecar::SnapshotWriter::create(with_extension(path, "tmp"), path, kWriteBuffer, fs));
  // Zeros reserve the header so rows start at kHeaderSize. finish() writes the real header over
  // them once all offsets are known.
  RETURN_IF_ERROR(w.write(std::string(ff::kHeaderSize, '\0')));
  return std::unique_ptr<FilterFileWriter>(new FilterFileWriter(std::move(w)));
}

Status FilterFileWriter::add_row(SpanKey key, std::string_view encoded) {
  // Keys must be strictly ascending, so a duplicate key fails as well; the first row accepts any
  // key.
  if (rows_ > 0 && !(last_ < key)) return Status::error("filter rows are not strictly sorted");
  if (encoded.size() > UINT32_MAX) return Status::error("filter row is too large");
  // Row directory entries are 32 bytes each: built in memory as the rows go.
  put_u64(row_dir_, key.trace_id);
  put_u64(row_dir_, key.span_id);
  put_u64(row_dir_, w_.offset());
  put_u32(row_dir_, static_cast<uint32_t>(encoded.size()));
  put_u32(row_dir_, crc32(encoded));
  RETURN_IF_ERROR(w_.write(encoded));
  last_ = key;
  ++rows_;
  return Status::ok();
}

Status FilterFileWriter::finish(uint64_t ident_a, uint64_t ident_b, PostingStream& postings) {
  namespace ff = filter_format;
  // The file layout is header, rows, row directory, posting key blocks, then posting directory;
  // each offset is recorded as its section starts.
  const uint64_t row_dir_off = w_.offset();
  RETURN_IF_ERROR(w_.write(row_dir_));
  const uint32_t row_dir_crc = crc32(row_dir_);
  row_dir_ = std::string();

  const uint64_t postings_off = w_.offset();
  std::string post_dir;
  uint64_t group_count = 0;
  std::string keys;
  for (;;) {
    ASSIGN_OR_RETURN(std::optional<PostingWrite> group, postings.next());
    if (!group) break;
    // Each group writes its keys as 16-byte pairs at `at`. Its directory entry holds field, value,
    // that offset, the key count, a disabled byte, and the keys' CRC32.
    const uint64_t at = w_.offset();
    keys.clear();
    keys.reserve(group->keys.size() * ff::kSpanKeySize);
    for (const SpanKey& k : group->keys) {
      put_u64(keys, k.trace_id);
      put_u64(keys, k.span_id);
    }
    RETURN_IF_ERROR(w_.write(keys));
    RETURN_IF_ERROR(put_string(post_dir, group->field));
    RETURN_IF_ERROR(put_string(post_dir, group->value));
    put_u64(post_dir, at);
    put_u64(post_dir, group->keys.size());
    put_u8(post_dir, group->disabled ? 1 : 0);
    put_u32(post_dir, crc32(keys));
    ++group_count;
  }

  const uint64_t post_dir_off = w_.offset();
  RETURN_IF_ERROR(w_.write(post_dir));

  std::string header;
  put_u32(header, ff::kMagic);
  put_u32(header, ff::kVersion);
  put_u64(header, ident_a);
  put_u64(header, ident_b);
  put_u64(header, rows_);
  put_u64(header, group_count);
  put_u64(header, ff::kHeaderSize);
  put_u64(header, row_dir_off);
  put_u64(header, postings_off);
  put_u64(header, post_dir_off);
  // The posting directory is the last section, so its length is the end offset minus its start.
  put_u64(header, w_.offset() - post_dir_off);
  put_u32(header, row_dir_crc);
  put_u32(header, crc32(post_dir));
  seal_header(header);
  RETURN_IF_ERROR(w_.write_at(0, header));
  return w_.commit();
}

// The budget is read from the same environment setting, with the same floor, as the run builder's.
PostingCollector::PostingCollector(FileSystem& fs, std::string runs_beside)
    : fs_(&fs),
      runs_beside_(std::move(runs_beside)),
      budget_(std::max(env_u64_or(filter_format::kPostingRunEnv, filter_format::kDefaultPostingRunBytes),
                       filter_format::kMinPostingRunBytes)) {}

Status PostingCollector::add(SpanKey key, const FilterAttrs& row) {
  // Below the budget, keys gather in a sorted map. Once the running estimate reaches it, every
  // buffered group is replayed into a run builder and the map is emptied; all later keys go
  // straight to the builder.
  for (PostingKey& pk : posting_keys_for_row(key.trace_id, row)) {
    if (builder_) {
      RETURN_IF_ERROR(builder_->push(pk.field, pk.value, key.trace_id, key.span_id));
      continue;
    }
    bytes_ = saturating_add(bytes_, pk.field.size() + pk.value.size() + filter_format::kRunEntryOverhead);
    std::vector<SpanKey>& keys = groups_[std::move(pk)];
    // Only the last key is compared, which removes repeats because rows arrive in ascending key
    // order and equal keys would be adjacent.
    if (keys.empty() || keys.back() != key) keys.push_back(key);
    if (bytes_ >= budget_) {
      // Past the budget the groups go through sorted runs instead.
      builder_ = std::make_unique<PostingRunBuilder>(*fs_, runs_beside_);
      for (const auto& [group, group_keys] : groups_) {
        for (const SpanKey& k : group_keys) RETURN_IF_ERROR(builder_->push(group.field, group.value, k.trace_id, k.span_id));
      }
      groups_.clear();
    }
  }
  return Status::ok();
}

Result<std::unique_ptr<PostingStream>> PostingCollector::finish() {
  // The memory stream is used when the budget was never reached, and no run file is created.
  if (!builder_) return std::unique_ptr<PostingStream>(new MemoryPostings(std::move(groups_)));
  ASSIGN_OR_RETURN(std::unique_ptr<ExternalPostings> merged, builder_->finish());
  return std::unique_ptr<PostingStream>(std::move(merged));
}

Status DiskFilterCache::write_atomic(FileSystem& fs, const std::string& path, uint64_t ident_a, uint64_t ident_b,
                                     std::span<const FilterRowRef> rows, PostingStream& postings) {
  ASSIGN_OR_RETURN(std::unique_ptr<FilterFileWriter> w, FilterFileWriter::create(fs, path));
  std::string enc;
  // add_row enforces strict key order, so `rows` must already be sorted by key.
  for (const FilterRowRef& r : rows) {
    enc.clear();
    r.row->encode(enc);
    RETURN_IF_ERROR(w->add_row(r.key, enc));
  }
  return w->finish(ident_a, ident_b, postings);
}

Status DiskFilterCache::persist_with_metadata(FileSystem& fs, const std::string& path, uint64_t ident_a,
                                              uint64_t ident_b) const {
  // With the same path and identity the file already holds these contents, so nothing is written.
  // Paths are compared as std::filesystem::path values.
  if (std::filesystem::path(path) == std::filesystem::path(path_) && ident_a == ident_a_ && ident_b == ident_b_) {
    return Status::ok();
  }
  RETURN_IF_ERROR(create_parent_dir(fs, path));
  // Copy from the descriptor this cache opened: even when `path` has been
  // replaced meanwhile, the copy is of the file the cache serves.
  ASSIGN_OR_RETURN(struct stat st, fs.fstat(fd_.get(), path_));
  ASSIGN_OR_RETURN(sidecar::SnapshotWriter w,
                   sidecar::SnapshotWriter::create(with_extension(path, "tmp"), path, kWriteBuffer, fs));
  // The whole file is copied in chunks of up to 1 MiB. Only the header changes afterwards, so the
  // row and posting checksums stay valid.
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  std::string chunk;
  for (uint64_t at = 0; at < size;) {
    chunk.resize(static_cast<size_t>(std::min<uint64_t>(kWriteBuffer, size - at)));
    RETURN_IF_ERROR(pread_exact(fs, fd_.get(), chunk.data(), chunk.size(), at, path_));
    RETURN_IF_ERROR(w.write(chunk));
    at += chunk.size();
  }
  // The header comes from the bytes checked at open, not from the file again.
  std::string header = header_;
  patch_u64(header, filter_format::kOffIdentA, ident_a);
  patch_u64(header, filter_format::kOffIdentB, ident_b);
  seal_header(header);
  RETURN_IF_ERROR(w.write_at(0, header));
  return w.commit();
}

Status FilterAttrsIndex::write_rows_file(FileSystem& fs, const std::string& path, uint64_t ident_a, uint64_t ident_b,
                                         const std::map<SpanKey, FilterAttrs>& rows_by_key,
                                         const std::string& runs_beside) {
  ASSIGN_OR_RETURN(std::unique_ptr<FilterFileWriter> w, FilterFileWriter::create(fs, path));
  // When runs_beside is empty, run files are placed beside the output path.
  PostingCollector postings(fs, runs_beside.empty() ? path : runs_beside);
  std::string enc;
  for (const auto& [key, row] : rows_by_key) {
    enc.clear();
    row.encode(enc);
    RETURN_IF_ERROR(w->add_row(key, enc));
    RETURN_IF_ERROR(postings.add(key, row));
  }
  ASSIGN_OR_RETURN(std::unique_ptr<PostingStream> groups, postings.finish());
  return w->finish(ident_a, ident_b, *groups);
}

Status FilterAttrsIndex::save_cache(FileSystem& fs, const std::string& path, uint64_t ident_a, uint64_t ident_b) {
  // A single loaded part with no in-memory rows is copied with new identity. With no parts, rows_
  // are written directly; otherwise current_rows supplies the combined rows across all parts.
  if (parts_.size() == 1 && rows_.empty()) return parts_[0].disk->persist_with_metadata(fs, path, ident_a, ident_b);
  if (parts_.empty()) return write_rows_file(fs, path, ident_a, ident_b, rows_);
  ASSIGN_OR_RETURN(auto rows, current_rows(0, parts_.size(), true));
  return write_rows_file(fs, path, ident_a, ident_b, rows);
}

}  // namespace zr
