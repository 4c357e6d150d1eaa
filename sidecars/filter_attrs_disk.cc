// Opening and serving filter_attrs.dat: structural and checksum checks, row
// and posting reads (each checked against its CRC-32), and the clock cache of
// posting sets.
#include "sidecars/filter_attrs_disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "util/env_number.h"
#include "util/file_system.h"
#include "util/file_util.h"
#include "util/saturating.h"
#include "util/crc32.h"

namespace zr {

namespace {


// Opens and serves filter_attrs.dat. open checks the header in this order: size, magic, version,
// header checksum, identity, then section bounds. It then reads each directory whole, checks it
// against its CRC, validates every entry and keeps both directories in memory together with the
// open descriptor. load_row binary-searches the row directory to read one row. lookup reads a
// posting group through read_set, or serves it from the clock cache, which is bounded by a byte
// budget. A checksum mismatch found later is stored once through note_damage, and that read
// reports nothing.
struct Header {
  uint32_t magic, version;
  uint64_t ident_a, ident_b, rows, groups, rows_off, row_dir_off, postings_off, post_dir_off, post_dir_len;
  uint32_t row_dir_crc, post_dir_crc, header_crc;
};

// Every field up to post_dir_len sits at a consecutive 4- or 8-byte offset from 0 through 72, and
// the three CRCs sit at 80, 84 and 88. The caller must supply at least kHeaderSize bytes.
Header parse_header(const char* p) {
  namespace ff = filter_format;
  return Header{load_u32(p),      load_u32(p + 4),  load_u64(p + 8),  load_u64(p + 16),
                load_u64(p + 24), load_u64(p + 32), load_u64(p + 40), load_u64(p + 48),
                load_u64(p + 56), load_u64(p + 64), load_u64(p + 72), load_u32(p + ff::kOffRowDirCrc),
                load_u32(p + ff::kOffPostDirCrc),   load_u32(p + ff::kOffHeaderCrc)};
}

}  // namespace

Result<std::unique_ptr<DiskFilterCache>> DiskFilterCache::open(FileSystem& fs, const std::string& path, uint64_t ident_a,
                                                               uint64_t ident_b) {
  using Opened = Result<std::unique_ptr<DiskFilterCache>>;
  // Only checksum failures carry kDataLoss, which lets callers tell damage apart from a file that
  // is merely unusable.
  auto reject = [&](const std::string& why) { return Opened::error(path + ": " + why); };
  auto damaged = [&](const char* what) {
    return Opened::error(StatusCode::kDataLoss, path + ": " + what + " does not match its checksum");
  };
  auto unreadable = [&](const char* what, const Status& st) {
    return reject(std::string(what) + " unreadable: " + st.message());
  };
  namespace ff = filter_format;
  Result<ScopedFd> opened = fs.open(path, OpenMode::kRead);
  // A missing file gives kNotFound; a file that exists but cannot be opened gives kInternal.
  if (!opened) return Opened::error(file_exists(fs, path) ? StatusCode::kInternal : StatusCode::kNotFound, opened.message());
  ScopedFd fd = std::move(opened).value();
  Result<struct stat> stat_of = fs.fstat(fd.get(), path);
  if (!stat_of) return reject(stat_of.message());
  const struct stat& st = *stat_of;
  // Rejecting a file shorter than 92 bytes here keeps parse_header inside the bytes it reads.
  if (st.st_size < static_cast<off_t>(ff::kHeaderSize)) return reject("shorter than its header");
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);

  std::string buf;
  if (Status read = read_section(fs, fd.get(), buf, ff::kHeaderSize, 0, path); !read) return unreadable("header", read);
  const Header h = parse_header(buf.data());
  if (h.magic != ff::kMagic) return reject("unknown magic");
  if (h.version != ff::kVersion) return reject("unsupported version " + std::to_string(h.version));
  // Checked before the identity, so that a flipped identity bit reads as
  // damage rather than as a file of another manifest.
  if (h.header_crc != crc32(std::string_view(buf).substr(0, ff::kOffHeaderCrc))) return damaged("header");
  if (h.ident_a != ident_a || h.ident_b != ident_b) return reject("describes another manifest");
  // Copied now because buf is reused below for both directory reads.
  std::string header = buf;
  uint64_t row_dir_len, row_dir_end, post_dir_end;
  // Overflow is rejected rather than wrapped. For example, rows = 2^60 gives 2^65 directory bytes,
  // which could otherwise wrap to a small length that passes the tiling check.
  if (!checked_mul(h.rows, ff::kRowDirEntrySize, row_dir_len) ||
      !checked_add(h.row_dir_off, row_dir_len, row_dir_end) ||
      !checked_add(h.post_dir_off, h.post_dir_len, post_dir_end)) {
    return reject("row count or section bounds overflow");
  }
  // Rows start right after the header, and the row directory ends exactly where the postings
  // begin. The posting directory starts no earlier than the postings and ends exactly at the
  // file's end.
  if (h.rows_off != ff::kHeaderSize || h.row_dir_off < ff::kHeaderSize || row_dir_end != h.postings_off ||
      h.post_dir_off < h.postings_off || post_dir_end != file_size) {
    return reject("sections do not tile the file");
  }

  std::unique_ptr<DiskFilterCache> cache(new DiskFilterCache());
  // Row directory: every row inside the rows section, keys strictly rising.
  if (Status read = read_section(fs, fd.get(), buf, row_dir_len, h.row_dir_off, path); !read) {
    return unreadable("row directory", read);
  }
  if (crc32(buf) != h.row_dir_crc) return damaged("row directory");
  cache->rows_.reserve(static_cast<size_t>(h.rows));
  // Each entry is 32 bytes: a 16-byte key, offset u64, length u32 and crc u32. A row must lie
  // between the header and the row directory. Strictly rising keys both rule out duplicates and
  // let load_row binary-search.
  for (uint64_t i = 0; i < h.rows; ++i) {
    const char* p = buf.data() + i * ff::kRowDirEntrySize;
    RowRef ref{SpanKey{load_u64(p), load_u64(p + 8)}, load_u64(p + 16), load_u32(p + 24), load_u32(p + 28)};
    uint64_t end;
    if (ref.offset < ff::kHeaderSize || !checked_add(ref.offset, ref.length, end) || end > h.row_dir_off) {
      return reject("row " + std::to_string(i) + " lies outside the rows section");
    }
    if (!cache->rows_.empty() && !(cache->rows_.back().key < ref.key)) return reject("row keys do not rise");
    cache->rows_.push_back(ref);
  }

  // Posting directory: exactly G well-formed, distinct entries.
  if (Status read = read_section(fs, fd.get(), buf, h.post_dir_len, h.post_dir_off, path); !read) {
    return unreadable("posting directory", read);
  }
  if (crc32(buf) != h.post_dir_crc) return damaged("posting directory");
  Cur r = sidecar::strict_cursor(buf);
  uint64_t total = 0;
  for (uint64_t i = 0; i < h.groups; ++i) {
    PostingKey key;
    PostingRef ref;
    uint8_t disabled;
    if (!r.text32(key.field) || !r.text32(key.value) || !r.u64(ref.offset) || !r.u64(ref.count) ||
        !r.u8(disabled) || !r.u32(ref.crc)) {
      return reject("posting directory entry " + std::to_string(i) + " does not decode");
    }
    ref.disabled = disabled != 0;
    uint64_t bytes, end;
    // Each group must lie between postings_off and post_dir_off. For example, 3 keys at offset
    // 1000 span 48 bytes and must end at or before post_dir_off, so 1048 <= post_dir_off.
    if (ref.count >= ff::kMaxPostingCount || !checked_mul(ref.count, ff::kSpanKeySize, bytes) ||
        !checked_add(ref.offset, bytes, end) || end > h.post_dir_off || ref.offset < h.postings_off) {
      return reject("posting group " + std::to_string(i) + " lies outside the postings section");
    }
    // Disabled groups count toward total_postings too.
    if (!checked_add(total, ref.count, total)) return reject("posting counts overflow");
    if (ref.disabled) ++cache->disabled_count_;
    // emplace fails on a repeated (field, value), which rejects the whole file.
    if (!cache->postings_.emplace(std::move(key), ref).second) return reject("a posting group is listed twice");
  }
  // Leftover bytes mean the directory does not hold exactly G entries.
  if (!r.at_end()) return reject("bytes after the last posting directory entry");

  cache->path_ = path;
  cache->fd_ = std::move(fd);
  cache->header_ = std::move(header);
  cache->ident_a_ = ident_a;
  cache->ident_b_ = ident_b;
  cache->total_postings_ = total;
  // The budget comes from the environment once per open; without the variable it is 64 MiB.
  cache->cache_budget_ = env_u64_or(ff::kPostingsCacheEnv, ff::kDefaultPostingsCacheBytes);
  return Opened(std::move(cache));
}

std::optional<uint64_t> DiskFilterCache::posting_cardinality(const PostingKey& key) const {
  auto it = postings_.find(key);
  // A disabled group reports nothing, just like a missing one.
  if (it == postings_.end() || it->second.disabled) return std::nullopt;
  return it->second.count;
}

void DiskFilterCache::note_damage(std::string what) const {
  // Only the first mismatch is kept, so damage() names the earliest failure.
  if (damage_.empty()) damage_ = path_ + ": " + std::move(what);
}

SharedKeySet DiskFilterCache::read_set(const PostingKey& key, const PostingRef& ref) const {
  std::string buf;
  // A failed read returns null without recording damage, and lookup then reports Absent.
  if (!read_section(fd_.get(), buf, ref.count * filter_format::kSpanKeySize, ref.offset)) return nullptr;
  if (crc32(buf) != ref.crc) {
    note_damage("posting group " + key.field + "=" + key.value + " at offset " + std::to_string(ref.offset) +
                " does not match its checksum");
    return nullptr;
  }
  std::vector<SpanKey> keys;
  keys.reserve(static_cast<size_t>(ref.count));
  for (uint64_t i = 0; i < ref.count; ++i) {
    const char* p = buf.data() + i * filter_format::kSpanKeySize;
    keys.push_back(SpanKey{load_u64(p), load_u64(p + 8)});
  }
  // The writer stores groups ascending; a group that is not still becomes a set.
  if (!std::is_sorted(keys.begin(), keys.end())) std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return std::make_shared<const std::vector<SpanKey>>(std::move(keys));
}

PostingLookupResult DiskFilterCache::lookup(const PostingKey& key) {
  using State = PostingLookupResult::State;
  auto it = postings_.find(key);
  if (it == postings_.end()) return {State::Absent, nullptr};
  if (it->second.disabled) return {State::Disabled, nullptr};
  if (auto c = cache_.find(key); c != cache_.end()) {
    c->second.referenced = true;
    return {State::Found, c->second.set};
  }
  SharedKeySet set = read_set(key, it->second);
  if (!set) return {State::Absent, nullptr};
  uint64_t size = 0;
  // Each key the vector can hold is charged 24 bytes; a capacity of 1000 costs 24000. On overflow
  // the charge becomes UINT64_MAX, which exceeds any budget.
  if (!checked_mul(set->capacity(), filter_format::kCachedKeyBytes, size)) size = UINT64_MAX;
  // A set larger than the whole budget is returned without being cached, so it evicts nothing.
  if (size > cache_budget_) return {State::Found, set};
  // Clock eviction: a referenced entry gets a second chance at the back.
  while (saturating_add(cache_bytes_, size) > cache_budget_ && !clock_.empty()) {
    PostingKey front = std::move(clock_.front());
    clock_.pop_front();
    auto victim = cache_.find(front);
    // A clock key that has no cache entry is simply dropped.
    if (victim == cache_.end()) continue;
    if (victim->second.referenced) {
      victim->second.referenced = false;
      clock_.push_back(std::move(front));
      continue;
    }
    cache_bytes_ = saturating_sub(cache_bytes_, victim->second.bytes);
    cache_.erase(victim);
  }
  // A new entry starts unreferenced, so it is evicted on its first turn at the front unless a
  // lookup marks it first.
  cache_.insert_or_assign(key, CachedPostingSet{set, size, false});
  clock_.push_back(key);
  cache_bytes_ = saturating_add(cache_bytes_, size);
  return {State::Found, std::move(set)};
}

std::optional<std::string> DiskFilterCache::load_row(SpanKey key) const {
  // This search depends on the rising keys that open checked.
  auto it = std::lower_bound(rows_.begin(), rows_.end(), key,
                             [](const RowRef& r, SpanKey k) { return r.key < k; });
  if (it == rows_.end() || it->key != key) return std::nullopt;
  std::string bytes;
  // A read failure also returns nothing without recording damage; callers tell the two cases apart
  // through damage().
  if (!read_section(fd_.get(), bytes, it->length, it->offset)) return std::nullopt;
  if (crc32(bytes) != it->crc) {
    note_damage("row " + std::to_string(key.trace_id) + "/" + std::to_string(key.span_id) + " at offset " +
                std::to_string(it->offset) + " does not match its checksum");
    return std::nullopt;
  }
  return bytes;
}

}  // namespace zr
