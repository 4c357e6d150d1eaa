// The session index; see session_index.h.
#include "console/session_index.h"

namespace zr {

void SessionIndex::add(uint64_t session_id, const SpanAgg& span) {
  sessions_[session_id].add(span);
  ++version_;
}

void SessionIndex::remove(uint64_t session_id, const SpanAgg& span) {
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return;
  it->second.remove(span);
  // A session exists only while some span belongs to it; a rebuild would
  // not list an empty one either.
  if (it->second.empty()) sessions_.erase(it);
  ++version_;
}

void SessionIndex::apply_record(const WalRecord& record) {
  if (!SpanAgg::record_touches(record)) return;
  const SpanKey key = record.key();
  auto [slot, inserted] = spans_.find_or_insert(key);
  SpanAgg agg = inserted ? SpanAgg::empty_for(key) : spans_.load(*slot);
  // Out with the old contribution, merge, in with the new. The old session
  // is dropped only afterwards, when it ended up without spans, so that a
  // span staying in its session does not recreate the session's maps.
  const OptU64 old_session = inserted ? std::nullopt : agg.session_id;
  if (old_session) sessions_[*old_session].remove(agg);
  agg.merge_record(record);
  if (agg.session_id) sessions_[*agg.session_id].add(agg);
  if (old_session) {
    auto s = sessions_.find(*old_session);
    if (s != sessions_.end() && s->second.empty()) sessions_.erase(s);
  }
  spans_.store(*slot, agg);
  if (old_session || agg.session_id) ++version_;
}

void SessionIndex::rebuild(std::span<const FoldedSpan> spans) {
  rebuild(spans, [](const FoldedSpan&) { return true; });
}

void SessionIndex::rebuild(std::span<const FoldedSpan> spans, const std::function<bool(const FoldedSpan&)>& keep) {
  clear();
  spans_.reserve(spans.size());
  for (const FoldedSpan& span : spans) {
    if (!keep(span)) continue;
    const SpanAgg agg = SpanAgg::from_folded(span);
    auto [slot, inserted] = spans_.find_or_insert(span.key());
    if (!inserted) {
      const SpanAgg old = spans_.load(*slot);
      if (old.session_id) remove(*old.session_id, old);
    }
    if (agg.session_id) sessions_[*agg.session_id].add(agg);
    spans_.store(*slot, agg);
  }
  stale_ = false;
  ++version_;
}

void SessionIndex::clear() {
  spans_.clear();
  sessions_.clear();
  cached_rows_ = {};
  cached_version_.reset();
  ++version_;
}

std::vector<ConsoleSession> SessionIndex::rows() {
  if (cached_version_ == version_) return cached_rows_;
  std::vector<ConsoleSession> out;
  out.reserve(sessions_.size());
  for (const auto& [session_id, agg] : sessions_) out.push_back(agg.to_row(session_id));
  sort_console_sessions(out);
  cached_rows_ = out;
  cached_version_ = version_;
  return out;
}

std::unique_ptr<SpanAgg> SessionIndex::find_span(SpanKey key) const {
  const SpanAggTable::Slot* slot = spans_.find(key);
  return slot == nullptr ? nullptr : std::make_unique<SpanAgg>(spans_.load(*slot));
}

const SessionAgg* SessionIndex::find_session(uint64_t session_id) const {
  auto it = sessions_.find(session_id);
  return it == sessions_.end() ? nullptr : &it->second;
}

std::vector<ConsoleSession> session_rows_from_spans(std::span<const FoldedSpan> spans) {
  return session_rows_from_spans(spans, [](const FoldedSpan&) { return true; });
}

std::vector<ConsoleSession> session_rows_from_spans(std::span<const FoldedSpan> spans,
                                                    const std::function<bool(const FoldedSpan&)>& keep) {
  // A one-off list needs the session totals only, not the per-span map a
  // maintained index keeps. Folded spans have distinct keys.
  std::map<uint64_t, SessionAgg> sessions;
  for (const FoldedSpan& span : spans) {
    if (!span.fields.session_id || !keep(span)) continue;
    sessions[*span.fields.session_id].add(SpanAgg::from_folded(span));
  }
  std::vector<ConsoleSession> out;
  out.reserve(sessions.size());
  for (const auto& [session_id, agg] : sessions) out.push_back(agg.to_row(session_id));
  sort_console_sessions(out);
  return out;
}

}  // namespace zr
