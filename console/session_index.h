// SessionIndex: the per-session totals the console's session list is read
// from, kept current event by event by the write path and rebuilt from
// folded spans when it has been invalidated. It holds one compact record per
// span (what the span currently contributes; see span_agg_table.h) and one
// SessionAgg per session id,
// and caches the last computed list of rows together with the version it
// was computed for; every change of a session raises the version.
//
// Not synchronised: the engine keeps its index behind a leaf mutex (see
// shared_session_index.h); temporary indexes live on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/fold.h"
#include "core/ids.h"
#include "core/wal_record.h"
#include "console/console_session.h"
#include "console/session_agg.h"
#include "console/span_agg_table.h"

namespace zr {

class SessionIndex {
 public:
  SessionIndex() = default;

  // Adds a span's contribution to session `session_id` (creating it) and
  // raises the version. The span itself is not recorded in the span map;
  // apply_record and rebuild do that.
  void add(uint64_t session_id, const SpanAgg& span);

  // Feeds one event: merges it into its span's aggregate, takes the span's
  // previous contribution out of its old session (dropping a session left
  // without spans) and adds the new one to its current session. A span that
  // gains, changes or loses its session moves accordingly. Events that carry
  // nothing the aggregates keep change nothing, not even the version.
  void apply_record(const WalRecord& record);

  // Replaces everything by the aggregates of `spans` (folded spans, normally
  // in span-key order; a repeated key replaces the earlier span), clears the
  // stale flag and raises the version.
  void rebuild(std::span<const FoldedSpan> spans);
  // The same over the spans for which `keep` holds.
  void rebuild(std::span<const FoldedSpan> spans, const std::function<bool(const FoldedSpan&)>& keep);

  // Forgets every span and session and raises the version (so cached rows
  // and versions seen before never describe the emptied index).
  void clear();

  // Every session as a ConsoleSession, session id descending. Served from
  // the cache when nothing changed since it was computed.
  std::vector<ConsoleSession> rows();

  uint64_t version() const { return version_; }
  bool stale() const { return stale_; }
  void set_stale(bool stale) { stale_ = stale; }

  size_t span_count() const { return spans_.size(); }
  size_t session_count() const { return sessions_.size(); }
  // Bytes held by the per-span records (slots, their index, interned strings).
  size_t span_memory_bytes() const { return spans_.memory_bytes(); }
  // A copy of the span's aggregate, or null when the span is unknown.
  std::unique_ptr<SpanAgg> find_span(SpanKey key) const;
  const SessionAgg* find_session(uint64_t session_id) const;

 private:
  void remove(uint64_t session_id, const SpanAgg& span);

  SpanAggTable spans_;
  std::map<uint64_t, SessionAgg> sessions_;
  std::vector<ConsoleSession> cached_rows_;
  std::optional<uint64_t> cached_version_;  // version cached_rows_ belong to
  uint64_t version_ = 0;
  bool stale_ = false;
};

// The rows a fresh index rebuilt from `spans` would give, computed without
// keeping per-span state (the one-off lists of the per-tenant paths).
std::vector<ConsoleSession> session_rows_from_spans(std::span<const FoldedSpan> spans);
std::vector<ConsoleSession> session_rows_from_spans(std::span<const FoldedSpan> spans,
                                                    const std::function<bool(const FoldedSpan&)>& keep);

}  // namespace zr
