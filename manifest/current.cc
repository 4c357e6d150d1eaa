// Current and Snapshot: publishing manifests, pinning them for readers, and
// the reader registry that bounds memtable trimming and segment reclaim.
#include "manifest/current.h"

#include <algorithm>
#include <utility>

namespace zr {

Snapshot::Snapshot(PassKey, ManifestPtr manifest, std::shared_ptr<ReaderSlot> slot, std::shared_ptr<Current> current,
                   uint64_t committed_tail, ExternalGuard guard)
    : guard_(std::move(guard)),
      current_(std::move(current)),
      slot_(std::move(slot)),
      manifest_(std::move(manifest)),
      version_(manifest_->version),
      memtable_watermark_(manifest_->memtable_watermark),
      committed_tail_(committed_tail) {}

Snapshot::~Snapshot() {
  // Unregister first; the members then go in reverse declaration order:
  // manifest, slot, Current, external guard.
  current_->release_slot(*slot_);
}

std::shared_ptr<Current> Current::create(Manifest manifest) {
  return std::make_shared<Current>(PassKey{}, std::make_shared<const Manifest>(std::move(manifest)));
}

Current::Current(PassKey, ManifestPtr manifest)
    : manifest_(std::move(manifest)), commit_seq_(manifest_->commit_seq) {}

void Current::commit(Manifest manifest) {
  ManifestPtr next = std::make_shared<const Manifest>(std::move(manifest));
  {
    std::unique_lock lock(manifest_mu_);
    manifest_.swap(next);
  }
  // After the swap and outside the lock: a pinner that read the old sequence
  // sees the change and retries. `next` now holds the old manifest and is
  // released here, outside the lock.
  commit_seq_.fetch_add(1, std::memory_order_acq_rel);
}

void Current::replace_from_disk(Manifest manifest) {
  uint64_t seq = manifest.commit_seq;
  ManifestPtr next = std::make_shared<const Manifest>(std::move(manifest));
  {
    std::unique_lock lock(manifest_mu_);
    manifest_.swap(next);
  }
  commit_seq_.store(seq, std::memory_order_release);
}

Manifest Current::cow_next() const {
  ManifestPtr m = manifest();
  return m->cow_next(commit_seq() + 1);
}

ManifestPtr Current::manifest() const {
  std::shared_lock lock(manifest_mu_);
  return manifest_;
}

uint64_t Current::version() const {
  std::shared_lock lock(manifest_mu_);
  return manifest_->version;
}

uint64_t Current::memtable_watermark() const {
  std::shared_lock lock(manifest_mu_);
  return manifest_->memtable_watermark;
}

bool Current::contains_segment(uint64_t segment_id) const {
  std::shared_lock lock(manifest_mu_);
  return manifest_->segments.contains(segment_id);
}

void Current::raise_committed_tail(uint64_t lsn) {
  uint64_t seen = committed_tail_.load(std::memory_order_relaxed);
  while (seen < lsn && !committed_tail_.compare_exchange_weak(seen, lsn, std::memory_order_acq_rel)) {
  }
}

SnapshotPtr Current::pin_snapshot_with_external_guard(ExternalGuard guard) {
  for (;;) {
    const uint64_t seq = commit_seq();
    const uint64_t hint = version();
    auto slot = std::make_shared<ReaderSlot>(ReaderSlot{seq, std::nullopt, hint, 0, true});
    {
      std::lock_guard lock(readers_mu_);
      readers_.push_back(slot);
    }
    // The slot is registered before the manifest is taken: until its version
    // is recorded it holds min_retained_watermark at 0 and safe_version at
    // the hint, so no flush or reclaim can outrun this reader.
    run_pin_hook(PinStage::kRegistered);

    ManifestPtr m = manifest();
    {
      std::lock_guard lock(readers_mu_);
      slot->version = m->version;
      slot->watermark = m->memtable_watermark;
    }
    run_pin_hook(PinStage::kTaken);

    bool still_current;
    {
      std::shared_lock lock(manifest_mu_);
      // The same published value, not merely an equal version number.
      still_current = manifest_ == m && commit_seq() == seq;
    }
    if (still_current) {
      return std::make_shared<const Snapshot>(Snapshot::PassKey{}, std::move(m), std::move(slot), shared_from_this(),
                                              committed_tail(), std::move(guard));
    }
    {
      std::lock_guard lock(readers_mu_);
      slot->active = false;
      prune_inactive_locked();
    }
  }
}

size_t Current::active_reader_count() const {
  std::lock_guard lock(readers_mu_);
  return static_cast<size_t>(
      std::count_if(readers_.begin(), readers_.end(), [](const auto& s) { return s->active; }));
}

uint64_t Current::safe_version() const {
  std::lock_guard readers_lock(readers_mu_);
  std::shared_lock manifest_lock(manifest_mu_);
  uint64_t safe = manifest_->version;
  for (const auto& s : readers_) {
    if (s->active) safe = std::min(safe, s->version.value_or(s->version_hint));
  }
  return safe;
}

uint64_t Current::min_retained_watermark() const {
  std::lock_guard readers_lock(readers_mu_);
  std::shared_lock manifest_lock(manifest_mu_);
  uint64_t watermark = manifest_->memtable_watermark;
  for (const auto& s : readers_) {
    if (!s->active) continue;
    if (!s->version) return 0;  // registered, manifest not yet taken
    watermark = std::min(watermark, s->watermark);
  }
  return watermark;
}

void Current::prune_inactive() {
  std::lock_guard lock(readers_mu_);
  prune_inactive_locked();
}

void Current::prune_inactive_locked() {
  std::erase_if(readers_, [](const std::shared_ptr<ReaderSlot>& s) { return !s->active; });
}

void Current::release_slot(ReaderSlot& slot) {
  std::lock_guard lock(readers_mu_);
  slot.active = false;
  prune_inactive_locked();
}

}  // namespace zr
