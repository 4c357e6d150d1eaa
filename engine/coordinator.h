// WriteCoordinator: the engine. One object per opened data directory, shared
// by reference counting between the host object, the route API and every
// call in flight. It owns the WAL, the memtable, the versioned manifest, the
// segment store, the text and vector indexes, the read models and the process
// lock manager.
//
// Lock order, outermost first: process lock "write" -> write_lock_ -> the
// locks taken by the catch-up -> wal_mu_ -> memtable_mu_. Every other mutex
// (id counters, dead list, gc log, read models, bloom map) is a leaf taken
// alone. Readers never take write_lock_; they pin a manifest snapshot and
// take memtable_mu_ only to copy rows.
//
// Making a batch visible (ingest, and records another process wrote), all
// under write_lock_: (1) the WAL frame is appended and synced under wal_mu_,
// which is then released; (2) the read models take the records, each under
// its own leaf lock and with memtable_mu_ free (the text on a worker thread
// joined before the call returns); (3) the rows are linked into the memtable
// under memtable_mu_, held for nothing else; (4) the committed tail is
// raised. Readers bound memtable reads by the committed tail, so a row is
// visible only once every model holds it; a model may show a batch a moment
// before its rows, never after. A batch whose frame failed to append reaches
// no model and no row. The memtable is changed only under write_lock_, so a
// writer reads it without memtable_mu_ (the flush copies rows that way).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/wal_record.h"
#include "engine/gc_log.h"
#include "engine/process_lock/process_lock.h"
#include "engine/console/shared_session_index.h"
#include "engine/metadata/metadata_store.h"
#include "engine/query/query_types.h"
#include "engine/segstore/seg_fold_cache.h"
#include "engine/sidecars/filter_attrs_index.h"
#include "engine/sidecars/key_bloom.h"
#include "engine/sidecars/trace_rollup_index.h"
#include "engine/text/bm25_index.h"
#include "engine/vector/graph_index.h"
#include "manifest/current.h"
#include "manifest/manifest_file.h"
#include "memtable/memtable.h"
#include "wal/wal.h"

namespace zr {

class Bm25PartStore;

class SegmentStore;

// Paths of one data directory.
struct EnginePaths {
  std::string dir;
  std::string segments;
  std::string wal;
  std::string manifest;
  std::string metadata;
  std::string gc_log;
  std::string vecindex;
  std::string bm25;
  std::string filter_attrs;
  std::string trace_rollup;
  std::string segment_bloom;

  static EnginePaths for_dir(const std::string& dir);
};

// An engine operation that could not take a process lock: the host reports it
// as an aborted call, not as a route answer.
struct AbortError {
  static Status make(std::string_view lock_name, std::string_view error);
  static bool is(const Status& s);
};

class WriteCoordinator : public std::enable_shared_from_this<WriteCoordinator> {
 public:
  static constexpr size_t kFlushThreshold = 4096;
  static constexpr size_t kFoldCacheBudget = 2000000;
  // Batches of at least this many records use a second thread for text
  // indexing and for the flush's row copy.
  static constexpr size_t kParallelIndexMin = 256;

  // Opens or creates `dir` under the process locks "open" and "write" and
  // rebuilds the in-memory state. `lock_timeout` bounds each lock wait.
  static Result<std::shared_ptr<WriteCoordinator>> open_durable_inner(
      const std::string& dir, std::chrono::nanoseconds lock_timeout = ProcessLockManager::configured_timeout());

  ~WriteCoordinator();

  // Makes the in-memory view match the directory after open. Fails only when
  // the "write" process lock cannot be taken (an AbortError).
  Status recover();

  // Appends one durable WAL frame holding `records`, makes them visible and
  // flushes the memtable when it reaches the threshold. Returns the last LSN.
  // An AbortError when the process lock cannot be taken; any other error
  // means the frame is not durable and nothing of the batch was kept.
  Result<uint64_t> ingest(std::vector<WalRecord> records);

  // The host's explicit flush. Fails only with an AbortError, or when the
  // segment could not be published (then nothing was committed or evicted).
  Status flush_memtable();

  // Runs `change` as a write of this directory: process lock "write" ->
  // write_lock_ -> catch-up with what other processes wrote (manifest, WAL,
  // metadata.dat) -> change. An AbortError when the process lock cannot be
  // taken (then `change` did not run).
  Status run_write_locked(const std::function<void()>& change);
  // Runs `f` under write_lock_ when it is free at once, so that nothing of
  // this process changes state meanwhile; returns whether it ran. Never waits.
  bool try_run_under_write_lock(const std::function<void()>& f);

  // Catch-up with other processes; caller holds write_lock_ (and "write").
  void refresh_from_disk_locked();
  // Opportunistic catch-up before a read: never waits, never fails.
  void refresh_from_disk_for_read();

  // Pins the current manifest for a read (after the read-side catch-up), with
  // a cross-process reader pin when a lock manager exists.
  Result<SnapshotPtr> pin_snapshot();

  uint64_t alloc_segment_id();
  uint64_t alloc_chunk_id();
  size_t memtable_len() const;
  size_t dead_count() const;
  std::string process_lock_metrics_json() const;
  // The metrics text of GET /v1/metrics: this process's in-memory counters,
  // each read under its own lock. Never fails; takes no process lock.
  std::string metrics();

  // ---- Span queries (engine/query). `candidates` are sorted, unique span
  // keys. A read fails when a segment it needs cannot be read (missing,
  // damaged, not the file the manifest recorded) or when the read models it
  // relies on were built without such a segment: lost rows are never
  // answered as absent ones.
  Result<std::pair<std::vector<FoldedSpan>, FoldReadStats>> fold_query(const Snapshot& snapshot,
                                                                       const SpanQuery& query,
                                                                       const std::vector<SpanKey>* candidates,
                                                                       uint32_t mask);
  // The candidate-key branch of fold_query, the one point-read path of span
  // reads: per segment (ascending id, pruned by time and key blooms) one
  // point read of every candidate, deletion vectors and segment patches
  // applied, then the memtable window; folded and scoped to the tenant.
  Result<CandidateFold> fold_candidates(const Snapshot& snapshot, const SpanQuery& query,
                                        const std::vector<SpanKey>& candidates,
                                        const CandidateReadOptions& options);
  // The stored records of `keys` (sorted, unique) in the snapshot's
  // segments, for readers that need whole records (log events): per segment
  // (ascending id, pruned by key blooms) one point read, or a full scan of a
  // segment the point read cannot serve (then `scanned_fully` is set);
  // deleted rows are skipped. `stats` gains what the reads cost.
  Status read_candidate_records(const Snapshot& snapshot, const std::vector<SpanKey>& keys, FoldReadStats& stats,
                                bool& scanned_fully, const std::function<void(WalRecord&&)>& visit);
  Result<std::vector<FoldedSpan>> read_spans_query(const Snapshot& snapshot, const SpanQuery& query);
  Result<std::pair<std::vector<FoldedSpan>, ReadPlanStats>> read_spans_query_indexed(const Snapshot& snapshot,
                                                                                     const SpanQuery& query,
                                                                                     const SearchFilter& filter,
                                                                                     uint32_t mask);
  std::vector<SpanKey> filter_candidate_span_keys(const SearchFilter& filter);
  Result<std::vector<TraceSummary>> list_traces(const Snapshot& snapshot, const SpanQuery& query);
  // list_traces, remembered for the last snapshot content and query it
  // answered (engine/query/list_traces_memo.cc).
  Result<std::shared_ptr<const std::vector<TraceSummary>>> list_traces_memoized(const Snapshot& snapshot,
                                                                               const SpanQuery& query);
  Result<std::pair<ScoredSpans, FoldReadStats>> join_folded_with_stats(const Snapshot& snapshot,
                                                                       const std::vector<SearchHit>& hits);
  Result<std::vector<SearchHit>> search_text_attr_candidates(const Snapshot& snapshot, std::string_view text,
                                                             size_t k, const SearchFilter& filter);
  Result<std::pair<ScoredSpans, ReadPlanStats>> search_text_attr_with_read_plan(const Snapshot& snapshot,
                                                                                std::string_view text, size_t k,
                                                                                const SearchFilter& filter);
  Result<ScoredSpans> search_similar_attr(const Snapshot& snapshot, std::span<const float> vector, size_t k,
                                          const SearchFilter& filter);
  Result<ScoredSpans> search_hybrid_attr(const Snapshot& snapshot, std::string_view text,
                                         std::span<const float> vector, size_t k, const SearchFilter& filter);
  // Fails when a read-model rebuild had to leave out a segment of
  // `manifest` (it could not be read): answers from the read models would
  // miss its rows. Cheap when no rebuild left anything out.
  Status check_read_models_complete(const Manifest& manifest) const;
  std::optional<std::pair<std::vector<FoldedSpan>, ReadPlanStats>> trace_aggregate_rollup_spans(
      const SpanQuery& query, const SearchFilter& filter);
  // Hands every row trace_aggregate_rollup_spans would convert to `visit`,
  // as a view, without building spans; the rollup's read plan, or nothing
  // when the rollup cannot answer. `restart` is called before a second
  // round (after a damaged page), which visits every row again.
  std::optional<ReadPlanStats> trace_aggregate_rollup_visit(const SpanQuery& query, const SearchFilter& filter,
                                                            const RollupRowVisitor& visit,
                                                            const std::function<void()>& restart);
  std::optional<std::pair<std::map<uint64_t, std::vector<FoldedSpan>>, ReadPlanStats>>
  trace_rollup_spans_for_trace_ids(std::span<const uint64_t> trace_ids, std::optional<uint64_t> tenant);

  // ---- Sidecar life cycle (engine/sidecar_lifecycle.cc).
  void ensure_filter_attrs_current();
  void ensure_trace_rollup_current();
  void ensure_segment_scan_indexes_current();
  // Makes sure every segment of `manifest` has a key bloom; returns what a
  // migration read (zero unless one ran).
  FoldReadStats ensure_seg_key_bloom_for_manifest(const Manifest& manifest);

  // ---- Accessors for the read paths.
  const std::shared_ptr<Current>& current() const { return current_; }
  const std::shared_ptr<SegmentStore>& segments() const { return segments_; }
  const EnginePaths& paths() const { return paths_; }
  Bm25Index& text_index() { return *text_index_; }
  GraphIndex& vector_index() { return *vector_index_; }
  SharedSessionIndex& session_index() { return *session_index_; }
  SegFoldCache& fold_cache() { return *fold_cache_; }
  MetadataStore& metadata() { return *metadata_; }
  // Runs f(index) under the filter / rollup mutex.
  template <typename F>
  auto with_filter_index(F&& f) {
    std::lock_guard<std::mutex> lock(filter_mu_);
    return f(filter_index_);
  }
  template <typename F>
  auto with_rollup_index(F&& f) {
    std::lock_guard<std::mutex> lock(rollup_mu_);
    return f(rollup_index_);
  }
  // Runs f(memtable) under the memtable mutex; f must copy what it keeps.
  template <typename F>
  auto with_memtable(F&& f) const {
    std::lock_guard<std::mutex> lock(memtable_mu_);
    return f(static_cast<const MemTable&>(memtable_));
  }
  // Copies the memtable rows with after < LSN <= upto, ascending.
  std::vector<MemRow> memtable_rows(uint64_t after, uint64_t upto) const;
  // The key bloom of a segment, if one was built.
  std::optional<KeyBloom> key_bloom(SegmentId id) const;
  // Whether segment `id` has a bloom that rules out every key of `keys`
  // (false when it has none).
  // Scan reads shared by fold_query and list_traces: the events of one
  // segment, or of the snapshot's memtable window, that the query keeps.
  using InputSink = std::function<void(FoldInput&&)>;
  Status scan_segment_inputs(SegmentId id, const SegmentEntry& entry, const SpanQuery& query, uint32_t mask,
                             FoldReadStats& stats, const InputSink& sink);
  void memtable_window_inputs(const Snapshot& snapshot, const SpanQuery& query, FoldReadStats& stats,
                              const InputSink& sink);
  bool bloom_rules_out(SegmentId id, const std::vector<SpanKey>& keys) const;
  // The same with the keys hashed once (KeyBloom::hash_key) for many segments.
  bool bloom_rules_out(SegmentId id, const std::vector<KeyBloom::KeyHash>& keys) const;

 private:
  WriteCoordinator();

  // One ranking of search_text_attr_candidates, which repeats it when the
  // text snapshot turned out damaged meanwhile.
  std::vector<SearchHit> search_text_attr_candidates_once(std::string_view text, size_t k,
                                                          const SearchFilter& filter);
  // Feeds one event into the in-memory read models.
  void index_record_inner(const WalRecord& record, bool with_rollup, bool with_filter);
  // The text part of index_record_inner (`text` is scratch space) and the
  // rest (filter, rollup, session index).
  void index_text_of(const WalRecord& record, std::string& text);
  void apply_record_models(const WalRecord& record, bool with_rollup, bool with_filter);
  // index_record_inner of every record, both flags set; the text of a large
  // batch on a worker thread joined before return, which then runs `also`
  // (if given; on this thread when there is no worker).
  void index_records(std::span<const WalRecord> records, const std::function<void()>& also = nullptr);
  // Makes durable records visible: read models first, then the memtable rows
  // (record i under lsns[i]); the caller then raises the committed tail.
  // `also` as in index_records. Caller holds write_lock_ and not memtable_mu_.
  void publish_durable_locked(std::vector<WalRecord>&& records, std::span<const uint64_t> lsns,
                              const std::function<void()>& also = nullptr);
  // The same for records read back from the WAL, skipping LSNs <= after_lsn.
  void publish_durable_locked(std::vector<LsnRecord>&& records, uint64_t after_lsn);
  // Moves the memtable into a new segment; caller holds write_lock_.
  Status flush_memtable_locked();
  // The same in two steps, so that ingest can write the segment while its
  // batch is being indexed: write_flush_segment writes `records` (the rows
  // past `watermark`, LSN order, the last one `newest`) as a new segment and
  // publishes nothing; commit_flush_locked commits it in the manifest,
  // checkpoints the WAL and evicts the flushed rows (with no records, it
  // only evicts what no reader needs).
  struct FlushPlan {
    std::vector<WalRecord> records;
    uint64_t watermark = 0;
    uint64_t newest = 0;
    SegmentId id = 0;
    uint64_t data_len = 0;
    uint32_t data_crc = 0;
  };
  // The plan of a flush of the memtable's rows past the watermark followed
  // by `batch` (records not in the memtable yet, the last at LSN `last`).
  FlushPlan plan_flush_locked(std::span<const WalRecord> batch, uint64_t last);
  Status write_flush_segment(FlushPlan& plan);
  Status commit_flush_locked(FlushPlan& plan);
  void rebuild_volatile_from_current_locked();
  // Checks every segment's data file and writes damaged ones again from the
  // WAL, or drops them from the manifest when the WAL no longer holds their
  // records (engine/segment_repair.cc). Caller holds write_lock_ and "write".
  void repair_segments_locked();
  // Tells the segment store what each segment of `manifest` with a recorded
  // origin was written as, so that reads refuse any other file.
  void expect_segment_files(const Manifest& manifest);
  // Publishes `next` and saves it; returns whether the save succeeded.
  bool commit_and_persist(Manifest next);
  Result<ProcessLockGuard> take_write_process_lock();
  void raise_committed_tail(uint64_t lsn);
  void install_key_bloom(SegmentId id, KeyBloom bloom);

  // Sidecar life cycle, caller holds write_lock_.
  void ensure_filter_attrs_current_locked();
  void ensure_trace_rollup_current_locked();
  void ensure_segment_scan_indexes_current_locked();
  void rebuild_filter_attrs_from_snapshot(const Snapshot& snapshot);
  void rebuild_trace_rollup_from_snapshot(const Snapshot& snapshot);
  void clear_segment_scan_indexes_locked();
  void persist_bm25_segments();
  // ---- Text index part files (engine/sidecar_lifecycle.cc); caller holds write_lock_.
  // The part store, created on first use; null without a data directory.
  Bm25PartStore* bm25_parts();
  // Saves the text index, filter and rollup in-memory parts as part files
  // and the key blooms (each skips what is already saved).
  void persist_read_model_parts();
  // A bounded step of the read-model part merges in progress, once per
  // write call (engine/part_merge_steps.cc).
  void advance_part_merges_locked();
  // Records flushed into segments since the read models last saved parts;
  // guarded by write_lock_.
  uint64_t unsaved_part_records_ = 0;
  // Loads the parts the current manifest can use and indexes the segments
  // they do not cover; false when the index must be rebuilt instead.
  bool load_bm25_parts_locked(const Manifest& manifest, uint64_t& scanned);
  void persist_filter_attrs_segments();
  void persist_trace_rollup_segments();
  void persist_seg_key_bloom_segments();
  bool load_seg_key_bloom_segments(const Manifest& manifest);
  // Every live record of `manifest` (deleted rows dropped) and its patches.
  std::pair<std::vector<WalRecord>, std::vector<SpanPatch>> collect_segment_rollup_parts(const Manifest& manifest);
  // Marks every group not ready / stale (volatile rebuild).
  void reset_read_models_locked();
  void refresh_metadata_from_disk_locked();
  bool is_filter_ready() const;
  bool is_rollup_ready() const;
  bool is_scan_stale() const;

  EnginePaths paths_;
  std::shared_ptr<ProcessLockManager> process_locks_;
  std::shared_ptr<Current> current_;
  std::shared_ptr<SegmentStore> segments_;
  std::shared_ptr<GraphIndex> vector_index_;
  std::shared_ptr<Bm25Index> text_index_;
  std::shared_ptr<Bm25PartStore> bm25_parts_;  // guarded by write_lock_
  std::unique_ptr<SharedSessionIndex> session_index_;
  std::unique_ptr<SegFoldCache> fold_cache_;
  std::unique_ptr<MetadataStore> metadata_;

  mutable std::mutex filter_mu_;
  FilterAttrsIndex filter_index_;  // guarded by filter_mu_
  mutable std::mutex rollup_mu_;
  TraceAggregateRollupIndex rollup_index_;  // guarded by rollup_mu_

  mutable std::mutex ready_mu_;
  bool rollup_ready_ = false;  // guarded by ready_mu_
  bool filter_ready_ = false;  // guarded by ready_mu_
  mutable std::mutex scan_mu_;
  bool scan_indexes_stale_ = true;  // guarded by scan_mu_
  std::mutex bloom_failed_mu_;
  std::optional<std::pair<uint64_t, uint64_t>> bloom_load_failed_for_;  // guarded by bloom_failed_mu_
  std::mutex bloom_migration_;

  // The manifest identity (version, watermark) each sidecar file was last
  // loaded from or saved for; a save for the same identity is skipped, since
  // records past the watermark are replayed from the WAL at the next open
  // anyway. Guarded by write_lock_ (every load and save runs under it).
  enum Sidecar { kBm25 = 0, kFilter = 1, kRollup = 2, kBloom = 3 };
  using SidecarIdent = std::pair<uint64_t, uint64_t>;
  std::optional<SidecarIdent> saved_for_[4];
  bool saved_already(Sidecar which, const Manifest& m) const {
    return saved_for_[which] == SidecarIdent{m.version, m.memtable_watermark};
  }
  void mark_saved(Sidecar which, const Manifest& m) { saved_for_[which] = SidecarIdent{m.version, m.memtable_watermark}; }

  // Read models whose file failed a checksum (engine/sidecar_damage.cc). A
  // damaged model is marked not ready (the text index: stale), so it is
  // rebuilt from segments and memtable before its next use and never saved;
  // its file is not loaded again until a save has replaced it.
  void drop_damaged_read_model(Sidecar which, const std::string& reason);
  // Drops the filter, rollup or text index if it reports damage; true if so.
  bool drop_if_damaged(Sidecar which);
  bool file_damaged(Sidecar which) const;
  // A save replaced the file: it may be loaded again.
  void file_replaced(Sidecar which);
  bool file_damaged_[4] = {};  // guarded by ready_mu_
  // ---- Filter and rollup parts (engine/model_parts_persist.cc). Each model
  // follows the segments as immutable part files plus its in-memory part;
  // `on_disk` is the catalog this process last loaded or wrote for it, and
  // `rewrite_all` asks the next save to write the whole model as one part.
  struct ModelPartsState {
    std::optional<ModelPartCatalog> on_disk;
    bool rewrite_all = true;
  };
  ModelPartsState filter_parts_, rollup_parts_;  // guarded by write_lock_
  // A step of the filter or rollup merge in progress (part_merge_steps.cc).
  template <typename WithIndex>
  void advance_model_merge(const char* model, const std::string& dir, ModelPartsState& state, WithIndex&& with_index);
  // Loads the model's parts when they cover the manifest's segments up to
  // a point and re-applies the segments above it and the memtable; false
  // when the model must be rebuilt instead.
  bool load_filter_parts_locked(const Manifest& m);
  bool load_rollup_parts_locked(const Manifest& m);
  // Writes the in-memory part as a new part (or the whole model after a
  // rebuild), merges parts when due and saves the catalog. Only when every
  // record the model holds lies in the manifest's segments.
  void persist_filter_parts_locked(const Manifest& m);
  void persist_rollup_parts_locked(const Manifest& m);
  // ---- End of filter and rollup parts.
  // Runs `ask` on the current filter index under its mutex. An answer that
  // met a checksum mismatch is discarded and asked again of the rebuilt
  // index. False when the index could not be made current; `ask` may have
  // run and its result must then be ignored.
  bool try_ask_filter_index(const std::function<void(FilterAttrsIndex&)>& ask);
  // Runs `ask` on the current rollup under its mutex; a failed answer from
  // a damaged rollup is asked again of the rebuilt one. False when the
  // rollup cannot answer (the caller scans).
  bool ask_rollup(const std::function<bool(TraceAggregateRollupIndex&)>& ask);
  // The filter index's candidate keys for a rollup read, when a posting is
  // selective enough.
  std::optional<std::vector<SpanKey>> rollup_candidates(const SearchFilter& filter);
  // As try_ask_filter_index, but without a current index `ask` runs on one
  // built from a fresh snapshot for this question alone: always sound.
  void ask_filter_index(const std::function<void(FilterAttrsIndex&)>& ask);
  FilterAttrsIndex filter_attrs_from_snapshot(const Snapshot& snapshot);

  // What the files other processes write looked like at the last catch-up;
  // a read skips the catch-up while they are unchanged.
  struct DiskStamp {
    uint64_t manifest_ino = 0, manifest_size = 0, manifest_mtime_ns = 0;
    uint64_t metadata_ino = 0, metadata_size = 0, metadata_mtime_ns = 0;
    uint64_t wal_ino = 0, wal_size = 0, wal_mtime_ns = 0;  // a log cut and regrown keeps its size
    uint64_t vec_nodes_size = 0, vec_nodes_mtime_ns = 0;   // embeddings written by another process
    bool operator==(const DiskStamp&) const = default;
  };
  DiskStamp read_disk_stamp() const;
  void remember_disk_stamp();
  mutable std::mutex stamp_mu_;
  std::optional<DiskStamp> last_stamp_;  // guarded by stamp_mu_

  std::mutex write_lock_;  // guards nothing but the right to write

  std::mutex wal_mu_;
  std::unique_ptr<Wal> wal_;  // guarded by wal_mu_

  mutable std::mutex memtable_mu_;
  MemTable memtable_;  // guarded by memtable_mu_

  mutable std::mutex ids_mu_;
  uint64_t next_segment_id_ = 1;  // guarded by ids_mu_
  uint64_t next_chunk_id_ = 1;    // guarded by ids_mu_

  mutable std::mutex dead_mu_;
  std::vector<std::pair<SegmentId, uint64_t>> dead_;  // (segment, dead_at_version)

  std::mutex gc_mu_;
  std::unique_ptr<GcLog> gc_log_;  // guarded by gc_mu_

  mutable std::mutex bloom_mu_;
  std::map<SegmentId, KeyBloom> key_blooms_;  // guarded by bloom_mu_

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

  // Segments that a read-model rebuild could not read, with the error; the
  // models built since the last reset lack their rows. Leaf lock.
  void note_model_gap(SegmentId id, const std::string& error);
  mutable std::mutex model_gaps_mu_;
  std::map<SegmentId, std::string> model_gaps_;  // guarded by model_gaps_mu_

};

}  // namespace zr
