// The manifest: the versioned list of immutable segments that make up the
// durable data set. Each segment entry records its time range, its deletion
// vector (rows removed by retention) and the column patches attached to it.
// A Manifest is a plain value that is never edited once published: every
// change starts from `cow_next` and is installed as a new version. The two
// shared parts of an entry (deletion vector, patch chunk) are immutable and
// reference-counted, so copying a manifest copies pointers, not bit lists or
// patches.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/ids.h"
#include "core/span_fields.h"

namespace zr {

// Which row ordinals of a segment are deleted. Ordinal r is deleted when bit
// (r mod 64) of word r/64 is set; ordinals past the end of `bits` are live.
struct DeletionVec {
  std::optional<uint64_t> version;  // set by the last deletion update
  std::vector<uint64_t> bits;

  bool is_deleted(uint64_t ordinal) const {
    uint64_t word = ordinal / 64;
    return word < bits.size() && ((bits[word] >> (ordinal % 64)) & 1) != 0;
  }

  // A copy with `ordinal` marked deleted (the word list grows with zero words
  // as needed) and `version` = deletion_version. Ordinals are row positions
  // inside a segment, so the list stays as small as the segment.
  DeletionVec with_deleted(uint64_t ordinal, uint64_t deletion_version) const&;
  // Same, reusing this value's storage.
  DeletionVec with_deleted(uint64_t ordinal, uint64_t deletion_version) &&;

  // Number of deleted ordinals in [0, row_count).
  uint64_t deleted_count_below(uint64_t row_count) const;

  bool operator==(const DeletionVec&) const = default;
};

// Column patches attached to a segment: span fields merged over the
// segment's folded spans when it is read.
struct UpgradeColChunk {
  std::optional<uint64_t> chunk_id;
  std::map<SpanKey, SpanFields> patches;

  // A copy with `fields` merged into the patch of (trace_id, span_id)
  // (starting from empty fields for a new key) and `chunk_id` = new_chunk_id.
  UpgradeColChunk with_patch(uint64_t trace_id, uint64_t span_id, const SpanFields& fields,
                             uint64_t new_chunk_id) const&;
  // Same, reusing this value's storage.
  UpgradeColChunk with_patch(uint64_t trace_id, uint64_t span_id, const SpanFields& fields,
                             uint64_t new_chunk_id) &&;

  bool operator==(const UpgradeColChunk&) const = default;
};

using DeletionVecPtr = std::shared_ptr<const DeletionVec>;
using UpgradeColChunkPtr = std::shared_ptr<const UpgradeColChunk>;

// The shared empty deletion vector (version absent) that new segments get.
const DeletionVecPtr& empty_deletion_vec();

// What a segment's data file must be and which WAL records it holds: a data
// file of `data_len` bytes starting with CRC `data_crc`, made of the WAL
// records with LSN in [first_lsn, last_lsn] in LSN order. Recovery checks
// the file against it and, when the file is damaged, writes it again from
// those WAL records.
struct SegmentOrigin {
  uint64_t first_lsn = 0;
  uint64_t last_lsn = 0;
  uint64_t data_len = 0;
  uint32_t data_crc = 0;
  bool operator==(const SegmentOrigin&) const = default;
};

struct SegmentEntry {
  uint64_t id = 0;          // also the key in Manifest::segments
  uint8_t level = 0;        // 0 written by a memtable flush, 1 by compaction
  bool flag = false;        // carried and persisted; this system writes false
  uint64_t min_ts = 0;
  uint64_t max_ts = 0;
  uint64_t aux_seq = 0;     // carried and persisted; flush and compaction write 0
  UpgradeColChunkPtr chunk;  // null when the segment has no patches
  uint64_t delete_seq = 0;  // number of deletion updates applied to `deletions`
  DeletionVecPtr deletions = empty_deletion_vec();  // never null
  // Absent for segments written before origins were recorded.
  std::optional<SegmentOrigin> origin;

  // Value equality: shared parts compare by content.
  bool same_content(const SegmentEntry& other) const;
};

struct Manifest {
  uint64_t version = 0;
  std::map<uint64_t, SegmentEntry> segments;  // by segment id, ascending
  uint64_t memtable_watermark = 0;  // every LSN up to here lies in a segment
  uint64_t commit_seq = 0;          // commit sequence of the Current that made it

  // The successor: version + 1, the same segments and watermark, and the
  // given commit sequence.
  Manifest cow_next(uint64_t next_commit_seq) const;

  // Value equality: entries compare with SegmentEntry::same_content.
  bool same_content(const Manifest& other) const;
};

}  // namespace zr
