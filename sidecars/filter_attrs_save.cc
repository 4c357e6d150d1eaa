// Saving the attribute filter index: the snapshot writer of filter_attrs.dat,
// the identity-only copy of a loaded file, and FilterAttrsIndex::save_cache.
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
#include "util/bytes.h"
#include "util/crc32.h"

namespace zr {

namespace {

constexpr size_t kWriteBuffer = 1 << 20;

Status create_parent_dir(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return Status::ok();
  return create_dirs(parent.string());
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
  explicit MemoryPostings(std::map<PostingKey, std::vector<SpanKey>> groups)
      : groups_(std::move(groups)), at_(groups_.begin()) {}
  Result<std::optional<PostingWrite>> next() override {
    if (at_ == groups_.end()) return std::optional<PostingWrite>();
    PostingWrite w{at_->first.field, at_->first.value, std::move(at_->second), false};
    ++at_;
    return std::optional<PostingWrite>(std::move(w));
  }

 private:
  std::map<PostingKey, std::vector<SpanKey>> groups_;
  std::map<PostingKey, std::vector<SpanKey>>::iterator at_;
};

// Calls visit(key, row) for every row in key order until it returns false;
// encoded rows are decoded one at a time. False when a visit said stop.
template <typename Visit>
Result<bool> each_row(const std::map<SpanKey, FilterAttrs>& rows, Visit&& visit) {
  for (const auto& [key, row] : rows) {
    ASSIGN_OR_RETURN(bool more, visit(key, row));
    if (!more) return false;
  }
  return true;
}
template <typename Visit>
Result<bool> each_row(const std::map<SpanKey, std::string>& rows, Visit&& visit) {
  for (const auto& [key, bytes] : rows) {
    std::optional<FilterAttrs> row = FilterAttrs::decode(bytes);
    if (!row) return Status::error("filter row does not decode");
    ASSIGN_OR_RETURN(bool more, visit(key, *row));
    if (!more) return false;
  }
  return true;
}

FilterRowRef row_ref(const SpanKey& key, const FilterAttrs& row) { return FilterRowRef{key, &row}; }
FilterRowRef row_ref(const SpanKey& key, const std::string& bytes) { return FilterRowRef{key, nullptr, bytes}; }

// The posting groups of `rows` (in key order, so each group's keys ascend),
// or nothing when their estimated size, as the external sort counts it,
// passes the run budget.
template <typename Rows>
Result<std::optional<std::map<PostingKey, std::vector<SpanKey>>>> postings_in_memory(const Rows& rows) {
  namespace ff = filter_format;
  const uint64_t budget =
      std::max(env_u64_or(ff::kPostingRunEnv, ff::kDefaultPostingRunBytes), ff::kMinPostingRunBytes);
  uint64_t bytes = 0;
  std::map<PostingKey, std::vector<SpanKey>> groups;
  auto add = [&](const SpanKey& key, const FilterAttrs& row) -> Result<bool> {
    for (PostingKey& pk : posting_keys_for_row(key.trace_id, row)) {
      bytes = saturating_add(bytes, pk.field.size() + pk.value.size() + ff::kRunEntryOverhead);
      if (bytes >= budget) return false;
      std::vector<SpanKey>& keys = groups[std::move(pk)];
      if (keys.empty() || keys.back() != key) keys.push_back(key);
    }
    return true;
  };
  using Groups = std::optional<std::map<PostingKey, std::vector<SpanKey>>>;
  ASSIGN_OR_RETURN(bool fits, each_row(rows, add));
  return fits ? Groups(std::move(groups)) : Groups();
}

// A snapshot of `rows_by_key` (decoded or encoded rows by key).
template <typename Rows>
Status write_rows(const std::string& path, uint64_t ident_a, uint64_t ident_b, const Rows& rows_by_key,
                  const std::string& runs_beside) {
  std::vector<FilterRowRef> rows;
  rows.reserve(rows_by_key.size());
  for (const auto& [key, row] : rows_by_key) rows.push_back(row_ref(key, row));
  ASSIGN_OR_RETURN(auto groups, postings_in_memory(rows_by_key));
  if (groups) {
    MemoryPostings postings(std::move(*groups));
    return DiskFilterCache::write_atomic(path, ident_a, ident_b, rows, postings);
  }
  PostingRunBuilder builder(runs_beside.empty() ? path : runs_beside);
  auto push = [&](const SpanKey& key, const FilterAttrs& row) -> Result<bool> {
    // Every posting key, including those the budgets disabled in memory.
    for (const PostingKey& pk : posting_keys_for_row(key.trace_id, row)) {
      RETURN_IF_ERROR(builder.push(pk.field, pk.value, key.trace_id, key.span_id));
    }
    return true;
  };
  RETURN_IF_ERROR(each_row(rows_by_key, push).status());
  ASSIGN_OR_RETURN(std::unique_ptr<ExternalPostings> merged, builder.finish());
  return DiskFilterCache::write_atomic(path, ident_a, ident_b, rows, *merged);
}

}  // namespace

Status DiskFilterCache::write_atomic(const std::string& path, uint64_t ident_a, uint64_t ident_b,
                                     std::span<const FilterRowRef> rows, PostingStream& postings) {
  namespace ff = filter_format;
  using namespace sidecar;
  RETURN_IF_ERROR(create_parent_dir(path));
  ASSIGN_OR_RETURN(SnapshotWriter w, SnapshotWriter::create(with_extension(path, "tmp"), path, kWriteBuffer));
  RETURN_IF_ERROR(w.write(std::string(ff::kHeaderSize, '\0')));

  // Row directory entries are 32 bytes each: built in memory as the rows go.
  std::string row_dir;
  row_dir.reserve(rows.size() * ff::kRowDirEntrySize);
  std::string enc;
  const SpanKey* prev = nullptr;
  for (const FilterRowRef& r : rows) {
    if (prev && !(*prev < r.key)) return Status::error("filter rows are not strictly sorted");
    prev = &r.key;
    std::string_view bytes = r.encoded;
    if (r.row) {
      enc.clear();
      r.row->encode(enc);
      bytes = enc;
    }
    if (bytes.size() > UINT32_MAX) return Status::error("filter row is too large");
    put_u64(row_dir, r.key.trace_id);
    put_u64(row_dir, r.key.span_id);
    put_u64(row_dir, w.offset());
    put_u32(row_dir, static_cast<uint32_t>(bytes.size()));
    put_u32(row_dir, crc32(bytes));
    RETURN_IF_ERROR(w.write(bytes));
  }

  const uint64_t row_dir_off = w.offset();
  RETURN_IF_ERROR(w.write(row_dir));
  const uint32_t row_dir_crc = crc32(row_dir);
  row_dir = std::string();

  const uint64_t postings_off = w.offset();
  std::string post_dir;
  uint64_t group_count = 0;
  std::string keys;
  for (;;) {
    ASSIGN_OR_RETURN(std::optional<PostingWrite> group, postings.next());
    if (!group) break;
    const uint64_t at = w.offset();
    keys.clear();
    keys.reserve(group->keys.size() * ff::kSpanKeySize);
    for (const SpanKey& k : group->keys) {
      put_u64(keys, k.trace_id);
      put_u64(keys, k.span_id);
    }
    RETURN_IF_ERROR(w.write(keys));
    RETURN_IF_ERROR(put_string(post_dir, group->field));
    RETURN_IF_ERROR(put_string(post_dir, group->value));
    put_u64(post_dir, at);
    put_u64(post_dir, group->keys.size());
    put_u8(post_dir, group->disabled ? 1 : 0);
    put_u32(post_dir, crc32(keys));
    ++group_count;
  }

  const uint64_t post_dir_off = w.offset();
  RETURN_IF_ERROR(w.write(post_dir));

  std::string header;
  put_u32(header, ff::kMagic);
  put_u32(header, ff::kVersion);
  put_u64(header, ident_a);
  put_u64(header, ident_b);
  put_u64(header, rows.size());
  put_u64(header, group_count);
  put_u64(header, ff::kHeaderSize);
  put_u64(header, row_dir_off);
  put_u64(header, postings_off);
  put_u64(header, post_dir_off);
  put_u64(header, w.offset() - post_dir_off);
  put_u32(header, row_dir_crc);
  put_u32(header, crc32(post_dir));
  seal_header(header);
  RETURN_IF_ERROR(w.write_at(0, header));
  return w.commit();
}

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
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  std::string chunk;
  for (uint64_t at = 0; at < size;) {
    chunk.resize(static_cast<size_t>(std::min<uint64_t>(kWriteBuffer, size - at)));
    RETURN_IF_ERROR(pread_exact(fd_.get(), chunk.data(), chunk.size(), at, path_));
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

Status FilterAttrsIndex::write_rows_file(const std::string& path, uint64_t ident_a, uint64_t ident_b,
                                         const std::map<SpanKey, FilterAttrs>& rows_by_key,
                                         const std::string& runs_beside) {
  return write_rows(path, ident_a, ident_b, rows_by_key, runs_beside);
}

Status FilterAttrsIndex::write_encoded_rows_file(const std::string& path, uint64_t ident_a, uint64_t ident_b,
                                                 const std::map<SpanKey, std::string>& rows_by_key,
                                                 const std::string& runs_beside) {
  return write_rows(path, ident_a, ident_b, rows_by_key, runs_beside);
}

Status FilterAttrsIndex::save_cache(const std::string& path, uint64_t ident_a, uint64_t ident_b) {
  if (parts_.size() == 1 && rows_.empty()) return parts_[0].disk->persist_with_metadata(path, ident_a, ident_b);
  if (parts_.empty()) return write_rows_file(path, ident_a, ident_b, rows_);
  ASSIGN_OR_RETURN(auto rows, current_rows(0, parts_.size(), true));
  return write_rows_file(path, ident_a, ident_b, rows);
}

}  // namespace zr
