// U64Set and DocLenMap: linear probing with doubling at 3/4 load.
#include "text/flat_tables.h"

#include "util/saturating.h"
#include "text/postings.h"

namespace zr {

// Probes linearly from the mixed hash. The loop ends because the table is kept at most 3/4 full,
// so a 0 slot is always reached.
bool U64Set::contains(uint64_t v) const {
  if (v == 0) return has_zero_;
  if (slots_.empty()) return false;
  const size_t mask = slots_.size() - 1;
  for (size_t i = mix64(v) & mask;; i = (i + 1) & mask) {
    if (slots_[i] == v) return true;
    if (slots_[i] == 0) return false;
  }
}

bool U64Set::insert(uint64_t v) {
  if (v == 0) {
    const bool added = !has_zero_;
    has_zero_ = true;
    return added;
  }
  // Grows before placing, so the probe below finds a free slot. The first insert allocates 64
  // slots; at 64 slots with 48 members, 49*4 = 196 > 192, so the table doubles to 128.
  if ((count_ + 1) * 4 > slots_.size() * 3) rehash(slots_.empty() ? 64 : slots_.size() * 2);
  const size_t mask = slots_.size() - 1;
  for (size_t i = mix64(v) & mask;; i = (i + 1) & mask) {
    if (slots_[i] == v) return false;
    if (slots_[i] == 0) {
      slots_[i] = v;
      ++count_;
      return true;
    }
  }
}

// Slot counts stay powers of two so the mask works. Members are already distinct, so each one
// takes the first empty slot it reaches without a compare.
void U64Set::rehash(size_t slot_count) {
  std::vector<uint64_t> slots(slot_count, 0);
  const size_t mask = slot_count - 1;
  for (uint64_t v : slots_) {
    if (v == 0) continue;
    size_t i = mix64(v) & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = v;
  }
  slots_ = std::move(slots);
}

uint32_t DocLenMap::get(const SpanKey& key) const {
  if (slots_.empty()) return 0;
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash(key) & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    // An empty slot ends the probe, so the key is absent.
    if (s.len == 0) return 0;
    if (s.key == key) return s.len;
  }
}

bool DocLenMap::add(const SpanKey& key, uint64_t tokens) {
  // A zero length would read as an empty slot.
  if (tokens == 0) return false;
  if ((count_ + 1) * 4 > slots_.size() * 3) rehash(slots_.empty() ? 64 : slots_.size() * 2);
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash(key) & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.len == 0) {
      s.key = key;
      // Clamps a first count above 2^32-1. The tokens > 0 check keeps this slot from reading as
      // empty.
      s.len = saturating_add_u32(0, tokens);  // > 0
      ++count_;
      return true;
    }
    if (s.key == key) {
      // For an existing key only the length grows, so count_ is unchanged.
      s.len = saturating_add_u32(s.len, tokens);
      return false;
    }
  }
}

// Reinserts the same way as U64Set::rehash, skipping slots with len 0.
void DocLenMap::rehash(size_t slot_count) {
  std::vector<Slot> slots(slot_count);
  const size_t mask = slot_count - 1;
  for (const Slot& s : slots_) {
    if (s.len == 0) continue;
    size_t i = hash(s.key) & mask;
    while (slots[i].len != 0) i = (i + 1) & mask;
    slots[i] = s;
  }
  slots_ = std::move(slots);
}

}  // namespace zr
