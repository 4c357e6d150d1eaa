// SharedSessionIndex: the engine's one SessionIndex behind its leaf mutex,
// with the stale-rebuild protocol of the all-sessions list. The list reads
// the snapshot's spans with the mutex released (reading spans does I/O and
// takes other leaf locks), then takes the mutex again and rebuilds only if
// the index is still stale and nothing was applied, invalidated or reset
// while the spans were read: a rebuild from spans that predate such a change
// would silently drop it. In that case the caller gets rows computed from
// its spans and the index stays stale for the next reader.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "core/fold.h"
#include "util/result.h"
#include "core/wal_record.h"
#include "console/console_session.h"
#include "console/session_index.h"

namespace zr {

// Reads every span of the reader's snapshot (no tenant, whole time range);
// fails when some of them cannot be read.
using AllSpansReader = std::function<Result<std::vector<FoldedSpan>>()>;

class SharedSessionIndex {
 public:
  // An engine's index is stale from open until its first rebuild.
  explicit SharedSessionIndex(bool stale = true) { index_.set_stale(stale); }

  SharedSessionIndex(const SharedSessionIndex&) = delete;
  SharedSessionIndex& operator=(const SharedSessionIndex&) = delete;

  // The write path's per-event maintenance (SessionIndex::apply_record).
  void apply_record(const WalRecord& record);

  // The segment-scan indexes were invalidated: rebuild before the next read.
  void mark_stale();

  // Replaces the index with an empty one, stale or not (an empty index that
  // is about to be fed every record is current; one that is not, is stale).
  void reset(bool stale);

  // Every session, session id descending. When the index is stale, calls
  // `read_all_spans` without holding the mutex and rebuilds from its spans
  // as described above. `read_all_spans` may be called from any thread; it
  // must not call back into this index. A failed read fails the call and
  // leaves the index stale.
  Result<std::vector<ConsoleSession>> console_sessions(const AllSpansReader& read_all_spans);

  bool stale() const;
  uint64_t version() const;

 private:
  mutable std::mutex mu_;
  SessionIndex index_;      // guarded by mu_
  uint64_t mutations_ = 0;  // guarded by mu_; applied events, invalidations and resets
};

}  // namespace zr
