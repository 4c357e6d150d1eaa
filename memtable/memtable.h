// MemTable: the span events that are in the write-ahead log but not yet in a
// segment, keyed by LSN, with a per-span index of LSNs so that reads of a
// few spans touch only those spans. Ingest appends, flush evicts the flushed
// prefix, reads merge the rows with the segments.
//
// Not thread-safe: every operation runs under the engine's memtable mutex.
// Rows handed out by reference live until the next append or eviction;
// readers copy what they need (to_fold_input, to_record) before unlocking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/ids.h"
#include "core/span_fields.h"
#include "core/wal_record.h"

namespace zr {

// One buffered event: the span event plus the LSN the WAL gave it.
struct MemRow {
  SpanFields fields;
  std::string ext_span_id;
  uint64_t seq = 0;
  EventType event_type;
  uint64_t lsn = 0;
  uint64_t trace_id = 0;
  uint64_t span_id = 0;
  int64_t ts = 0;

  static MemRow from_record(WalRecord record, uint64_t lsn);
  // The event without its LSN (what a flush writes to a segment).
  WalRecord to_record() const;
  SpanKey key() const { return SpanKey{trace_id, span_id}; }
  // Copies fields, identity, trace_id and span_id; lsn and ts are not carried.
  FoldInput to_fold_input() const {
    return FoldInput{fields, EventIdentity{ext_span_id, seq, event_type}, trace_id, span_id};
  }

  bool operator==(const MemRow&) const = default;
};

// Span-key hash with a per-process random seed: ids come from clients, so
// bucket placement must not be predictable from them.
struct SeededSpanKeyHash {
  size_t operator()(const SpanKey& k) const;
};

class MemTable {
  using Rows = std::map<uint64_t, MemRow>;

 public:
  // Ascending view of rows; iterates `const MemRow&`.
  class RowRange {
   public:
    class iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = MemRow;
      using difference_type = std::ptrdiff_t;
      using pointer = const MemRow*;
      using reference = const MemRow&;

      iterator() = default;
      explicit iterator(Rows::const_iterator it) : it_(it) {}
      reference operator*() const { return it_->second; }
      pointer operator->() const { return &it_->second; }
      iterator& operator++() {
        ++it_;
        return *this;
      }
      iterator operator++(int) {
        iterator old = *this;
        ++it_;
        return old;
      }
      bool operator==(const iterator&) const = default;

     private:
      Rows::const_iterator it_;
    };

    RowRange(Rows::const_iterator b, Rows::const_iterator e) : begin_(b), end_(e) {}
    iterator begin() const { return begin_; }
    iterator end() const { return end_; }
    bool empty() const { return begin_ == end_; }

   private:
    iterator begin_;
    iterator end_;
  };

  MemTable() = default;

  // Adds one row under its LSN; a row already held under that LSN is
  // replaced (and leaves the span index of its old key).
  void append(MemRow row);

  // Greatest LSN held; nothing when empty.
  std::optional<uint64_t> newest_lsn() const;

  // Rows with after < LSN <= upto, ascending.
  RowRange read_range(uint64_t after, uint64_t upto) const;

  // Rows of the given spans with after < LSN <= upto, ascending by LSN.
  // `keys` is any range of SpanKey (a set, or a list; repeats are harmless).
  template <typename Keys>
  std::vector<const MemRow*> read_keys_range(const Keys& keys, uint64_t after, uint64_t upto) const {
    std::vector<uint64_t> lsns;
    if (after < upto) {
      for (const SpanKey& key : keys) collect_key_lsns(key, after, upto, lsns);
    }
    return rows_for_lsns(lsns);
  }

  // Removes every row with LSN <= lsn; returns how many were removed.
  size_t evict_up_to(uint64_t lsn);

  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  // Number of spans with at least one buffered row.
  size_t span_count() const { return span_index_.size(); }

 private:
  void collect_key_lsns(const SpanKey& key, uint64_t after, uint64_t upto, std::vector<uint64_t>& out) const;
  std::vector<const MemRow*> rows_for_lsns(std::vector<uint64_t>& lsns) const;
  void unindex(const SpanKey& key, uint64_t lsn);

  Rows rows_;
  // Invariant: lsn is in span_index_[k] exactly when rows_ holds lsn with key
  // k; keys with no rows are absent.
  std::unordered_map<SpanKey, std::set<uint64_t>, SeededSpanKeyHash> span_index_;
};

}  // namespace zr
