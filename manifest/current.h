// Current: the latest committed manifest of one open engine, the registry of
// pinned readers, and the committed WAL tail. A reader pins a Snapshot of the
// manifest that was current when it started and keeps using it while writers
// install newer versions. From the registry the engine learns how far a
// memtable flush may trim (`min_retained_watermark`) and which dead segments
// reclaim may delete (`safe_version`).
//
// Locks inside Current, outermost first: `readers_mu_` → `manifest_mu_`
// (shared). `safe_version` and `min_retained_watermark` take both in that
// order; every other path takes at most one of them at a time, and neither is
// held while calling out of this class.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "manifest/manifest.h"

namespace zr {

using ManifestPtr = std::shared_ptr<const Manifest>;

// One pinned (or pinning) reader. Shared between the registry and one
// Snapshot; every member is guarded by the owning Current's readers mutex.
struct ReaderSlot {
  uint64_t commit_seq = 0;           // Current's commit_seq when pinning started
  std::optional<uint64_t> version;   // version of the pinned manifest, once taken
  uint64_t version_hint = 0;         // Current's version when the slot was created
  uint64_t watermark = 0;            // memtable_watermark of the pinned manifest
  bool active = true;                // false once the snapshot is dropped or the pin retried
};

// An owned object of any movable type, released when the snapshot holding it
// is dropped (the cross-process reader pin).
class ExternalGuard {
 public:
  ExternalGuard() = default;
  template <typename G>
  static ExternalGuard hold(G guard) {
    ExternalGuard g;
    g.holder_ = std::make_unique<Holder<G>>(std::move(guard));
    return g;
  }
  bool holds_object() const { return holder_ != nullptr; }

 private:
  struct HolderBase {
    virtual ~HolderBase() = default;
  };
  template <typename G>
  struct Holder final : HolderBase {
    explicit Holder(G g) : guard(std::move(g)) {}
    G guard;
  };
  std::unique_ptr<HolderBase> holder_;
};

class Current;

// A pinned view: the manifest, its memtable watermark and the committed tail
// at pin time. A reader uses the manifest's segments and the memtable rows
// with LSN in (memtable_watermark, committed_tail]. Dropping the snapshot
// unregisters it; it is handed out as a shared pointer and is safe to read
// from any thread.
class Snapshot {
  struct PassKey {};

 public:
  Snapshot(PassKey, ManifestPtr manifest, std::shared_ptr<ReaderSlot> slot, std::shared_ptr<Current> current,
           uint64_t committed_tail, ExternalGuard guard);
  ~Snapshot();
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  const Manifest& manifest() const { return *manifest_; }
  const ManifestPtr& shared_manifest() const { return manifest_; }
  uint64_t version() const { return version_; }
  uint64_t memtable_watermark() const { return memtable_watermark_; }
  uint64_t committed_tail() const { return committed_tail_; }
  bool has_external_guard() const { return guard_.holds_object(); }

 private:
  friend class Current;
  // Declared so that destruction releases the manifest first, then the
  // Current, then the external guard.
  ExternalGuard guard_;
  std::shared_ptr<Current> current_;
  std::shared_ptr<ReaderSlot> slot_;
  ManifestPtr manifest_;
  uint64_t version_ = 0;
  uint64_t memtable_watermark_ = 0;
  uint64_t committed_tail_ = 0;
};

using SnapshotPtr = std::shared_ptr<const Snapshot>;

class Current : public std::enable_shared_from_this<Current> {
  struct PassKey {};

 public:
  // Points inside pin_snapshot where a test hook may run (no lock held).
  enum class PinStage : uint8_t {
    kRegistered,  // slot registered, manifest not yet taken
    kTaken,       // manifest taken and recorded in the slot, not yet validated
  };
  using PinHook = std::function<void(PinStage)>;

  // commit_seq = manifest.commit_seq, committed_tail = 0, no readers.
  static std::shared_ptr<Current> create(Manifest manifest);
  Current(PassKey, ManifestPtr manifest);
  Current(const Current&) = delete;
  Current& operator=(const Current&) = delete;

  // Installs `manifest` (this process committed it); then commit_seq += 1.
  void commit(Manifest manifest);
  // Installs a manifest another process committed; commit_seq = its commit_seq.
  void replace_from_disk(Manifest manifest);
  // The starting point of the next change: the current manifest's successor
  // with commit_seq + 1.
  Manifest cow_next() const;

  ManifestPtr manifest() const;
  uint64_t version() const;
  uint64_t memtable_watermark() const;
  bool contains_segment(uint64_t segment_id) const;
  uint64_t commit_seq() const { return commit_seq_.load(std::memory_order_acquire); }

  // Highest LSN acknowledged by ingest. Raising is an atomic maximum, so
  // concurrent raisers never lower it.
  uint64_t committed_tail() const { return committed_tail_.load(std::memory_order_acquire); }
  void raise_committed_tail(uint64_t lsn);
  void set_committed_tail(uint64_t lsn) { committed_tail_.store(lsn, std::memory_order_release); }

  SnapshotPtr pin_snapshot() { return pin_snapshot_with_external_guard(ExternalGuard()); }
  SnapshotPtr pin_snapshot_with_external_guard(ExternalGuard guard);

  size_t active_reader_count() const;
  // min over active readers of (pinned version, else version hint) and the
  // current version: no reader can need a segment that died after it.
  uint64_t safe_version() const;
  // The current watermark lowered to every active reader's watermark; 0 while
  // any reader has registered but not yet taken its manifest.
  uint64_t min_retained_watermark() const;
  void prune_inactive();

  // For tests: runs at the PinStage points of every pin. Set it before the
  // Current is used from several threads.
  void set_pin_hook(PinHook hook) { pin_hook_ = std::move(hook); }

 private:
  friend class Snapshot;
  void release_slot(ReaderSlot& slot);
  void prune_inactive_locked();
  void run_pin_hook(PinStage stage) {
    if (pin_hook_) pin_hook_(stage);
  }

  mutable std::mutex readers_mu_;
  std::vector<std::shared_ptr<ReaderSlot>> readers_;  // guarded by readers_mu_, in pin order

  mutable std::shared_mutex manifest_mu_;
  ManifestPtr manifest_;  // guarded by manifest_mu_; never null, replaced, never edited

  std::atomic<uint64_t> commit_seq_;
  std::atomic<uint64_t> committed_tail_{0};
  PinHook pin_hook_;
};

}  // namespace zr
