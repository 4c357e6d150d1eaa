// The trace listing remembered for the snapshot content it was computed
// from. A listing folds every event of every segment; a console that polls
// it while nothing is written gets the same answer without that work.
#include "engine/span_reader.h"

namespace zr {

Result<std::shared_ptr<const std::vector<TraceSummary>>> SpanReader::list_traces_memoized(
    const Snapshot& snapshot, const SpanQuery& query) {
  // The manifest object fixes the segments, their deletions and patches; the
  // memtable range fixes the rest, since committed records never change.
  auto same_content = [&](const ListTracesMemo& m) {
    return m.summaries && m.manifest == snapshot.shared_manifest() &&
           m.memtable_watermark == snapshot.memtable_watermark() && m.committed_tail == snapshot.committed_tail() &&
           m.query == query;
  };
  {
    std::lock_guard<std::mutex> lock(list_memo_mu_);
    if (same_content(list_memo_)) return list_memo_.summaries;
  }
  ASSIGN_OR_RETURN(std::vector<TraceSummary> listed, list_traces(snapshot, query));
  auto summaries = std::make_shared<const std::vector<TraceSummary>>(std::move(listed));
  std::lock_guard<std::mutex> lock(list_memo_mu_);
  list_memo_ = ListTracesMemo{snapshot.shared_manifest(), snapshot.memtable_watermark(), snapshot.committed_tail(),
                              query, summaries};
  return std::shared_ptr<const std::vector<TraceSummary>>(std::move(summaries));
}

}  // namespace zr
