// The engine's session index and its stale-rebuild protocol; see
// shared_session_index.h.
#include "console/shared_session_index.h"

namespace zr {

// Records that SpanAgg::record_touches rejects return before the lock and leave mutations_
// unchanged, so they never make a concurrent stale reader skip its rebuild.
void SharedSessionIndex::apply_record(const WalRecord& record) {
  if (!SpanAgg::record_touches(record)) return;
  std::lock_guard lock(mu_);
  index_.apply_record(record);
  ++mutations_;
}

void SharedSessionIndex::mark_stale() {
  std::lock_guard lock(mu_);
  index_.set_stale(true);
  ++mutations_;
}

void SharedSessionIndex::reset(bool stale) {
  std::lock_guard lock(mu_);
  index_.clear();
  index_.set_stale(stale);
  ++mutations_;
}

Result<std::vector<ConsoleSession>> SharedSessionIndex::console_sessions(const AllSpansReader& read_all_spans) {
  uint64_t seen;
  {
    std::lock_guard lock(mu_);
    if (!index_.stale()) return index_.rows();
    // The mutation count before the unlocked read; any apply, invalidation or reset in the
    // meantime makes it differ afterwards.
    seen = mutations_;
  }
  ASSIGN_OR_RETURN(std::vector<FoldedSpan> spans, read_all_spans());
  {
    std::lock_guard lock(mu_);
    // Another reader may have rebuilt while these spans were read; its rows are current, so they
    // win over ours.
    if (!index_.stale()) return index_.rows();
    if (mutations_ == seen) {
      index_.rebuild(spans);
      return index_.rows();
    }
  }
  // Something changed while the spans were read; answer from them alone.
  return session_rows_from_spans(spans);
}

bool SharedSessionIndex::stale() const {
  std::lock_guard lock(mu_);
  return index_.stale();
}

uint64_t SharedSessionIndex::version() const {
  std::lock_guard lock(mu_);
  return index_.version();
}

}  // namespace zr
