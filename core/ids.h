// Identifiers shared by every subsystem: the 64-bit FNV-1a hash, the id rule
// that maps external ids (decimal text or anything else) onto u64 ids, the
// event-type codes and the event identity used to drop duplicate events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/text_util.h"

namespace zr {

using SegmentId = uint64_t;
using EventId = uint64_t;

inline constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

// Continues an FNV-1a run over `bytes` from state `h`.
inline uint64_t fnv1a64_update(uint64_t h, std::string_view bytes) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= kFnvPrime;
  }
  return h;
}

inline uint64_t fnv1a64(std::string_view bytes) { return fnv1a64_update(kFnvOffsetBasis, bytes); }

// The id rule: a decimal text is that number, any other text its fnv1a64.
inline uint64_t id_from_text(std::string_view text) {
  if (auto v = parse_u64_decimal(text)) return *v;
  return fnv1a64(text);
}

// Event type, stored as its one-byte code: Start=1, End=2, Kind3..Kind5 = 3..5,
// Other(c) = 0x80 | c with c a 7-bit value.
enum class EventKind : uint8_t { Start = 1, End = 2, Kind3 = 3, Kind4 = 4, Kind5 = 5, Other = 0x80 };

struct EventType {
  uint8_t code = 0x80;  // the stored byte

  static constexpr EventType start() { return EventType{1}; }
  static constexpr EventType end() { return EventType{2}; }
  // Input numbers 1..5 are the named kinds; anything else is Other(n & 0x7F).
  static constexpr EventType from_input(uint64_t n) {
    if (n >= 1 && n <= 5) return EventType{static_cast<uint8_t>(n)};
    return EventType{static_cast<uint8_t>(0x80 | (n & 0x7F))};
  }
  // A stored byte: 1..5 named kinds, everything else Other(c & 0x7F).
  static constexpr EventType from_code(uint8_t c) {
    if (c >= 1 && c <= 5) return EventType{c};
    return EventType{static_cast<uint8_t>(0x80 | (c & 0x7F))};
  }
  constexpr EventKind kind() const {
    return code >= 1 && code <= 5 ? static_cast<EventKind>(code) : EventKind::Other;
  }
  constexpr bool is_start() const { return code == 1; }
  constexpr bool is_end() const { return code == 2; }
  constexpr uint8_t other_code() const { return code & 0x7F; }
  friend constexpr bool operator==(EventType a, EventType b) { return a.code == b.code; }
};

struct EventIdentity {
  std::string ext_span_id;
  uint64_t seq = 0;
  EventType event_type;

  EventId event_id() const { return event_id_of(ext_span_id, seq, event_type); }
  static EventId event_id_of(std::string_view ext_span_id, uint64_t seq, EventType t) {
    uint64_t h = fnv1a64_update(kFnvOffsetBasis, ext_span_id);
    for (int i = 0; i < 8; ++i) {
      h ^= static_cast<uint8_t>(seq >> (8 * i));
      h *= kFnvPrime;
    }
    h ^= t.code;
    h *= kFnvPrime;
    return h;
  }
};

// Span key: (trace id, span id), ordered by trace id then span id.
struct SpanKey {
  uint64_t trace_id = 0;
  uint64_t span_id = 0;
  friend constexpr auto operator<=>(const SpanKey&, const SpanKey&) = default;
};

struct SpanKeyHash {
  size_t operator()(const SpanKey& k) const {
    return static_cast<size_t>(k.trace_id * 0x9E3779B97F4A7C15ULL ^ (k.span_id + 0x632BE59BD9B4E019ULL));
  }
};

}  // namespace zr
