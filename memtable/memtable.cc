// MemTable operations and the seeded span-key hash.
#include "memtable/memtable.h"

#include <algorithm>
#include <random>

namespace zr {
namespace {

// Alternating xor-shifts and multiplications by odd constants; every step is invertible, so
// distinct inputs give distinct outputs.
uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 31;
  return x;
}

struct HashSeed {
  uint64_t a;
  uint64_t b;
};

// Drawn once per process on first use, as a function-local static; each half joins two
// random_device draws, the first shifted into the high 32 bits.
const HashSeed& hash_seed() {
  static const HashSeed seed = [] {
    std::random_device rd;
    auto draw = [&] { return (uint64_t{rd()} << 32) ^ rd(); };
    return HashSeed{draw(), draw()};
  }();
  return seed;
}

}  // namespace

size_t SeededSpanKeyHash::operator()(const SpanKey& k) const {
  const HashSeed& s = hash_seed();
  // The two ids are mixed in sequence with different seed halves, so trace_id and span_id are not
  // interchangeable in the hash.
  return static_cast<size_t>(mix64(mix64(k.trace_id ^ s.a) ^ k.span_id ^ s.b));
}

MemRow MemRow::from_record(WalRecord r, uint64_t lsn) {
  return MemRow{std::move(r.fields), std::move(r.ext_span_id), r.seq, r.event_type, lsn, r.trace_id, r.span_id, r.ts};
}

WalRecord MemRow::to_record() const {
  return WalRecord{trace_id, span_id, ts, ext_span_id, seq, event_type, fields};
}

void MemTable::append(MemRow row) {
  const uint64_t lsn = row.lsn;
  const SpanKey key = row.key();
  // The row is moved straight into its map node.
  auto [it, inserted] = rows_.try_emplace(lsn, std::move(row));
  // try_emplace leaves `row` untouched when the LSN already exists, so it can still be moved over
  // the old row here.
  if (!inserted) {
    // A replaced row may have belonged to another span: keep the index exact.
    if (it->second.key() != key) unindex(it->second.key(), lsn);
    it->second = std::move(row);
  }
  span_index_[key].insert(lsn);
}

std::optional<uint64_t> MemTable::newest_lsn() const {
  if (rows_.empty()) return std::nullopt;
  return rows_.rbegin()->first;
}

MemTable::RowRange MemTable::read_range(uint64_t after, uint64_t upto) const {
  // Guards after > upto, where the two upper_bound results would form an invalid range.
  if (after >= upto) return RowRange(rows_.end(), rows_.end());
  return RowRange(rows_.upper_bound(after), rows_.upper_bound(upto));
}

void MemTable::collect_key_lsns(const SpanKey& key, uint64_t after, uint64_t upto,
                                std::vector<uint64_t>& out) const {
  auto it = span_index_.find(key);
  if (it == span_index_.end()) return;
  const auto& lsns = it->second;
  // Appends in ascending order; a key passed twice appends the same LSNs again.
  for (auto l = lsns.upper_bound(after); l != lsns.end() && *l <= upto; ++l) out.push_back(*l);
}

std::vector<const MemRow*> MemTable::rows_for_lsns(std::vector<uint64_t>& lsns) const {
  // Sorting and deduplicating the caller's vector in place yields each row once, ascending by LSN.
  std::sort(lsns.begin(), lsns.end());
  lsns.erase(std::unique(lsns.begin(), lsns.end()), lsns.end());
  std::vector<const MemRow*> out;
  out.reserve(lsns.size());
  for (uint64_t l : lsns) {
    auto it = rows_.find(l);
    if (it != rows_.end()) out.push_back(&it->second);
  }
  return out;
}

void MemTable::unindex(const SpanKey& key, uint64_t lsn) {
  auto it = span_index_.find(key);
  if (it == span_index_.end()) return;
  it->second.erase(lsn);
  // Removing the emptied set keeps span_count equal to the number of spans holding rows.
  if (it->second.empty()) span_index_.erase(it);
}

size_t MemTable::evict_up_to(uint64_t lsn) {
  size_t removed = 0;
  // Eviction takes a prefix of the ordered map: LSNs 3, 5, 9 with lsn 5 remove two rows.
  while (!rows_.empty() && rows_.begin()->first <= lsn) {
    auto first = rows_.begin();
    unindex(first->second.key(), first->first);
    rows_.erase(first);
    ++removed;
  }
  return removed;
}

}  // namespace zr
