// WalRecord: one span event, the unit carried by the WAL, the memtable and
// the segments; FoldInput: one event as the fold reads it.
#pragma once

#include <cstdint>
#include <string>

#include "core/ids.h"
#include "core/span_fields.h"

namespace zr {

struct FoldInput {
  SpanFields fields;
  EventIdentity identity;
  uint64_t trace_id = 0;
  uint64_t span_id = 0;
};

struct WalRecord {
  uint64_t trace_id = 0;
  uint64_t span_id = 0;
  int64_t ts = 0;
  std::string ext_span_id;
  uint64_t seq = 0;
  EventType event_type;
  SpanFields fields;

  SpanKey key() const { return SpanKey{trace_id, span_id}; }
  EventId event_id() const { return EventIdentity::event_id_of(ext_span_id, seq, event_type); }

  // Copies everything but `ts`.
  FoldInput to_fold_input() const& {
    return FoldInput{fields, EventIdentity{ext_span_id, seq, event_type}, trace_id, span_id};
  }
  FoldInput to_fold_input() && {
    return FoldInput{std::move(fields), EventIdentity{std::move(ext_span_id), seq, event_type}, trace_id, span_id};
  }

  bool operator==(const WalRecord&) const = default;
};

}  // namespace zr
