// Copy-on-write operations of the manifest values: deletion updates, patch
// merges and the successor manifest.
#include "manifest/manifest.h"

#include <bit>
#include <utility>

namespace zr {

DeletionVec DeletionVec::with_deleted(uint64_t ordinal, uint64_t deletion_version) const& {
  DeletionVec copy = *this;
  // The copy is handed to the rvalue overload, so the marking logic exists only once.
  return std::move(copy).with_deleted(ordinal, deletion_version);
}

DeletionVec DeletionVec::with_deleted(uint64_t ordinal, uint64_t deletion_version) && {
  // Example: ordinal 130 lands in word 2, bit 2. A one-word vector is first grown to three words,
  // the new ones zero.
  uint64_t word = ordinal / 64;
  if (word >= bits.size()) bits.resize(static_cast<size_t>(word) + 1, 0);
  bits[static_cast<size_t>(word)] |= uint64_t{1} << (ordinal % 64);
  // The version is replaced even when the bit was already set.
  version = deletion_version;
  return std::move(*this);
}

uint64_t DeletionVec::deleted_count_below(uint64_t row_count) const {
  // Example: with row_count 70, word 0 is counted whole. Word 1 is masked to its low 6 bits,
  // ordinals 64 to 69. Words past the end of bits count as zero, and bits at or above row_count
  // are ignored.
  uint64_t full_words = row_count / 64;
  uint64_t count = 0;
  for (size_t i = 0; i < bits.size() && i < full_words; ++i) count += std::popcount(bits[i]);
  uint64_t rest = row_count % 64;
  if (rest != 0 && full_words < bits.size()) {
    count += std::popcount(bits[static_cast<size_t>(full_words)] & ((uint64_t{1} << rest) - 1));
  }
  return count;
}

UpgradeColChunk UpgradeColChunk::with_patch(uint64_t trace_id, uint64_t span_id, const SpanFields& fields,
                                            uint64_t new_chunk_id) const& {
  UpgradeColChunk copy = *this;
  return std::move(copy).with_patch(trace_id, span_id, fields, new_chunk_id);
}

UpgradeColChunk UpgradeColChunk::with_patch(uint64_t trace_id, uint64_t span_id, const SpanFields& fields,
                                            uint64_t new_chunk_id) && {
  // operator[] inserts empty fields for a new key before merging.
  patches[SpanKey{trace_id, span_id}].merge_from(fields);
  chunk_id = new_chunk_id;
  return std::move(*this);
}

const DeletionVecPtr& empty_deletion_vec() {
  // The pointer is built once, on the first call, and every caller then shares that one object.
  static const DeletionVecPtr empty = std::make_shared<const DeletionVec>();
  return empty;
}

namespace {

template <typename T>
bool same_shared(const std::shared_ptr<const T>& a, const std::shared_ptr<const T>& b) {
  // Equal pointers, both null included, match. A single null does not match. Otherwise the
  // pointed-to values are compared.
  if (a == b) return true;
  if (!a || !b) return false;
  return *a == *b;
}

}  // namespace

bool SegmentEntry::same_content(const SegmentEntry& o) const {
  return id == o.id && level == o.level && flag == o.flag && min_ts == o.min_ts && max_ts == o.max_ts &&
         aux_seq == o.aux_seq && delete_seq == o.delete_seq && same_shared(chunk, o.chunk) &&
         same_shared(deletions, o.deletions) && origin == o.origin;
}

Manifest Manifest::cow_next(uint64_t next_commit_seq) const {
  Manifest next;
  next.version = version + 1;
  // Copying the map copies entries whose chunk and deletions pointers stay shared with this
  // manifest.
  next.segments = segments;
  next.memtable_watermark = memtable_watermark;
  next.commit_seq = next_commit_seq;
  return next;
}

bool Manifest::same_content(const Manifest& o) const {
  if (version != o.version || memtable_watermark != o.memtable_watermark || commit_seq != o.commit_seq ||
      segments.size() != o.segments.size()) {
    return false;
  }
  // Both maps are ordered by key and have the same size, so walking them in step pairs the entries
  // by position.
  for (auto a = segments.begin(), b = o.segments.begin(); a != segments.end(); ++a, ++b) {
    if (a->first != b->first || !a->second.same_content(b->second)) return false;
  }
  return true;
}

}  // namespace zr
