// KeyBlooms: one key bloom per segment, saying which span keys a segment
// cannot hold, so that point reads skip it. Built when a segment is written
// or indexed, saved with the text index's parts (segment_bloom.dat) and,
// when that file is older than the manifest, migrated on first use by one
// scan of every segment (engine/sidecar_lifecycle.cc). Every member is a
// leaf lock; the migration runs as a write of the directory.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/file_system.h"
#include "core/ids.h"
#include "util/result.h"
#include "query/query_types.h"
#include "sidecars/key_bloom.h"
#include "manifest/current.h"

namespace zr {

class SegmentStore;
class WriteGate;

class KeyBlooms {
 public:
  // `path` is the bloom file ("" without a data directory).
  KeyBlooms(std::string path, const Current& current, SegmentStore& segments, WriteGate& gate, FileSystem* fs)
      : path_(std::move(path)), current_(current), segments_(segments), gate_(gate), fs_(fs) {}

  void install(SegmentId id, KeyBloom bloom);
  // The key bloom of a segment, if one was built.
  std::optional<KeyBloom> get(SegmentId id) const;
  // Whether segment `id` has a bloom that rules out every key of `keys`
  // (false when it has none).
  bool rules_out(SegmentId id, const std::vector<SpanKey>& keys) const;
  // The same with the keys hashed once (KeyBloom::hash_key) for many segments.
  bool rules_out(SegmentId id, const std::vector<KeyBloom::KeyHash>& keys) const;
  size_t size() const;
  // Forgets the bloom of a segment that left the manifest.
  void erase(SegmentId id);
  // Whether every segment of `m` has a bloom.
  bool cover(const Manifest& m) const;
  // Forgets every bloom and a failed migration.
  void clear();

  // ---- The bloom file.
  const std::string& path() const { return path_; }
  // Loads the file when it describes `manifest`; false otherwise.
  bool load(const Manifest& manifest);
  // Saves every bloom as the file describing `m`.
  Status save(const Manifest& m);
  // A save succeeded: a later migration may try again.
  void forget_failed_migration();
  // Makes sure every segment of `manifest` has a bloom; returns what a
  // migration read (zero unless one ran).
  FoldReadStats ensure_for_manifest(const Manifest& manifest);

 private:
  const std::string path_;
  const Current& current_;
  SegmentStore& segments_;
  WriteGate& gate_;
  FileSystem* fs_;  // the bloom file's I/O; not owned

  mutable std::mutex mu_;
  std::map<SegmentId, KeyBloom> blooms_;  // guarded by mu_
  std::mutex failed_mu_;
  std::optional<std::pair<uint64_t, uint64_t>> load_failed_for_;  // guarded by failed_mu_
  std::mutex migration_;  // one migration at a time; taken before the write gate
};

}  // namespace zr
