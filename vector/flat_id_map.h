// FlatIdMap: an open-addressing hash map from node id (u32) to a value, with
// linear probing, the multiplicative hash id × 0x9E3779B97F4A7C15 and
// backward-shift deletion. Entries live in the slot array itself, so a
// lookup touches one cache line where a node-based map touches two or three.
// Pointers it returns are valid until the next insertion or erase.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace zr {

template <typename V>
class FlatIdMap {
 public:
  FlatIdMap() { slots_.resize(size_t{1} << bits_); }

  size_t size() const { return size_; }

  V* find(uint32_t id) {
    size_t mask = slots_.size() - 1;
    for (size_t i = home(id);; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.id == id) return &s.value;
    }
  }

  // Starts loading the slot where a lookup of `id` begins.
  void prefetch(uint32_t id) const { __builtin_prefetch(&slots_[home(id)]); }

  // The value of `id`, default-constructed when new (second = true).
  std::pair<V*, bool> try_emplace(uint32_t id) {
    if (V* v = find(id)) return {v, false};
    if (2 * (size_ + 1) > slots_.size()) grow();
    size_t mask = slots_.size() - 1;
    size_t i = home(id);
    while (slots_[i].used) i = (i + 1) & mask;
    slots_[i].used = true;
    slots_[i].id = id;
    slots_[i].value = V{};
    ++size_;
    return {&slots_[i].value, true};
  }

  bool erase(uint32_t id) {
    size_t mask = slots_.size() - 1;
    size_t i = home(id);
    while (true) {
      if (!slots_[i].used) return false;
      if (slots_[i].id == id) break;
      i = (i + 1) & mask;
    }
    slots_[i].used = false;
    slots_[i].value = V{};
    // Shift later members of the probe run back over the hole.
    for (size_t j = (i + 1) & mask; slots_[j].used; j = (j + 1) & mask) {
      size_t k = home(slots_[j].id);
      bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
      if (stays) continue;
      slots_[i] = std::move(slots_[j]);
      slots_[j].used = false;
      slots_[j].value = V{};
      i = j;
    }
    --size_;
    return true;
  }

  template <typename Fn>
  void for_each(const Fn& fn) const {
    for (const Slot& s : slots_) {
      if (s.used) fn(s.id, s.value);
    }
  }

 private:
  struct Slot {
    uint32_t id = 0;
    bool used = false;
    V value{};
  };

  size_t home(uint32_t id) const { return static_cast<size_t>((uint64_t{id} * 0x9E3779B97F4A7C15ULL) >> (64 - bits_)); }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    ++bits_;
    slots_.clear();
    slots_.resize(size_t{1} << bits_);
    size_t mask = slots_.size() - 1;
    for (Slot& s : old) {
      if (!s.used) continue;
      size_t i = home(s.id);
      while (slots_[i].used) i = (i + 1) & mask;
      slots_[i] = std::move(s);
    }
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
  unsigned bits_ = 4;
};

}  // namespace zr
