// Posting runs: spilling sorted runs, reading them back, and the k-way merge
// into posting groups.
#include "sidecars/filter_attrs_runs.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "util/env_number.h"
#include "util/file_system.h"
#include "util/file_util.h"
#include "util/saturating.h"
#include "sidecars/filter_attrs_bytes.h"
#include "sidecars/filter_attrs_format.h"

namespace zr {

namespace {

// The 64 KiB size is used both for each pread into a reader's buffer and as the spill threshold
// for a run's write buffer.
constexpr size_t kRunIoBuffer = 1 << 16;
constexpr const char* kTruncated = "truncated filter posting run";

// Used as the "greater" comparator, so the std heap functions keep the smallest entry on top.
// Equal entries from different runs come out lower run index first.
bool heap_greater(const PostingEntry& a, size_t ra, const PostingEntry& b, size_t rb) {
  if (auto c = a <=> b; c != 0) return c > 0;
  return ra > rb;
}

// Strings longer than a u32 length can record are rejected, not truncated.
Status put_key_text(std::string& out, std::string_view s) {
  if (s.size() > UINT32_MAX) return Status::error("filter posting key is too large");
  put_u32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
  return Status::ok();
}

}  // namespace

// One open run file read front to back through a buffer.
class RunReader {
 public:
  // The reader starts at offset 0 with an empty buffer, so the first read_exact triggers a pread.
  static Result<std::unique_ptr<RunReader>> open(FileSystem& fs, const std::string& path) {
    ASSIGN_OR_RETURN(ScopedFd fd, fs.open(path, OpenMode::kRead));
    auto r = std::unique_ptr<RunReader>(new RunReader());
    r->fs_ = &fs;
    r->path_ = path;
    r->fd_ = std::move(fd);
    return r;
  }

  // The run's next entry, nothing at its clean end.
  Result<std::optional<PostingEntry>> next_entry() {
    // left_ at zero means the next bytes are a group header: a u32-length field, a u32-length
    // value, and a u64 key count, followed by count 16-byte keys. A clean end is accepted only at
    // the very first byte of a header.
    if (left_ == 0) {
      bool eof = false;
      RETURN_IF_ERROR(read_string_or_eof(field_, &eof));
      if (eof) return std::optional<PostingEntry>();
      RETURN_IF_ERROR(read_string_or_eof(value_, nullptr));
      char b[8];
      RETURN_IF_ERROR(read_exact(b, 8, nullptr));
      left_ = load_u64(b);
      // The builder always writes at least one key per group, since j starts at i and advances at
      // least once, so a zero count means a damaged run.
      if (left_ == 0) return Status::error("empty filter posting group");
    }
    char k[16];
    RETURN_IF_ERROR(read_exact(k, 16, nullptr));
    --left_;
    return std::optional<PostingEntry>(
        PostingEntry{field_, value_, SpanKey{load_u64(k), load_u64(k + 8)}});
  }

 private:
  RunReader() = default;

  // Fills `out` with n bytes. With `eof` given, a clean end before the first
  // byte sets it instead of failing.
  Status read_exact(char* out, size_t n, bool* eof) {
    size_t got = 0;
    while (got < n) {
      // An empty buffer is refilled with up to 64 KiB; a short pread shrinks it to what was read,
      // and a zero read means end of file.
      if (pos_ == buf_.size()) {
        buf_.resize(kRunIoBuffer);
        ASSIGN_OR_RETURN(size_t r, fs_->pread(fd_.get(), buf_.data(), buf_.size(), offset_, path_));
        buf_.resize(r);
        offset_ += r;
        pos_ = 0;
        if (r == 0) {
          // End of file counts as clean only if no byte of this read was taken and the caller
          // passed eof; otherwise the run is truncated.
          if (eof != nullptr && got == 0) {
            *eof = true;
            return Status::ok();
          }
          return Status::error(kTruncated);
        }
      }
      // Reads can straddle refills: needing 16 bytes with 10 buffered copies 10, refills, then
      // copies 6.
      size_t take = std::min(n - got, buf_.size() - pos_);
      std::memcpy(out + got, buf_.data() + pos_, take);
      pos_ += take;
      got += take;
    }
    return Status::ok();
  }

  Status read_string_or_eof(std::string& out, bool* eof) {
    char b[4];
    RETURN_IF_ERROR(read_exact(b, 4, eof));
    // At a clean end `out` is left untouched and the caller checks eof.
    if (eof != nullptr && *eof) return Status::ok();
    uint32_t n = load_u32(b);
    out.resize(n);
    RETURN_IF_ERROR(read_exact(out.data(), n, nullptr));
    // Every field and value read back must be valid UTF-8, or the whole merge fails.
    if (!utf8_valid(out)) return Status::error("invalid UTF-8");
    return Status::ok();
  }

  FileSystem* fs_ = nullptr;
  std::string path_;
  ScopedFd fd_;
  uint64_t offset_ = 0;  // of the next buffer read
  std::string buf_;
  size_t pos_ = 0;
  std::string field_;
  std::string value_;
  uint64_t left_ = 0;  // keys of the current group still unread
};

// ---- builder ----

PostingRunBuilder::PostingRunBuilder(FileSystem& fs, const std::string& snapshot_path) : fs_(&fs) {
  // The run base name combines the process id and a nanosecond clock reading, placed beside the
  // snapshot through with_extension.
  base_ = with_extension(snapshot_path, "postings-" + std::to_string(static_cast<uint32_t>(::getpid())) +
                                                     "-" + std::to_string(unix_now_ns()));
  // A configured budget below the minimum is raised to the minimum.
  run_budget_ = std::max(env_u64_or(filter_format::kPostingRunEnv, filter_format::kDefaultPostingRunBytes),
                         filter_format::kMinPostingRunBytes);
}

PostingRunBuilder::~PostingRunBuilder() {
  // After finish(), runs_ is empty, so only the runs of an unfinished or failed builder are
  // removed here.
  for (const std::string& p : runs_) (void)fs_->unlink(p);  // failures are ignored
}

Status PostingRunBuilder::push(std::string_view field, std::string_view value, uint64_t trace_id,
                               uint64_t span_id) {
  // The size estimate is field plus value plus a fixed per-entry overhead, saturating instead of
  // wrapping. The entry that reaches the budget goes into the run being flushed.
  bytes_ = saturating_add(bytes_, saturating_add(field.size() + value.size(), filter_format::kRunEntryOverhead));
  entries_.push_back(PostingEntry{std::string(field), std::string(value), SpanKey{trace_id, span_id}});
  if (bytes_ >= run_budget_) return flush_run();
  return Status::ok();
}

Status PostingRunBuilder::flush_run() {
  if (entries_.empty()) return Status::ok();
  // Exact duplicates (same field, value and span key) are dropped within one run. Duplicates
  // spread across runs survive until next() merges them.
  std::sort(entries_.begin(), entries_.end());
  entries_.erase(std::unique(entries_.begin(), entries_.end()), entries_.end());

  // Run n takes its index from the number of runs recorded so far, so names run 0, 1, 2 and so on.
  const std::string path = base_ + ".run-" + std::to_string(runs_.size());
  FileSystem& fs = *fs_;
  Result<ScopedFd> created = fs.open(path, OpenMode::kWriteTruncate);
  if (!created) return created.status();
  runs_.push_back(path);  // recorded now so that a failed run is removed too
  ScopedFd fd = std::move(created).value();
  std::string buf;
  uint64_t offset = 0;
  auto spill = [&]() -> Status {
    RETURN_IF_ERROR(fs.pwrite(fd.get(), buf, offset, path));
    offset += buf.size();
    buf.clear();
    return Status::ok();
  };
  // Sorted order makes equal (field, value) entries adjacent, so each group gets one header
  // followed by its keys in ascending order.
  for (size_t i = 0; i < entries_.size();) {
    size_t j = i;
    while (j < entries_.size() && entries_[j].field == entries_[i].field && entries_[j].value == entries_[i].value) {
      ++j;
    }
    RETURN_IF_ERROR(put_key_text(buf, entries_[i].field));
    RETURN_IF_ERROR(put_key_text(buf, entries_[i].value));
    put_u64(buf, j - i);
    for (size_t k = i; k < j; ++k) {
      put_u64(buf, entries_[k].key.trace_id);
      put_u64(buf, entries_[k].key.span_id);
      // The buffer is only checked between keys, so it may overshoot 64 KiB by one group header
      // plus a key before spilling.
      if (buf.size() >= kRunIoBuffer) RETURN_IF_ERROR(spill());
    }
    i = j;
  }
  // entries_ and bytes_ are reset only after the final write, sync and close succeed; on an
  // earlier error they remain.
  RETURN_IF_ERROR(spill());
  RETURN_IF_ERROR(fs.sync(fd.get(), path));
  RETURN_IF_ERROR(fd.close(path));
  entries_.clear();
  bytes_ = 0;
  return Status::ok();
}

Result<std::unique_ptr<ExternalPostings>> PostingRunBuilder::finish() {
  // With no entries ever pushed, no run exists, the merge gets no paths, and its first next()
  // returns the end.
  RETURN_IF_ERROR(flush_run());
  std::unique_ptr<ExternalPostings> merge(new ExternalPostings(*fs_, std::move(runs_)));
  runs_.clear();  // the merge owns (and deletes) the files now
  // If opening fails, the merge is destroyed on return and its destructor deletes the run files.
  RETURN_IF_ERROR(merge->open_runs());
  return merge;
}

// ---- merge ----

ExternalPostings::ExternalPostings(FileSystem& fs, std::vector<std::string> paths)
    : fs_(&fs), paths_(std::move(paths)) {}

ExternalPostings::~ExternalPostings() {
  // Readers are dropped first, closing their descriptors before the files are unlinked.
  readers_.clear();
  for (const std::string& p : paths_) (void)fs_->unlink(p);  // failures are ignored
}

// Each reader is pushed before the empty check, so readers_[i] always belongs to paths_[i], which
// HeapEntry::run indexes.
Status ExternalPostings::open_runs() {
  for (size_t i = 0; i < paths_.size(); ++i) {
    ASSIGN_OR_RETURN(std::unique_ptr<RunReader> reader, RunReader::open(*fs_, paths_[i]));
    ASSIGN_OR_RETURN(std::optional<PostingEntry> first, reader->next_entry());
    readers_.push_back(std::move(reader));
    if (!first) continue;  // an empty run stays listed but adds nothing
    heap_.push_back(HeapEntry{std::move(*first), i});
    std::push_heap(heap_.begin(), heap_.end(), [](const HeapEntry& a, const HeapEntry& b) {
      return heap_greater(a.entry, a.run, b.entry, b.run);
    });
  }
  return Status::ok();
}

Result<std::optional<PostingEntry>> ExternalPostings::pop() {
  // set_aside_ holds the entry next() read past a group boundary, and it must be returned before
  // anything from the heap.
  if (set_aside_) {
    std::optional<PostingEntry> e = std::move(set_aside_);
    set_aside_.reset();
    return e;
  }
  if (heap_.empty()) return std::optional<PostingEntry>();
  auto cmp = [](const HeapEntry& a, const HeapEntry& b) { return heap_greater(a.entry, a.run, b.entry, b.run); };
  std::pop_heap(heap_.begin(), heap_.end(), cmp);
  HeapEntry top = std::move(heap_.back());
  heap_.pop_back();
  // Refilling only from the run just popped keeps at most one entry per run in the heap.
  ASSIGN_OR_RETURN(std::optional<PostingEntry> following, readers_[top.run]->next_entry());
  if (following) {
    heap_.push_back(HeapEntry{std::move(*following), top.run});
    std::push_heap(heap_.begin(), heap_.end(), cmp);
  }
  return std::optional<PostingEntry>(std::move(top.entry));
}

Result<std::optional<PostingWrite>> ExternalPostings::next() {
  if (done_) return std::optional<PostingWrite>();
  // After an error, done_ makes every later call return the end, so the error is reported once.
  auto fail = [this](Status st) -> Result<std::optional<PostingWrite>> {
    done_ = true;
    return st;
  };
  Result<std::optional<PostingEntry>> first = pop();
  if (!first.is_ok()) return fail(first.status());
  if (!first.value()) {
    done_ = true;
    return std::optional<PostingWrite>();
  }
  PostingWrite group;
  group.field = std::move(first.value()->field);
  group.value = std::move(first.value()->value);
  group.keys.push_back(first.value()->key);
  for (;;) {
    Result<std::optional<PostingEntry>> e = pop();
    if (!e.is_ok()) return fail(e.status());
    if (!e.value()) break;
    PostingEntry& entry = *e.value();
    if (entry.field != group.field || entry.value != group.value) {
      // The first entry of the following group is kept for the next call rather than lost.
      set_aside_ = std::move(entry);
      break;
    }
    // The merged stream is sorted, so a span key repeated across runs arrives adjacent and is kept
    // once.
    if (entry.key != group.keys.back()) group.keys.push_back(entry.key);
  }
  return std::optional<PostingWrite>(std::move(group));
}

}  // namespace zr
