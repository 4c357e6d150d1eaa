// TermTable: linear probing over slots that hold a term id and the upper
// half of its hash; the terms themselves sit in a dense vector.
#include "text/term_table.h"

namespace zr {

// The probe stops with kNoTerm at the first empty slot. The stored upper hash half is compared
// before any text compare.
uint32_t TermTable::find(std::string_view text, uint64_t hash) const {
  if (slots_.empty()) return kNoTerm;
  const size_t mask = slots_.size() - 1;
  const auto hi = static_cast<uint32_t>(hash >> 32);
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.id_plus_one == 0) return kNoTerm;
    if (s.hash_hi == hi && terms_[s.id_plus_one - 1].text == text) return s.id_plus_one - 1;
  }
}

uint32_t TermTable::find_or_add(std::string_view text, uint64_t hash) {
  // Grows before inserting so that at most 3/4 of the slots are full: 48 terms in 64 slots gives
  // 49 * 4 = 196 > 192, so it rehashes to 128. The first insert allocates 64 slots.
  if ((terms_.size() + 1) * 4 > slots_.size() * 3) rehash(slots_.empty() ? 64 : slots_.size() * 2);
  const size_t mask = slots_.size() - 1;
  const auto hi = static_cast<uint32_t>(hash >> 32);
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.id_plus_one == 0) {
      const auto id = static_cast<uint32_t>(terms_.size());
      // The table keeps its own copy of the text, not the caller's view.
      terms_.push_back(MemTerm{std::string(text), hash, nullptr, kNoTerm});
      s = Slot{id + 1, hi};
      return id;
    }
    if (s.hash_hi == hi && terms_[s.id_plus_one - 1].text == text) return s.id_plus_one - 1;
  }
}

// Reinserts ids in order without comparing texts, since each id is already distinct. slot_count
// must be a power of two for the mask to work.
void TermTable::rehash(size_t slot_count) {
  std::vector<Slot> slots(slot_count);
  const size_t mask = slot_count - 1;
  for (uint32_t id = 0; id < terms_.size(); ++id) {
    const uint64_t hash = terms_[id].hash;
    size_t i = hash & mask;
    while (slots[i].id_plus_one != 0) i = (i + 1) & mask;
    slots[i] = Slot{id + 1, static_cast<uint32_t>(hash >> 32)};
  }
  slots_ = std::move(slots);
}

}  // namespace zr
