// SpanAggTable: the session index's per-span records in compact form. A
// span's aggregate is kept as one fixed-size slot (no heap strings: titles
// and external session ids are ids into a StringPool) in chunks that never
// move, found through an open-addressing array of 32-bit slot numbers. Spans
// are only ever added or all forgotten at once, so the table has no erase.
//
// Not synchronised; the owner serialises access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/ids.h"
#include "console/session_agg.h"

namespace zr {

// Interned strings: equal strings share one id (1-based; 0 means absent).
// Ids stay valid until clear(); strings are never freed one by one, so the
// pool grows with the number of distinct strings, not with spans.
class StringPool {
 public:
  uint32_t intern(std::string_view s);
  const std::string& get(uint32_t id) const { return strings_[id - 1]; }
  size_t size() const { return strings_.size(); }
  void clear();

 private:
  std::deque<std::string> strings_;                     // never moves its elements
  std::unordered_map<std::string_view, uint32_t> ids_;  // views into strings_
};

class SpanAggTable {
 public:
  // One span's aggregate, 72 bytes with its key.
  struct Slot {
    SpanKey key;
    uint64_t session_id;
    uint64_t input_tokens;
    uint64_t output_tokens;
    uint64_t cache_read_tokens;
    uint64_t cache_write_tokens;
    uint32_t title;     // StringPool id, 0 when absent
    uint32_t external;  // StringPool id, 0 when absent
    uint8_t flags;
  };

  // The slot of `key`, added zeroed (an empty aggregate) when missing; the
  // bool says whether it was added. Slot addresses stay valid until clear().
  std::pair<Slot*, bool> find_or_insert(SpanKey key);
  const Slot* find(SpanKey key) const;

  // Conversions between a slot and the aggregate it stands for.
  SpanAgg load(const Slot& slot) const;
  void store(Slot& slot, const SpanAgg& agg);

  size_t size() const { return size_; }
  void reserve(size_t spans);
  void clear();
  // Bytes held by slots, the index and interned strings (approximate for
  // the strings).
  size_t memory_bytes() const;

 private:
  static constexpr uint32_t kChunkBits = 12;
  static constexpr uint32_t kChunkSize = 1u << kChunkBits;

  Slot& at(uint32_t n) const { return chunks_[n >> kChunkBits][n & (kChunkSize - 1)]; }
  void rehash(size_t buckets);
  void place(uint32_t n);

  std::vector<std::unique_ptr<Slot[]>> chunks_;
  std::vector<uint32_t> index_;  // power-of-two size; 0 empty, else slot number + 1
  uint32_t size_ = 0;
  StringPool strings_;
};

}  // namespace zr
