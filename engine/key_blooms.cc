// KeyBlooms: the per-segment key blooms in memory and their files; see
// key_blooms.h. The rebuild of missing blooms is in key_bloom_migration.cc.
#include "engine/key_blooms.h"

#include <chrono>
#include <set>
#include <vector>

#include "segstore/segment_format.h"
#include "sidecars/segment_bloom_file.h"
#include "util/file_util.h"
#include "util/olog.h"
#include "util/text_util.h"

namespace zr {

uint64_t KeyBlooms::micros_since(std::chrono::steady_clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
}

void KeyBlooms::install(SegmentId id, KeyBloom bloom) {
  std::lock_guard<std::mutex> lock(mu_);
  blooms_.insert_or_assign(id, std::move(bloom));
}

std::optional<KeyBloom> KeyBlooms::get(SegmentId id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = blooms_.find(id);
  if (it == blooms_.end()) return std::nullopt;
  return it->second;
}

bool KeyBlooms::rules_out(SegmentId id, const std::vector<SpanKey>& keys) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = blooms_.find(id);
  if (it == blooms_.end()) return false;
  for (const SpanKey& k : keys) {
    if (it->second.may_contain(k.trace_id, k.span_id)) return false;
  }
  return true;
}

bool KeyBlooms::rules_out(SegmentId id, const std::vector<KeyBloom::KeyHash>& keys) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = blooms_.find(id);
  if (it == blooms_.end()) return false;
  for (const KeyBloom::KeyHash& k : keys) {
    if (it->second.may_contain(k)) return false;
  }
  return true;
}

size_t KeyBlooms::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return blooms_.size();
}

void KeyBlooms::drop(SegmentId id) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    blooms_.erase(id);
    on_disk_.erase(id);
  }
  if (!dir_.empty()) (void)fs_->unlink(file_path(id));  // already gone is fine
}

bool KeyBlooms::cover(const Manifest& m) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [id, entry] : m.segments) {
    if (!blooms_.contains(id)) return false;
  }
  return true;
}

void KeyBlooms::clear() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    blooms_.clear();
  }
  forget_failed_migration();
}

void KeyBlooms::forget_failed_migration() {
  std::lock_guard<std::mutex> lock(failed_mu_);
  load_failed_for_.reset();
}

KeyBlooms::Counters KeyBlooms::counters() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counters_;
}

// ---- Files.

std::string KeyBlooms::file_path(SegmentId id) const { return path_join(dir_, key_bloom_file_name(id)); }

std::optional<BloomDataIdentity> KeyBlooms::data_identity(const SegmentEntry& entry) {
  if (!entry.origin) return std::nullopt;
  return BloomDataIdentity{entry.origin->data_len, entry.origin->data_crc};
}

std::optional<KeyBloom> KeyBlooms::read_file_of(SegmentId id, const SegmentEntry& entry, bool& damaged) {
  damaged = false;
  const std::string path = file_path(id);
  Result<std::string> bytes = read_file(*fs_, path);
  if (!bytes.is_ok()) {
    // Missing is the ordinary case of a segment written by an earlier
    // version; any other read error is treated as damage.
    if (!file_exists(*fs_, path)) return std::nullopt;
    damaged = true;
    olog::log(olog::ERROR, "segment_bloom_damaged", {{"segment", id}, {"error", bytes.message()}, {"action", "rebuild"}});
    return std::nullopt;
  }
  Result<KeyBloom> bloom = decode_key_bloom_file(bytes.value(), id, data_identity(entry));
  if (!bloom.is_ok()) {
    damaged = true;
    olog::log(olog::ERROR, "segment_bloom_damaged",
              {{"segment", id}, {"error", path + ": " + bloom.message()}, {"action", "rebuild"}});
    return std::nullopt;
  }
  return std::move(bloom).value();
}

Status KeyBlooms::write_file_of(SegmentId id, const SegmentEntry& entry, const KeyBloom& bloom) {
  const std::string path = file_path(id);
  // Derived and checksummed: a write a crash tore is found at load and the
  // segment read again, so the directory is not synced for it.
  return write_file_atomic(*fs_, path, encode_key_bloom_file(id, data_identity(entry), bloom), path + ".tmp",
                           DirSync::kNo);
}

bool KeyBlooms::load(const Manifest& manifest) {
  if (dir_.empty()) return false;
  std::vector<std::pair<SegmentId, const SegmentEntry*>> missing;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id, entry] : manifest.segments) {
      if (!blooms_.contains(id)) missing.emplace_back(id, &entry);
    }
  }
  if (missing.empty()) return true;
  const auto start = std::chrono::steady_clock::now();
  uint64_t loaded = 0, damaged_count = 0;
  for (const auto& [id, entry] : missing) {
    bool damaged = false;
    std::optional<KeyBloom> bloom = read_file_of(id, *entry, damaged);
    std::lock_guard<std::mutex> lock(mu_);
    if (damaged) {
      ++damaged_count;
      ++counters_.files_damaged;
      on_disk_.erase(id);
    }
    if (!bloom) continue;
    ++loaded;
    ++counters_.files_loaded;
    blooms_.insert_or_assign(id, std::move(*bloom));
    on_disk_.insert(id);
  }
  olog::log(olog::INFO, "segment_blooms_loaded",
            {{"loaded", loaded},
             {"missing", uint64_t{missing.size()} - loaded - damaged_count},
             {"damaged", damaged_count},
             {"duration_us", micros_since(start)}});
  if (!cover(manifest)) load_legacy(manifest);
  return cover(manifest);
}

void KeyBlooms::load_legacy(const Manifest& manifest) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!legacy_present_ || legacy_path_.empty()) return;
  }
  if (!file_exists(*fs_, legacy_path_)) {
    std::lock_guard<std::mutex> lock(mu_);
    legacy_present_ = false;
    return;
  }
  auto loaded = load_seg_key_bloom_cache(legacy_path_, manifest.version, manifest.memtable_watermark, manifest, *fs_);
  if (!loaded) return;  // describes another manifest: the segments are read instead
  std::lock_guard<std::mutex> lock(mu_);
  // A bloom already in memory (from its own file) stays.
  for (auto& [id, bloom] : *loaded) blooms_.try_emplace(id, std::move(bloom));
}

Status KeyBlooms::save(const Manifest& m) {
  if (dir_.empty()) return Status::ok();
  // Copies of the blooms to write: readers probe the map while the files
  // are written.
  std::vector<std::pair<const SegmentEntry*, KeyBloom>> to_write;
  bool sweep = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id, entry] : m.segments) {
      if (on_disk_.contains(id)) continue;
      auto it = blooms_.find(id);
      if (it != blooms_.end()) to_write.emplace_back(&entry, it->second);
    }
    sweep = sweep_due_;
    sweep_due_ = false;
  }
  Status first = Status::ok();
  bool wrote = false;
  for (const auto& [entry, bloom] : to_write) {
    // After a rebuild of the text index every segment's bloom is rebuilt
    // too, and most of their files are already there: a valid file holds
    // this very bloom (derived from the same rows), and reading it costs
    // less than writing it again.
    bool damaged = false;
    if (!read_file_of(entry->id, *entry, damaged)) {
      Status st = write_file_of(entry->id, *entry, bloom);
      if (!st.is_ok()) {
        if (first.is_ok()) first = st;
        continue;
      }
      wrote = true;
    }
    std::lock_guard<std::mutex> lock(mu_);
    on_disk_.insert(entry->id);
  }
  // The disk takes writes again: a rebuild that could not save may retry.
  if (wrote) forget_failed_migration();
  if (sweep) sweep_orphans();
  remove_legacy_if_covered(m);
  return first;
}

void KeyBlooms::remove_legacy_if_covered(const Manifest& m) {
  // Once every live segment has its own file the old single file is only
  // a stale copy.
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!legacy_present_ || legacy_path_.empty()) return;
    for (const auto& [id, entry] : m.segments) {
      if (!on_disk_.contains(id)) return;
    }
    legacy_present_ = false;
  }
  (void)fs_->unlink(legacy_path_);
}

void KeyBlooms::sweep_orphans() {
  Result<std::vector<DirEntry>> entries = fs_->list_dir(dir_);
  if (!entries) return;
  std::set<std::string> names;
  for (const DirEntry& e : *entries) names.insert(e.name);
  const std::string suffix = ".bloom";
  for (const std::string& name : names) {
    if (name.size() <= 4 + suffix.size() || name.compare(0, 4, "seg-") != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    std::optional<uint64_t> id = parse_u64_decimal(std::string_view(name).substr(4, name.size() - 4 - suffix.size()));
    if (!id || names.contains(segfmt::data_file_name(*id))) continue;
    // The segment's data file is gone (reclaimed, or set aside as lost):
    // its bloom goes with it.
    {
      std::lock_guard<std::mutex> lock(mu_);
      on_disk_.erase(*id);
    }
    (void)fs_->unlink(path_join(dir_, name));
  }
}

}  // namespace zr
