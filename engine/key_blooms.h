// KeyBlooms: one key bloom per segment, saying which span keys a segment
// cannot hold, so that point reads skip it. A segment's bloom is built when
// the segment is written (or read whole for another reason) and saved as its
// own file, "segments/seg-{id}.bloom" (sidecars/key_bloom_file.h), once the
// manifest naming the segment is durable; it is removed with the segment.
// So a restart, after a crash too, loads the blooms of the live segments,
// and only a segment whose file is missing or damaged is read to rebuild
// its bloom (key_bloom_migration.cc). The single file "segment_bloom.dat"
// of earlier versions is still read when it describes the manifest, and
// removed once every live segment has its own file. Every member is a leaf
// lock; the rebuild runs as a write of the directory.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/ids.h"
#include "manifest/current.h"
#include "query/query_types.h"
#include "sidecars/key_bloom.h"
#include "sidecars/key_bloom_file.h"
#include "util/file_system.h"
#include "util/result.h"

namespace zr {

class SegmentStore;
class WriteGate;

class KeyBlooms {
 public:
  // `segments_dir` holds the per-segment files and `legacy_path` is the
  // single file of earlier versions (both "" without a data directory).
  KeyBlooms(std::string segments_dir, std::string legacy_path, const Current& current, SegmentStore& segments,
            WriteGate& gate, FileSystem* fs)
      : dir_(std::move(segments_dir)),
        legacy_path_(std::move(legacy_path)),
        current_(current),
        segments_(segments),
        gate_(gate),
        fs_(fs) {}

  void install(SegmentId id, KeyBloom bloom);
  // The key bloom of a segment, if one was built.
  std::optional<KeyBloom> get(SegmentId id) const;
  // Whether segment `id` has a bloom that rules out every key of `keys`
  // (false when it has none).
  bool rules_out(SegmentId id, const std::vector<SpanKey>& keys) const;
  // The same with the keys hashed once (KeyBloom::hash_key) for many segments.
  bool rules_out(SegmentId id, const std::vector<KeyBloom::KeyHash>& keys) const;
  size_t size() const;
  // Forgets the bloom of a segment whose files are removed (reclaimed, or
  // set aside as lost), and removes its bloom file; the caller holds the
  // write lock.
  void drop(SegmentId id);
  // Whether every segment of `m` has a bloom.
  bool cover(const Manifest& m) const;
  // Forgets every bloom in memory and a failed rebuild (the files stay:
  // they describe immutable segments).
  void clear();

  // ---- The bloom files.
  const std::string& dir() const { return dir_; }
  std::string file_path(SegmentId id) const;
  // Loads the files of the segments of `manifest` that have no bloom in
  // memory (and the single file of earlier versions when it describes
  // `manifest`); true when every segment of `manifest` then has one.
  bool load(const Manifest& manifest);
  // Writes the file of every segment of `m` whose bloom is in memory but not
  // on disk (unless a valid file is found there), and removes the files of
  // segments whose data file is gone; the caller holds the write lock. The
  // first failure is returned after the other files were tried; a file
  // written makes a later rebuild try again.
  Status save(const Manifest& m);
  // Makes sure every segment of `manifest` has a bloom: loads the files,
  // then reads the segments still without one; returns what that read
  // (zero unless a segment was read).
  FoldReadStats ensure_for_manifest(const Manifest& manifest);

  // What this process did with the files since it started: blooms loaded
  // from files, segments read to rebuild a bloom, files found damaged.
  struct Counters {
    uint64_t files_loaded = 0;
    uint64_t segments_rebuilt = 0;
    uint64_t files_damaged = 0;
  };
  Counters counters() const;

 private:
  static uint64_t micros_since(std::chrono::steady_clock::time_point start);
  // A file was written: a rebuild that failed may try again.
  void forget_failed_migration();
  // What the manifest records of a segment's data file, if anything.
  static std::optional<BloomDataIdentity> data_identity(const SegmentEntry& entry);
  // Reads one segment's file: the bloom, or nothing (missing; damaged is
  // logged and counted).
  std::optional<KeyBloom> read_file_of(SegmentId id, const SegmentEntry& entry, bool& damaged);
  Status write_file_of(SegmentId id, const SegmentEntry& entry, const KeyBloom& bloom);
  // Removes the files of segments whose data file is gone; write lock held.
  void sweep_orphans();
  // The single file of earlier versions, for the segments still missing;
  // and its removal once every segment of `m` has its own file (write lock
  // held).
  void load_legacy(const Manifest& manifest);
  void remove_legacy_if_covered(const Manifest& m);

  const std::string dir_;
  const std::string legacy_path_;
  const Current& current_;
  SegmentStore& segments_;
  WriteGate& gate_;
  FileSystem* fs_;  // the bloom files' I/O; not owned

  mutable std::mutex mu_;
  std::map<SegmentId, KeyBloom> blooms_;  // guarded by mu_
  // Segments whose file this process wrote or loaded: it holds their bloom.
  std::set<SegmentId> on_disk_;  // guarded by mu_
  bool sweep_due_ = true;        // guarded by mu_; once per process, then after drops
  bool legacy_present_ = true;   // guarded by mu_; false once the old file is gone
  Counters counters_;            // guarded by mu_
  std::mutex failed_mu_;
  std::optional<std::pair<uint64_t, uint64_t>> load_failed_for_;  // guarded by failed_mu_
  std::mutex migration_;  // one rebuild at a time; taken before the write gate
};

}  // namespace zr
