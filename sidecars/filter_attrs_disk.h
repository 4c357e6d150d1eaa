// DiskFilterCache: serves a saved filter_attrs.dat without loading it. The
// row and posting directories stay in memory; rows are read one at a time by
// binary search of the row directory, and posting sets are read on demand and
// kept in a byte-bounded clock cache. Also the snapshot writer of the file.
//
// Every row and posting group is checked against its CRC-32 when it is read.
// A mismatch is remembered as the cache's damage: the read reports the row
// missing or the group absent, and the caller must throw away whatever it
// computed since and rebuild the index (damage() says why).
//
// Used only under the filter index's mutex. Posting sets handed out are
// shared and read-only, so callers may keep them after the lock is released.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/ids.h"
#include "util/result.h"
#include "sidecars/filter_attrs_bytes.h"
#include "sidecars/filter_attrs_format.h"
#include "sidecars/filter_attrs_row.h"

namespace zr {

// A posting set read from the file: ascending, unique span keys.
using SharedKeySet = std::shared_ptr<const std::vector<SpanKey>>;

struct PostingLookupResult {
  enum class State { Found, Disabled, Absent } state = State::Absent;
  SharedKeySet set;  // when Found
};

// One posting group of the stream a snapshot is written from.
struct PostingWrite {
  std::string field;
  std::string value;
  std::vector<SpanKey> keys;  // ascending
  bool disabled = false;
};

// A stream of posting groups in ascending (field, value) order. next() gives
// a group, nothing at the end, or an error.
class PostingStream {
 public:
  virtual ~PostingStream() = default;
  virtual Result<std::optional<PostingWrite>> next() = 0;
};

// One row to write, in strictly increasing span-key order.
struct FilterRowRef {
  SpanKey key;
  const FilterAttrs* row;
};

class DiskFilterCache {
 public:
  struct PostingRef {
    uint64_t offset = 0;
    uint64_t count = 0;
    bool disabled = false;
    uint32_t crc = 0;  // of the group's 16-byte keys
  };
  struct RowRef {
    SpanKey key;
    uint64_t offset = 0;
    uint32_t length = 0;
    uint32_t crc = 0;  // of the row's bytes
  };

  // Opens `path` when every structural and checksum check passes and the
  // header records the same identity pair; otherwise an error saying why the
  // file was rejected. When the header or a directory fails its checksum,
  // also says so in `*damage` (if given). The posting cache budget is read
  // from ZR_FILTER_POSTINGS_CACHE_BYTES now.
  static Result<std::unique_ptr<DiskFilterCache>> open(const std::string& path, uint64_t ident_a,
                                                       uint64_t ident_b, std::string* damage = nullptr);

  // Found, Disabled, or Absent (also when the set cannot be read or fails
  // its checksum; the latter also sets damage()).
  PostingLookupResult lookup(const PostingKey& key);
  // The group's count, or nothing when it is missing or disabled.
  std::optional<uint64_t> posting_cardinality(const PostingKey& key) const;
  // The encoded row of a span, or nothing when absent or unreadable (a row
  // failing its checksum also sets damage()).
  std::optional<std::string> load_row(SpanKey key) const;
  const std::vector<RowRef>& row_directory() const { return rows_; }

  uint64_t row_count() const { return rows_.size(); }
  uint64_t total_postings() const { return total_postings_; }
  uint64_t disabled_count() const { return disabled_count_; }
  uint64_t ident_a() const { return ident_a_; }
  uint64_t ident_b() const { return ident_b_; }
  const std::string& path() const { return path_; }
  // Why a row or posting group read since open did not match its checksum;
  // null while every read checked out.
  const std::string* damage() const { return damage_.empty() ? nullptr : &damage_; }
  // Posting cache state, for tests and diagnostics.
  size_t cached_sets() const { return cache_.size(); }
  uint64_t cached_bytes() const { return cache_bytes_; }

  // Saves this file under `path` with the given identity pair: nothing when
  // it is this very file with the same pair; otherwise a copy whose header
  // (the one checked at open) carries the new pair and its own checksum,
  // replacing `path` atomically. Rows and groups keep their checksums, so
  // damage the copy carries over is still found when it is read.
  Status persist_with_metadata(const std::string& path, uint64_t ident_a, uint64_t ident_b) const;

  // Writes a new snapshot: rows in strictly increasing key order, then the
  // posting groups of `postings`. The previous file stays in place on error.
  static Status write_atomic(const std::string& path, uint64_t ident_a, uint64_t ident_b,
                             std::span<const FilterRowRef> rows, PostingStream& postings);

 private:
  struct CachedPostingSet {
    SharedKeySet set;
    uint64_t bytes = 0;
    bool referenced = false;
  };

  DiskFilterCache() = default;
  SharedKeySet read_set(const PostingKey& key, const PostingRef& ref) const;
  void note_damage(std::string what) const;

  std::string path_;
  ScopedFd fd_;
  std::vector<RowRef> rows_;
  std::map<PostingKey, PostingRef> postings_;
  uint64_t ident_a_ = 0;
  uint64_t ident_b_ = 0;
  uint64_t total_postings_ = 0;
  uint64_t disabled_count_ = 0;
  std::string header_;  // as read and checked at open
  mutable std::string damage_;

  std::deque<PostingKey> clock_;
  std::map<PostingKey, CachedPostingSet> cache_;
  uint64_t cache_bytes_ = 0;
  uint64_t cache_budget_ = filter_format::kDefaultPostingsCacheBytes;
};

}  // namespace zr
