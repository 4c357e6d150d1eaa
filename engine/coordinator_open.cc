// WriteCoordinator: opening a data directory, assembling the engine's
// objects and the small counters.
#include <dirent.h>
#include <unistd.h>

#include <chrono>

#include "util/file_util.h"
#include "engine/coordinator.h"
#include "engine/engine_metadata.h"
#include "metadata/metadata_store.h"
#include "util/olog.h"
#include "engine/orphan_temps.h"
#include "segstore/file_segment_store.h"
#include "segstore/seg_fold_cache.h"
#include "vector/durable_graph_index.h"

namespace zr {
namespace {

using Clock = std::chrono::steady_clock;

// Elapsed steady-clock time in whole microseconds; used only for the timings in the open log line.
uint64_t micros_since(Clock::time_point t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count());
}

// The highest segment id with a data file in `segments_dir`, or 0.
uint64_t highest_segment_file_id(FileSystem& fs, const std::string& segments_dir) {
  // Matches names shaped "seg-<digits>.<ext>", e.g. "seg-12.dat" yields 12. Names of 8 characters
  // or fewer, names without a dot after the prefix, and names whose digits do not parse are
  // skipped. If the directory cannot be listed, the result is 0.
  uint64_t best = 0;
  Result<std::vector<DirEntry>> entries = fs.list_dir(segments_dir);
  if (!entries) return 0;
  for (const DirEntry& e : *entries) {
    std::string_view name(e.name);
    if (name.size() <= 8 || name.substr(0, 4) != "seg-") continue;
    size_t dot = name.find('.', 4);
    if (dot == std::string_view::npos) continue;
    if (auto id = parse_u64_decimal(name.substr(4, dot - 4))) best = std::max(best, *id);
  }
  return best;
}

}  // namespace

// Every path is a fixed name directly under dir; only segments and vecindex are directories.
EnginePaths EnginePaths::for_dir(const std::string& dir) {
  EnginePaths p;
  p.dir = dir;
  p.segments = path_join(dir, "segments");
  p.wal = path_join(dir, "wal.log");
  p.manifest = path_join(dir, "manifest.dat");
  p.metadata = path_join(dir, "metadata.dat");
  p.gc_log = path_join(dir, "gc.log");
  p.vecindex = path_join(dir, "vecindex");
  p.bm25 = path_join(dir, "bm25.dat");
  p.filter_attrs = path_join(dir, "filter_attrs.dat");
  p.trace_rollup = path_join(dir, "trace_rollup.dat");
  p.segment_bloom = path_join(dir, "segment_bloom.dat");
  return p;
}

// Builds a kAborted status naming the lock, followed by the lock layer's error text.
Status AbortError::make(std::string_view lock_name, std::string_view error) {
  std::string m = "Zarnith ";
  m.append(lock_name);
  m.append(" process lock failed: ");
  m.append(error);
  return Status::error(StatusCode::kAborted, std::move(m));
}

// Tests only the code, so any kAborted status counts as an AbortError, whatever produced it.
bool AbortError::is(const Status& s) { return s.code() == StatusCode::kAborted; }

// Only the fold cache is built here. open_durable_inner fills the other members before calling
// assemble.
WriteCoordinator::WriteCoordinator() : fold_cache_(std::make_unique<SegFoldCache>(kFoldCacheBudget)) {}

WriteCoordinator::~WriteCoordinator() = default;

// Construction order matters: each object receives references to those built before it, and the
// members are destroyed in reverse.
void WriteCoordinator::assemble() {
  // The engine's sides the objects call back into (private bases).
  WriteGate& gate = *this;
  FollowedEngine& followed = *this;
  // With an empty directory path, KeyBlooms gets an empty segments path instead of a joined one.
  key_blooms_ = std::make_unique<KeyBlooms>(paths_.dir.empty() ? "" : paths_.segments, paths_.segment_bloom, *current_,
                                           *segments_, gate, fs_);
  read_models_ =
      std::make_unique<ReadModels>(paths_, *current_, *segments_, memtable_, *key_blooms_, *fold_cache_, gate, fs_);
  span_reader_ =
      std::make_unique<SpanReader>(*segments_, memtable_, *key_blooms_, *read_models_, *fold_cache_, *vector_index_);
  follower_ = std::make_unique<DiskFollower>(paths_, *current_, *vector_index_, *metadata_, *read_models_, followed,
                                             process_locks_.get(), write_lock_, fs_);
  metadata_access_ = std::make_unique<EngineMetadata>(*this);
}

MetadataAccess& WriteCoordinator::metadata_access() { return *metadata_access_; }

Result<std::shared_ptr<WriteCoordinator>> WriteCoordinator::open_durable_inner(const std::string& dir,
                                                                              std::chrono::nanoseconds timeout,
                                                                              FileSystem* fs) {
  using R = Result<std::shared_ptr<WriteCoordinator>>;
  // A null file system means POSIX.
  if (!fs) fs = FileSystem::posix();
  auto total = Clock::now();
  RETURN_IF_ERROR(fs->create_dirs(dir));
  auto locks = std::make_shared<ProcessLockManager>(dir, timeout);

  auto t = Clock::now();
  // "open" is taken before "write". A failure here returns a plain error, not an AbortError.
  auto open_guard = locks->acquire("open");
  if (!open_guard.is_ok()) return R::error("open durable lock failed: " + open_guard.message());
  auto write_guard = locks->acquire("write");
  if (!write_guard.is_ok()) return R::error("open durable write lock failed: " + write_guard.message());
  uint64_t lock_us = micros_since(t);

  EnginePaths paths = EnginePaths::for_dir(dir);
  // Under both locks no save is under way anywhere: what killed saves left
  // behind goes before anything else reads the directory.
  remove_orphan_temps(*fs, paths.dir, paths.segments, OrphanScope::kAll);
  t = Clock::now();
  auto store = FileSegmentStore::open(paths.segments, *fs);
  if (!store.is_ok()) return store.status();
  auto wal = Wal::open(paths.wal, fs);
  if (!wal.is_ok()) return wal.status();
  uint64_t storage_us = micros_since(t);

  t = Clock::now();
  // A manifest that fails to load does not fail the open; the engine starts from an empty manifest
  // instead (see below).
  ManifestLoad loaded = ManifestFile::load(paths.manifest, *fs);
  uint64_t manifest_us = micros_since(t);

  t = Clock::now();
  RETURN_IF_ERROR(fs->create_dirs(paths.vecindex));
  GraphIndexConfig graph_config;
  graph_config.fs = fs;  // the node, vector, meta and upper files
  std::shared_ptr<GraphIndex> graph = DurableGraphIndex::open(paths.vecindex, graph_config);
  uint64_t graph_us = micros_since(t);

  t = Clock::now();
  // The constructor is private, so plain new is used rather than make_shared.
  std::shared_ptr<WriteCoordinator> engine(new WriteCoordinator());
  engine->paths_ = paths;
  engine->fs_ = fs;
  engine->process_locks_ = locks;
  engine->segments_ = std::move(store).value();
  engine->wal_ = std::make_unique<Wal>(std::move(wal).value());
  engine->vector_index_ = graph;
  engine->metadata_ = std::make_unique<MetadataStore>(paths.metadata, MetadataStore::Clock{}, fs);
  // On a loaded manifest, both id counters resume from it. Otherwise next_chunk_id_ keeps its
  // initial value of 1.
  if (loaded.loaded()) {
    engine->current_ = Current::create(std::move(loaded.value->manifest));
    engine->next_segment_id_ = loaded.value->next_segment_id;
    engine->next_chunk_id_ = loaded.value->next_chunk_id;
  } else {
    engine->current_ = Current::create(Manifest{});
    // Segment files of a manifest that could not be read are left alone: new
    // segments take ids above every file present, so none is overwritten.
    engine->next_segment_id_ = highest_segment_file_id(*fs, paths.segments) + 1;
  }
  engine->assemble();
  uint64_t build_us = micros_since(t);

  t = Clock::now();
  // Deletions the GC log still records as pending are finished here: the segment file is unlinked
  // and its bloom dropped. A failed scan skips this step without failing the open.
  auto entries = GcLog::scan(paths.gc_log, *fs);
  if (entries.is_ok()) {
    for (uint64_t id : pending_deletions(entries.value())) {
      engine->segments_->unlink_segment(id);
      engine->key_blooms_->drop(id);
    }
  }
  // Checked before GcLog::open, which may create the file; a newly created log needs the directory
  // synced.
  const bool gc_log_existed = file_exists(*fs, paths.gc_log);
  auto gc = GcLog::open(paths.gc_log, *fs);
  if (!gc.is_ok()) return gc.status();
  (void)(*gc)->clear();
  // A MARK must survive a crash once the log says so.
  if (!gc_log_existed) RETURN_IF_ERROR(fs->sync_dir(paths.dir));
  {
    // gc_log_ is guarded by gc_mu_ even here, before any other thread can hold the engine.
    std::lock_guard<std::mutex> lock(engine->gc_mu_);
    engine->gc_log_ = std::move(gc).value();
  }
  uint64_t gc_us = micros_since(t);

  olog::log(olog::INFO, "open_durable_done",
            {{"total_us", micros_since(total)},
             {"lock_us", lock_us},
             {"storage_us", storage_us},
             {"manifest_us", manifest_us},
             {"graph_us", graph_us},
             {"build_us", build_us},
             {"gc_us", gc_us}});
  // The locks are released in reverse order of acquisition, and only after every in-memory
  // structure is built and the GC log is cleared.
  write_guard->release();
  open_guard->release();
  return engine;
}

// Post-increment returns the current id and then advances it, so a fresh directory's first segment
// gets id 1.
uint64_t WriteCoordinator::alloc_segment_id() {
  std::lock_guard<std::mutex> lock(ids_mu_);
  return next_segment_id_++;
}

uint64_t WriteCoordinator::alloc_chunk_id() {
  std::lock_guard<std::mutex> lock(ids_mu_);
  return next_chunk_id_++;
}

size_t WriteCoordinator::memtable_len() const { return memtable_.size(); }

// Only the count is returned, read under dead_mu_; the list itself is not copied.
size_t WriteCoordinator::dead_count() const {
  std::lock_guard<std::mutex> lock(dead_mu_);
  return dead_.size();
}

std::string WriteCoordinator::process_lock_metrics_json() const {
  // With no lock manager, the fixed disabled JSON is returned instead of live counters.
  if (!process_locks_) return std::string(ProcessLockMetrics::disabled_json());
  return process_locks_->metrics_json();
}

}  // namespace zr
