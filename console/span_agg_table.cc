// The compact per-span table; see span_agg_table.h.
#include "console/span_agg_table.h"

namespace zr {

namespace {

// Bits of Slot::flags; the three kHas bits record whether an optional was present, since its slot
// field holds 0 either way.
enum : uint8_t {
  kHasSession = 1 << 0,
  kHasCacheRead = 1 << 1,
  kHasCacheWrite = 1 << 2,
  kHasModel = 1 << 3,
  kError = 1 << 4,
  kStarted = 1 << 5,
  kEnded = 1 << 6,
};

// SpanKeyHash's combination followed by xor-shift and multiply rounds, so the low bits kept by the
// bucket mask depend on every key bit.
size_t mix(SpanKey key) {
  uint64_t h = key.trace_id * 0x9E3779B97F4A7C15ULL ^ (key.span_id + 0x632BE59BD9B4E019ULL);
  h ^= h >> 31;
  h *= 0xD6E8FEB86659FD93ULL;
  h ^= h >> 32;
  return static_cast<size_t>(h);
}

}  // namespace

uint32_t StringPool::intern(std::string_view s) {
  // A string already pooled returns its id and stores no second copy.
  if (auto it = ids_.find(s); it != ids_.end()) return it->second;
  const std::string& stored = strings_.emplace_back(s);
  // The id is the size after the append, so the first string gets 1, 0 stays free for absent, and
  // get(id) reads strings_[id - 1].
  const auto id = static_cast<uint32_t>(strings_.size());
  // The key views the deque element, which emplace_back never moves, so the view stays valid until
  // clear().
  ids_.emplace(std::string_view(stored), id);
  return id;
}

void StringPool::clear() {
  // Fresh containers release their memory; ids_ goes first because its keys view the strings.
  ids_ = decltype(ids_)();
  strings_ = decltype(strings_)();
}

std::pair<SpanAggTable::Slot*, bool> SpanAggTable::find_or_insert(SpanKey key) {
  if (Slot* found = const_cast<Slot*>(find(key))) return {found, false};
  // Keep the load factor at or below 1/2: probes stay short and the index
  // costs at most 16 bytes per span.
  if ((static_cast<size_t>(size_) + 1) * 2 > index_.size()) rehash(index_.empty() ? 1024 : index_.size() * 2);
  const uint32_t n = size_;
  // A chunk is added only when n is the first number past the last chunk, e.g. n = 4096 opens
  // chunk 1; old chunks never move, so returned slot pointers stay valid.
  if ((n >> kChunkBits) == chunks_.size()) chunks_.push_back(std::make_unique<Slot[]>(kChunkSize));
  Slot& slot = at(n);
  slot = Slot{};
  slot.key = key;
  ++size_;
  place(n);
  return {&slot, true};
}

const SpanAggTable::Slot* SpanAggTable::find(SpanKey key) const {
  if (index_.empty()) return nullptr;
  const size_t mask = index_.size() - 1;
  // Linear probing; the half-empty index guarantees a zero bucket, so the loop ends.
  for (size_t i = mix(key) & mask;; i = (i + 1) & mask) {
    const uint32_t v = index_[i];
    // With no erase there are no tombstones, so the first empty bucket proves the key absent.
    if (v == 0) return nullptr;
    Slot& slot = at(v - 1);
    if (slot.key == key) return &slot;
  }
}

void SpanAggTable::place(uint32_t n) {
  const size_t mask = index_.size() - 1;
  size_t i = mix(at(n).key) & mask;
  while (index_[i] != 0) i = (i + 1) & mask;
  index_[i] = n + 1;
}

void SpanAggTable::rehash(size_t buckets) {
  // At least 1024 buckets, rounded up to a power of two for the mask; reserve(3000) asks for 6000
  // and gets 8192.
  size_t size = 1024;
  while (size < buckets) size *= 2;
  index_.assign(size, 0);
  // Only slot numbers are re-placed; the slots themselves stay in their chunks.
  for (uint32_t n = 0; n < size_; ++n) place(n);
}

void SpanAggTable::reserve(size_t spans) {
  // Keeps the same half-load rule and never shrinks the index.
  if (spans * 2 > index_.size()) rehash(spans * 2);
}

void SpanAggTable::clear() {
  chunks_ = decltype(chunks_)();
  index_ = decltype(index_)();
  size_ = 0;
  strings_.clear();
}

SpanAgg SpanAggTable::load(const Slot& slot) const {
  // Key and whatever else a slot does not hold come from the empty aggregate.
  SpanAgg a = SpanAgg::empty_for(slot.key);
  if (slot.flags & kHasSession) a.session_id = slot.session_id;
  if (slot.external != 0) a.external_session_id = strings_.get(slot.external);
  if (slot.title != 0) a.title = strings_.get(slot.title);
  a.input_tokens = slot.input_tokens;
  a.output_tokens = slot.output_tokens;
  if (slot.flags & kHasCacheRead) a.cache_read_tokens = slot.cache_read_tokens;
  if (slot.flags & kHasCacheWrite) a.cache_write_tokens = slot.cache_write_tokens;
  a.has_model = (slot.flags & kHasModel) != 0;
  a.error = (slot.flags & kError) != 0;
  a.started = (slot.flags & kStarted) != 0;
  a.ended = (slot.flags & kEnded) != 0;
  // What recompute_llm derives is not stored in the slot; it is rebuilt from the loaded fields.
  a.recompute_llm();
  return a;
}

void SpanAggTable::store(Slot& slot, const SpanAgg& agg) {
  uint8_t flags = 0;
  slot.session_id = agg.session_id.value_or(0);
  if (agg.session_id) flags |= kHasSession;
  // Repeated titles and external ids share one pool entry, so memory grows with distinct strings.
  slot.external = agg.external_session_id ? strings_.intern(*agg.external_session_id) : 0;
  slot.title = agg.title ? strings_.intern(*agg.title) : 0;
  slot.input_tokens = agg.input_tokens;
  slot.output_tokens = agg.output_tokens;
  slot.cache_read_tokens = agg.cache_read_tokens.value_or(0);
  if (agg.cache_read_tokens) flags |= kHasCacheRead;
  slot.cache_write_tokens = agg.cache_write_tokens.value_or(0);
  if (agg.cache_write_tokens) flags |= kHasCacheWrite;
  if (agg.has_model) flags |= kHasModel;
  if (agg.error) flags |= kError;
  if (agg.started) flags |= kStarted;
  if (agg.ended) flags |= kEnded;
  slot.flags = flags;
}

size_t SpanAggTable::memory_bytes() const {
  // Counts whole chunks, including the unused tail of the last, and the index's capacity rather
  // than its size.
  size_t bytes = chunks_.size() * kChunkSize * sizeof(Slot) + index_.capacity() * sizeof(uint32_t);
  // Each interned string: its object, its hash node (view + id + links) and
  // the buckets, rounded.
  bytes += strings_.size() * (sizeof(std::string) + 64);
  return bytes;
}

}  // namespace zr
