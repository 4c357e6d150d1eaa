// KeyBlooms: the per-segment key blooms and their file; see key_blooms.h.
// The migration of an older file is in engine/sidecar_lifecycle.cc.
#include "engine/key_blooms.h"

#include "sidecars/segment_bloom_file.h"

namespace zr {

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

void KeyBlooms::erase(SegmentId id) {
  std::lock_guard<std::mutex> lock(mu_);
  blooms_.erase(id);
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

bool KeyBlooms::load(const Manifest& manifest) {
  if (path_.empty()) return false;
  auto loaded = load_seg_key_bloom_cache(path_, manifest.version, manifest.memtable_watermark, manifest, *fs_);
  if (!loaded) return false;
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [id, bloom] : *loaded) blooms_.insert_or_assign(id, std::move(bloom));
  return true;
}

Status KeyBlooms::save(const Manifest& m) {
  std::lock_guard<std::mutex> lock(mu_);
  return save_seg_key_bloom_cache(path_, m.version, m.memtable_watermark, m, blooms_, *fs_);
}

}  // namespace zr
