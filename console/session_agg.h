// SpanAgg and SessionAgg: what one span contributes to its session's totals,
// and one session's totals. The write path keeps a SpanAgg per span, merges
// every new event into it, takes the span's old contribution out of its
// session and puts the new one in; a rebuild derives the same values from
// folded spans. Both ways must end with the same session totals, so a
// session aggregate keeps enough to undo any contribution exactly: per-trace
// span counts (turns and the first trace survive a span leaving) and the
// titles and external ids keyed by span (the title survives its span
// leaving), the latter as indexes into the session's list of names.
#pragma once

#include "util/saturating.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/fold.h"
#include "core/ids.h"
#include "core/span_fields.h"
#include "core/wal_record.h"
#include "console/console_session.h"

namespace zr {

struct SpanAgg {
  uint64_t trace_id = 0;
  uint64_t span_id = 0;
  OptU64 session_id;
  OptStr external_session_id;
  OptStr title;  // the span's agent name
  uint64_t input_tokens = 0;   // absent counts 0
  uint64_t output_tokens = 0;  // absent counts 0
  OptU64 cache_read_tokens;
  OptU64 cache_write_tokens;
  bool has_model = false;  // kept so that `llm` can be recomputed on merge
  bool llm = false;        // model, non-zero tokens, or a reported cache count
  bool error = false;      // status present and non-zero
  bool started = false;
  bool ended = false;

  SpanKey key() const { return SpanKey{trace_id, span_id}; }

  static SpanAgg from_folded(const FoldedSpan& span);
  static SpanAgg empty_for(SpanKey key);

  // True when `record` carries anything a SpanAgg keeps (a session field, the
  // agent name, a token counter, the model, the status) or is a Start or End
  // event. Other events cannot change the aggregate.
  static bool record_touches(const WalRecord& record);

  // Merges one event: every field the record carries replaces the stored
  // one; Start and End events set their flags (which are never cleared).
  void merge_record(const WalRecord& record);

  bool operator==(const SpanAgg&) const = default;

  // Derives `llm` from the fields it depends on.
  void recompute_llm();
};

struct SessionAgg {
  std::map<uint64_t, uint64_t> trace_spans;  // trace id → this session's spans in it
  std::map<SpanKey, uint32_t> titles;        // spans with a non-empty title → index into names
  std::map<SpanKey, uint32_t> external_ids;  // spans with an external session id → index into names
  // The titles and external ids the maps above refer to. A session sees few
  // distinct ones, so each span holds an index instead of its own copy;
  // entries no span refers to any more are dropped when they are the
  // majority.
  std::vector<std::string> names;
  uint64_t span_count = 0;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t cache_read_tokens = 0;
  uint64_t cache_write_tokens = 0;
  uint64_t cache_read_reported_spans = 0;
  uint64_t cache_write_reported_spans = 0;
  uint64_t llm_spans = 0;
  uint64_t error_spans = 0;
  uint64_t running_spans = 0;

  // Adds a span's contribution. Sums saturate at the u64 maximum.
  void add(const SpanAgg& span);
  // Takes a previously added contribution out again; counters saturate at 0.
  void remove(const SpanAgg& span);
  bool empty() const { return span_count == 0; }

  // The title of the titled span with the smallest span key, or "" (the
  // first titled span of a rebuild from spans in key order).
  std::string_view title() const;
  // The external id of the span with the smallest key that has one.
  OptStr external_session_id() const;
  // The smallest trace id, 0 for an empty session.
  uint64_t first_trace_id() const { return trace_spans.empty() ? 0 : trace_spans.begin()->first; }

  ConsoleSession to_row(uint64_t session_id) const;

 private:
  uint32_t name_index(std::string_view name);
  void compact_names();
};


}  // namespace zr
