// SpanReader: every span read of the engine, listing and search included.
// Segments of a snapshot are pruned by time range and key blooms and read
// through point reads (segment key indexes) or cached segment folds, the
// memtable window up to the snapshot's committed tail is added, and the
// events are folded (engine/reader/fold_query.cc); the trace listing folds
// compact summaries (list_traces.cc, remembered in list_traces_memo.cc);
// ranked searches ask the text and vector indexes and join the hits with
// folded spans, and rollup reads ask the trace rollup (search_queries.cc).
// It changes nothing but its listing memo and the caches it reads through.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "engine/span_access.h"

namespace zr {

class GraphIndex;
class KeyBlooms;
class LiveMemTable;
class ReadModels;
class SegFoldCache;
class SegmentStore;
struct SegmentEntry;

class SpanReader final : public SpanAccess {
 public:
  SpanReader(SegmentStore& segments, const LiveMemTable& memtable, KeyBlooms& blooms, ReadModels& models,
             SegFoldCache& fold_cache, GraphIndex& vectors)
      : segments_(segments),
        memtable_(memtable),
        blooms_(blooms),
        models_(models),
        fold_cache_(fold_cache),
        vector_index_(vectors) {}

  Result<std::pair<std::vector<FoldedSpan>, FoldReadStats>> fold_query(const Snapshot& snapshot,
                                                                       const SpanQuery& query,
                                                                       const std::vector<SpanKey>* candidates,
                                                                       uint32_t mask) override;
  Result<CandidateFold> fold_candidates(const Snapshot& snapshot, const SpanQuery& query,
                                        const std::vector<SpanKey>& candidates,
                                        const CandidateReadOptions& options) override;
  Status read_candidate_records(const Snapshot& snapshot, const std::vector<SpanKey>& keys, FoldReadStats& stats,
                                bool& scanned_fully, const std::function<void(WalRecord&&)>& visit) override;
  uint64_t visit_memtable_rows_of_keys(const Snapshot& snapshot, const std::vector<SpanKey>& keys,
                                       const std::function<void(const MemRow&)>& visit) override;
  Result<std::vector<FoldedSpan>> read_spans_query(const Snapshot& snapshot, const SpanQuery& query) override;
  Result<std::pair<std::vector<FoldedSpan>, ReadPlanStats>> read_spans_query_indexed(const Snapshot& snapshot,
                                                                                     const SpanQuery& query,
                                                                                     const SearchFilter& filter,
                                                                                     uint32_t mask) override;
  std::vector<SpanKey> filter_candidate_span_keys(const SearchFilter& filter) override;
  Result<std::vector<TraceSummary>> list_traces(const Snapshot& snapshot, const SpanQuery& query) override;
  Result<std::shared_ptr<const std::vector<TraceSummary>>> list_traces_memoized(const Snapshot& snapshot,
                                                                               const SpanQuery& query) override;
  Result<std::pair<ScoredSpans, FoldReadStats>> join_folded_with_stats(const Snapshot& snapshot,
                                                                       const std::vector<SearchHit>& hits) override;
  Result<std::vector<SearchHit>> search_text_attr_candidates(const Snapshot& snapshot, std::string_view text,
                                                             size_t k, const SearchFilter& filter) override;
  Result<std::pair<ScoredSpans, ReadPlanStats>> search_text_attr_with_read_plan(const Snapshot& snapshot,
                                                                                std::string_view text, size_t k,
                                                                                const SearchFilter& filter) override;
  Result<ScoredSpans> search_similar_attr(const Snapshot& snapshot, std::span<const float> vector, size_t k,
                                          const SearchFilter& filter) override;
  Result<ScoredSpans> search_hybrid_attr(const Snapshot& snapshot, std::string_view text,
                                         std::span<const float> vector, size_t k, const SearchFilter& filter) override;
  std::optional<std::pair<std::vector<FoldedSpan>, ReadPlanStats>> trace_aggregate_rollup_spans(
      const SpanQuery& query, const SearchFilter& filter) override;
  std::optional<ReadPlanStats> trace_aggregate_rollup_visit(const SpanQuery& query, const SearchFilter& filter,
                                                            const RollupRowVisitor& visit,
                                                            const std::function<void()>& restart) override;
  std::optional<std::pair<std::map<uint64_t, std::vector<FoldedSpan>>, ReadPlanStats>>
  trace_rollup_spans_for_trace_ids(std::span<const uint64_t> trace_ids, std::optional<uint64_t> tenant) override;

 private:
  // Scan reads shared by fold_query and list_traces: the events of one
  // segment, or of the snapshot's memtable window, that the query keeps.
  using InputSink = std::function<void(FoldInput&&)>;
  Status scan_segment_inputs(SegmentId id, const SegmentEntry& entry, const SpanQuery& query, uint32_t mask,
                             FoldReadStats& stats, const InputSink& sink);
  void memtable_window_inputs(const Snapshot& snapshot, const SpanQuery& query, FoldReadStats& stats,
                              const InputSink& sink);
  // One ranking of search_text_attr_candidates, which repeats it when the
  // text snapshot turned out damaged meanwhile.
  std::vector<SearchHit> search_text_attr_candidates_once(std::string_view text, size_t k,
                                                          const SearchFilter& filter);
  // The filter index's candidate keys for a rollup read, when a posting is
  // selective enough.
  std::optional<std::vector<SpanKey>> rollup_candidates(const SearchFilter& filter);

  SegmentStore& segments_;
  const LiveMemTable& memtable_;
  KeyBlooms& blooms_;
  ReadModels& models_;
  SegFoldCache& fold_cache_;
  GraphIndex& vector_index_;

  // The last trace listing: the snapshot content it describes (manifest,
  // memtable range) and its query. Leaf lock; the listing is computed
  // outside it.
  struct ListTracesMemo {
    ManifestPtr manifest;
    uint64_t memtable_watermark = 0;
    uint64_t committed_tail = 0;
    SpanQuery query;
    std::shared_ptr<const std::vector<TraceSummary>> summaries;
  };
  std::mutex list_memo_mu_;
  ListTracesMemo list_memo_;
};

}  // namespace zr
