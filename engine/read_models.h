// ReadModels: the derived state answers come from besides the segments:
// the text index (part files plus an in-memory part) with the session
// index, the attribute filter and the trace rollup (each a stack of part
// files under an in-memory part). It knows which are ready, feeds them each
// durable record, makes them current (loaded from their files when those
// describe the manifest, rebuilt from segments and memtable otherwise), saves
// their parts after flushes, drops a model whose file fails a checksum
// (engine/sidecar_damage.cc) and remembers segments a rebuild could not
// read. Life cycle in engine/sidecar_lifecycle.cc, filter and rollup parts
// in engine/model_parts_persist.cc, the rest in engine/read_models.cc.
//
// Locks: the engine's write lock guards every load, rebuild and save (the
// `_locked` members, and those that run through the WriteGate). Each model
// has its own leaf mutex (filter, rollup; the text and session indexes lock
// inside), the ready flags and damage marks another, the scan-group flag
// another, the model gaps another; none is held while another is taken.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "util/file_system.h"
#include "util/result.h"
#include "core/wal_record.h"
#include "console/shared_session_index.h"
#include "engine/engine_paths.h"
#include "engine/read_model_access.h"
#include "sidecars/filter_attrs_index.h"
#include "sidecars/model_parts.h"
#include "sidecars/trace_rollup_index.h"
#include "text/bm25_index.h"
#include "manifest/current.h"

namespace zr {

class Bm25PartStore;
class KeyBlooms;
class LiveMemTable;
class SegFoldCache;
class SegmentStore;
class WriteGate;

class ReadModels final : public ReadModelAccess {
 public:
  // Batches of at least this many records index their text on a second
  // thread.
  static constexpr size_t kParallelIndexMin = 256;

  ReadModels(const EnginePaths& paths, Current& current, SegmentStore& segments, const LiveMemTable& memtable,
             KeyBlooms& blooms, SegFoldCache& fold_cache, WriteGate& gate, FileSystem* fs);
  ~ReadModels() override;

  // ---- ReadModelAccess.
  Status check_complete(const Manifest& manifest) const override;
  void ensure_rollup_current() override { ensure_trace_rollup_current(); }
  std::optional<std::vector<RollupSession>> rollup_sessions(const RollupSessionQuery& query) override;
  SharedSessionIndex& session_index() override { return *session_index_; }

  // ---- Making a group current: the write locks are taken through the
  // WriteGate when the group is not current (a failure is logged and leaves
  // it as it was).
  void ensure_filter_attrs_current();
  void ensure_trace_rollup_current();
  void ensure_segment_scan_indexes_current();
  // The segment-scan indexes and the filter (what a search needs first
  // after an open), made current under one write lock.
  void ensure_scan_and_filter_current();
  bool is_filter_ready() const;
  bool is_rollup_ready() const;
  bool is_scan_stale() const;

  // ---- Asking the models.
  enum Sidecar { kBm25 = 0, kFilter = 1, kRollup = 2, kBloom = 3 };
  // Drops the filter, rollup or text index if it reports damage; true if so.
  bool drop_if_damaged(Sidecar which);
  // Runs `ask` on the current filter index under its mutex. An answer that
  // met a checksum mismatch is discarded and asked again of the rebuilt
  // index. False when the index could not be made current; `ask` may have
  // run and its result must then be ignored.
  bool try_ask_filter_index(const std::function<void(FilterAttrsIndex&)>& ask);
  // As try_ask_filter_index, but without a current index `ask` runs on one
  // built from a fresh snapshot for this question alone: always sound.
  void ask_filter_index(const std::function<void(FilterAttrsIndex&)>& ask);
  // Runs `ask` on the current rollup under its mutex; a failed answer from
  // a damaged rollup is asked again of the rebuilt one. False when the
  // rollup cannot answer (the caller scans).
  bool ask_rollup(const std::function<bool(TraceAggregateRollupIndex&)>& ask);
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
  Bm25Index& text_index() { return *text_index_; }

 private:
  // The members below that need the write lock held are for its holders.
  friend class WriteCoordinator;
  friend class DiskFollower;

  // ---- Feeding durable records (caller holds the write lock).
  // Every record into every ready model, in batch order; the text and the
  // session index of a large batch on a worker thread joined before return,
  // while this thread feeds the filter and rollup and then runs `also` (if
  // given).
  void index_records(std::span<const WalRecord> records, const std::function<void()>& also = nullptr);
  // Marks every group not ready / stale (the engine rebuilds its volatile
  // state).
  void reset_locked();

  // The same as the plain ensure_* forms, under a write lock the caller
  // holds.
  void ensure_filter_attrs_current_locked();
  void ensure_trace_rollup_current_locked();
  void ensure_segment_scan_indexes_current_locked();
  // All three groups (or the scan indexes and filter only), under one
  // write lock.
  void ensure_all_current_locked(bool with_rollup = true);
  // Saves the text index, filter and rollup in-memory parts as part files
  // and the key blooms (each skips what is already saved); caller holds the
  // write lock.
  void persist_parts();
  // A bounded step of the part merges in progress, once per write call
  // (engine/part_merge_steps.cc); the caller holds the write lock.
  void advance_part_merges_locked();

  // Feeds one event into the in-memory read models.
  void index_record_inner(const WalRecord& record, bool with_rollup, bool with_filter);
  // The text part of index_record_inner (`text` is scratch space) and the
  // rest (filter, rollup, session index unless `with_session` is false).
  void index_text_of(const WalRecord& record, std::string& text);
  void apply_record_models(const WalRecord& record, bool with_rollup, bool with_filter, bool with_session = true);

  // Sidecar life cycle, caller holds the write lock.
  void rebuild_filter_attrs_from_snapshot(const Snapshot& snapshot);
  void rebuild_trace_rollup_from_snapshot(const Snapshot& snapshot);
  void clear_segment_scan_indexes_locked();
  void persist_bm25_segments();
  // ---- Text index part files (engine/sidecar_lifecycle.cc).
  // The part store, created on first use; null without a data directory.
  Bm25PartStore* bm25_parts();
  // Loads the parts the current manifest can use and indexes the segments
  // they do not cover; false when the index must be rebuilt instead.
  bool load_bm25_parts_locked(const Manifest& manifest, uint64_t& scanned);
  void persist_filter_attrs_segments();
  void persist_trace_rollup_segments();
  void persist_seg_key_bloom_segments();
  bool load_seg_key_bloom_segments(const Manifest& manifest);
  // Every live record of `manifest` (deleted rows dropped) and its patches.
  std::pair<std::vector<WalRecord>, std::vector<SpanPatch>> collect_segment_rollup_parts(const Manifest& manifest);
  // Every record of `records` followed by the snapshot's memtable window.
  std::vector<WalRecord> with_memtable_window(std::vector<WalRecord> records, const Snapshot& s) const;
  FilterAttrsIndex filter_attrs_from_snapshot(const Snapshot& snapshot);
  // Segments that a rebuild could not read, with the error; the models
  // built since the last reset lack their rows.
  void note_model_gap(SegmentId id, const std::string& error);

  // The manifest identity (version, watermark) each sidecar file was last
  // loaded from or saved for; a save for the same identity is skipped, since
  // records past the watermark are replayed from the WAL at the next open
  // anyway. Guarded by the write lock (every load and save runs under it).
  using SidecarIdent = std::pair<uint64_t, uint64_t>;
  std::optional<SidecarIdent> saved_for_[4];
  bool saved_already(Sidecar which, const Manifest& m) const {
    return saved_for_[which] == SidecarIdent{m.version, m.memtable_watermark};
  }
  void mark_saved(Sidecar which, const Manifest& m) {
    saved_for_[which] = SidecarIdent{m.version, m.memtable_watermark};
  }

  // Read models whose file failed a checksum (engine/sidecar_damage.cc). A
  // damaged model is marked not ready (the text index: stale), so it is
  // rebuilt from segments and memtable before its next use and never saved;
  // its file is not loaded again until a save has replaced it.
  void drop_damaged_read_model(Sidecar which, const std::string& reason);
  bool file_damaged(Sidecar which) const;
  // A save replaced the file: it may be loaded again.
  void file_replaced(Sidecar which);

  // ---- Filter and rollup parts (engine/model_parts_persist.cc). Each model
  // follows the segments as immutable part files plus its in-memory part;
  // `on_disk` is the catalog this process last loaded or wrote for it, and
  // `rewrite_all` asks the next save to write the whole model as one part.
  struct ModelPartsState {
    std::optional<ModelPartCatalog> on_disk;
    bool rewrite_all = true;
  };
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

  const EnginePaths& paths_;
  FileSystem* fs_;  // every model file's I/O; not owned
  Current& current_;
  SegmentStore& segments_;
  const LiveMemTable& memtable_;
  KeyBlooms& blooms_;
  SegFoldCache& fold_cache_;
  WriteGate& gate_;

  std::shared_ptr<Bm25Index> text_index_;
  std::shared_ptr<Bm25PartStore> bm25_parts_;  // guarded by the write lock
  std::unique_ptr<SharedSessionIndex> session_index_;

  mutable std::mutex filter_mu_;
  FilterAttrsIndex filter_index_;  // guarded by filter_mu_
  mutable std::mutex rollup_mu_;
  TraceAggregateRollupIndex rollup_index_;  // guarded by rollup_mu_
  ModelPartsState filter_parts_, rollup_parts_;  // guarded by the write lock
  // A step of the filter or rollup merge in progress (part_merge_steps.cc).
  // True when the merge ended (done or dropped).
  template <typename WithIndex>
  bool advance_model_merge(const char* model, const std::string& dir, ModelPartsState& state, WithIndex&& with_index);
  // Records indexed since the last merge step: a text merge keeps pace
  // with them. Guarded by the write lock.
  uint64_t indexed_since_merge_step_ = 0;

  mutable std::mutex ready_mu_;
  bool rollup_ready_ = false;   // guarded by ready_mu_
  bool filter_ready_ = false;   // guarded by ready_mu_
  bool file_damaged_[4] = {};   // guarded by ready_mu_
  mutable std::mutex scan_mu_;
  bool scan_indexes_stale_ = true;  // guarded by scan_mu_

  mutable std::mutex model_gaps_mu_;
  std::map<SegmentId, std::string> model_gaps_;  // guarded by model_gaps_mu_
};

}  // namespace zr
