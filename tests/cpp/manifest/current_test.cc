// Current and Snapshot: publishing, pinning, the reader registry rules
// (safe_version, min_retained_watermark), the pin retry, and concurrent
// readers against a committing writer that trims and reclaims.
#include "manifest/current.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace zr {
namespace {

Manifest manifest_at(uint64_t version, uint64_t watermark, uint64_t commit_seq = 0) {
  Manifest m;
  m.version = version;
  m.memtable_watermark = watermark;
  m.commit_seq = commit_seq;
  return m;
}

// Commits the successor of the current manifest with a new watermark.
void commit_next(Current& c, uint64_t watermark) {
  Manifest next = c.cow_next();
  next.memtable_watermark = watermark;
  c.commit(std::move(next));
}

TEST(CurrentTest, CreateCommitAndReplace) {
  auto c = Current::create(manifest_at(3, 30, 5));
  EXPECT_EQ(c->version(), 3u);
  EXPECT_EQ(c->memtable_watermark(), 30u);
  EXPECT_EQ(c->commit_seq(), 5u);
  EXPECT_EQ(c->committed_tail(), 0u);
  EXPECT_EQ(c->active_reader_count(), 0u);

  Manifest next = c->cow_next();
  EXPECT_EQ(next.version, 4u);
  EXPECT_EQ(next.commit_seq, 6u);
  EXPECT_EQ(next.memtable_watermark, 30u);
  SegmentEntry e;
  e.id = 11;
  next.segments.emplace(11, e);
  EXPECT_FALSE(c->contains_segment(11));  // not published yet
  c->commit(std::move(next));
  EXPECT_EQ(c->version(), 4u);
  EXPECT_EQ(c->commit_seq(), 6u);
  EXPECT_TRUE(c->contains_segment(11));
  EXPECT_FALSE(c->contains_segment(12));

  // Another process committed: its commit_seq is adopted, not counted.
  c->replace_from_disk(manifest_at(9, 90, 12));
  EXPECT_EQ(c->commit_seq(), 12u);
  EXPECT_EQ(c->version(), 9u);
  EXPECT_FALSE(c->contains_segment(11));
  EXPECT_EQ(c->cow_next().commit_seq, 13u);
}

TEST(CurrentTest, CommittedTailIsRaisedMonotonically) {
  auto c = Current::create(Manifest());
  c->raise_committed_tail(7);
  c->raise_committed_tail(3);
  EXPECT_EQ(c->committed_tail(), 7u);
  auto snap = c->pin_snapshot();
  c->raise_committed_tail(9);
  EXPECT_EQ(snap->committed_tail(), 7u);  // read at pin time
  c->set_committed_tail(2);               // recovery may set it outright
  EXPECT_EQ(c->committed_tail(), 2u);

  std::vector<std::thread> threads;
  for (uint64_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t i = 1; i <= 5000; ++i) c->raise_committed_tail(i * 4 + t);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c->committed_tail(), 5000u * 4 + 3);
}

TEST(CurrentTest, WithoutReadersTheCurrentManifestDecides) {
  auto c = Current::create(manifest_at(4, 40));
  EXPECT_EQ(c->safe_version(), 4u);
  EXPECT_EQ(c->min_retained_watermark(), 40u);
}

TEST(CurrentTest, PinnedReaderHoldsVersionAndWatermarkUntilDropped) {
  auto c = Current::create(manifest_at(5, 50));
  SnapshotPtr snap = c->pin_snapshot();
  EXPECT_EQ(snap->version(), 5u);
  EXPECT_EQ(snap->memtable_watermark(), 50u);
  EXPECT_FALSE(snap->has_external_guard());

  commit_next(*c, 60);
  commit_next(*c, 70);
  EXPECT_EQ(c->version(), 7u);
  EXPECT_EQ(c->safe_version(), 5u);
  EXPECT_EQ(c->min_retained_watermark(), 50u);
  EXPECT_EQ(snap->manifest().version, 5u);  // undisturbed by the commits
  EXPECT_EQ(c->active_reader_count(), 1u);

  SnapshotPtr later = c->pin_snapshot();
  EXPECT_EQ(later->version(), 7u);
  EXPECT_EQ(c->safe_version(), 5u);
  EXPECT_EQ(c->active_reader_count(), 2u);

  snap.reset();
  EXPECT_EQ(c->safe_version(), 7u);
  EXPECT_EQ(c->min_retained_watermark(), 70u);
  EXPECT_EQ(c->active_reader_count(), 1u);
  later.reset();
  EXPECT_EQ(c->active_reader_count(), 0u);
}

TEST(CurrentTest, SnapshotsWithoutCommitShareTheManifest) {
  auto c = Current::create(manifest_at(1, 0));
  SnapshotPtr a = c->pin_snapshot();
  SnapshotPtr b = c->pin_snapshot();
  EXPECT_EQ(a->shared_manifest(), b->shared_manifest());
  EXPECT_EQ(a->shared_manifest(), c->manifest());
  commit_next(*c, 0);
  SnapshotPtr d = c->pin_snapshot();
  EXPECT_NE(d->shared_manifest(), a->shared_manifest());
}

TEST(CurrentTest, RegisteredSlotWithoutManifestForcesWatermarkZero) {
  auto c = Current::create(manifest_at(5, 50));
  int calls = 0;
  uint64_t seen_watermark = 99;
  uint64_t seen_safe = 0;
  size_t seen_readers = 0;
  c->set_pin_hook([&](Current::PinStage stage) {
    if (stage != Current::PinStage::kRegistered || calls++ > 0) return;
    seen_watermark = c->min_retained_watermark();
    seen_readers = c->active_reader_count();
    // A commit lands before the manifest is taken: the unpinned slot keeps
    // safe_version at the version it saw when it registered.
    commit_next(*c, 60);
    seen_safe = c->safe_version();
  });
  SnapshotPtr snap = c->pin_snapshot();
  EXPECT_EQ(seen_watermark, 0u);
  EXPECT_EQ(seen_readers, 1u);
  EXPECT_EQ(seen_safe, 5u);
  EXPECT_EQ(snap->version(), 6u);
  EXPECT_EQ(c->active_reader_count(), 1u);
  EXPECT_EQ(c->min_retained_watermark(), 60u);
}

TEST(CurrentTest, CommitBetweenTakeAndCheckMakesThePinRetry) {
  auto c = Current::create(manifest_at(5, 50));
  int taken = 0;
  std::vector<uint64_t> safe_at_take;
  c->set_pin_hook([&](Current::PinStage stage) {
    if (stage != Current::PinStage::kTaken) return;
    safe_at_take.push_back(c->safe_version());
    if (taken++ == 0) commit_next(*c, 60);
  });
  SnapshotPtr snap = c->pin_snapshot();
  EXPECT_EQ(taken, 2);
  EXPECT_EQ(snap->version(), 6u);
  EXPECT_EQ(snap->memtable_watermark(), 60u);
  EXPECT_EQ(snap->shared_manifest(), c->manifest());
  ASSERT_EQ(safe_at_take.size(), 2u);
  EXPECT_EQ(safe_at_take[0], 5u);  // the first slot had taken version 5
  EXPECT_EQ(safe_at_take[1], 6u);  // the abandoned slot no longer counts
  EXPECT_EQ(c->active_reader_count(), 1u);
  EXPECT_EQ(c->safe_version(), 6u);
}

TEST(CurrentTest, ReplaceWithEqualVersionStillRetriesThePin) {
  // Another process's manifest may carry the same version number and
  // sequence; only the identity of the published value counts.
  auto c = Current::create(manifest_at(5, 50, 3));
  int taken = 0;
  c->set_pin_hook([&](Current::PinStage stage) {
    if (stage == Current::PinStage::kTaken && taken++ == 0) c->replace_from_disk(manifest_at(5, 55, 3));
  });
  SnapshotPtr snap = c->pin_snapshot();
  EXPECT_EQ(taken, 2);
  EXPECT_EQ(snap->memtable_watermark(), 55u);
}

struct GuardProbe {
  std::shared_ptr<Current> current;  // a second owner, to look inside after release
  std::atomic<int>* released;
  std::atomic<size_t>* readers_at_release;
  GuardProbe(std::shared_ptr<Current> c, std::atomic<int>* r, std::atomic<size_t>* n)
      : current(std::move(c)), released(r), readers_at_release(n) {}
  GuardProbe(GuardProbe&& o) noexcept
      : current(std::move(o.current)), released(o.released), readers_at_release(o.readers_at_release) {
    o.released = nullptr;
  }
  ~GuardProbe() {
    if (released == nullptr) return;
    readers_at_release->store(current->active_reader_count());
    released->fetch_add(1);
  }
};

TEST(CurrentTest, ExternalGuardIsReleasedAfterTheSlotWhenTheSnapshotDrops) {
  auto c = Current::create(manifest_at(1, 10));
  std::atomic<int> released{0};
  std::atomic<size_t> readers_at_release{99};
  SnapshotPtr snap =
      c->pin_snapshot_with_external_guard(ExternalGuard::hold(GuardProbe(c, &released, &readers_at_release)));
  EXPECT_TRUE(snap->has_external_guard());
  EXPECT_EQ(released.load(), 0);
  EXPECT_EQ(c->active_reader_count(), 1u);
  snap.reset();
  EXPECT_EQ(released.load(), 1);
  EXPECT_EQ(readers_at_release.load(), 0u);
}

TEST(CurrentTest, SnapshotKeepsCurrentAlive) {
  std::weak_ptr<Current> weak;
  SnapshotPtr snap;
  {
    auto c = Current::create(manifest_at(2, 20));
    weak = c;
    snap = c->pin_snapshot();
  }
  ASSERT_FALSE(weak.expired());
  EXPECT_EQ(snap->manifest().version, 2u);
  snap.reset();
  EXPECT_TRUE(weak.expired());
}

// One writer commits, trims the "memtable" to min_retained_watermark and
// "reclaims" dead segments up to safe_version, while readers pin and check
// that nothing they can see was trimmed or reclaimed under them.
TEST(CurrentTest, ConcurrentReadersNeverSeeTrimmedRowsOrReclaimedSegments) {
  constexpr uint64_t kCommits = 3000;
  constexpr int kReaders = 4;
  Manifest start = manifest_at(1, 10);
  SegmentEntry first;
  first.id = 1;
  start.segments.emplace(1, first);
  auto c = Current::create(start);

  std::vector<std::atomic<bool>> reclaimed(kCommits + 2);
  std::atomic<uint64_t> trimmed_up_to{0};
  std::atomic<bool> done{false};
  std::atomic<uint64_t> violations{0};
  std::atomic<uint64_t> pins{0};

  std::thread writer([&] {
    std::vector<std::pair<uint64_t, uint64_t>> dead;  // (segment id, dead at version)
    for (uint64_t i = 0; i < kCommits; ++i) {
      // Keep the readers in the race: commit i waits for pin i.
      while (pins.load() < i) std::this_thread::yield();
      Manifest next = c->cow_next();
      // Segment v is replaced by segment v+1 in version v+1.
      uint64_t old_id = next.version - 1;
      next.segments.erase(old_id);
      SegmentEntry e;
      e.id = next.version;
      next.segments.emplace(e.id, e);
      next.memtable_watermark = next.version * 10;
      c->commit(std::move(next));
      dead.emplace_back(old_id, c->version());

      uint64_t m0 = c->min_retained_watermark();
      uint64_t prev = trimmed_up_to.load();
      if (m0 > prev) trimmed_up_to.store(m0);

      uint64_t safe = c->safe_version();
      std::erase_if(dead, [&](const auto& d) {
        if (d.second > safe || c->contains_segment(d.first)) return false;
        reclaimed[d.first].store(true);
        return true;
      });
    }
    done.store(true);
  });

  auto check = [&](const Snapshot& s) {
    if (s.manifest().version != s.version() || s.memtable_watermark() != s.version() * 10) violations++;
    // Rows in (watermark, tail] must still be in the memtable.
    if (trimmed_up_to.load() > s.memtable_watermark()) violations++;
    for (const auto& [id, e] : s.manifest().segments) {
      if (reclaimed[id].load()) violations++;
    }
  };

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      uint64_t last_version = 0;
      while (!done.load()) {
        SnapshotPtr s = c->pin_snapshot();
        pins++;
        if (s->version() < last_version) violations++;
        last_version = s->version();
        check(*s);
        SnapshotPtr again = c->pin_snapshot();  // nested pins are independent
        check(*again);
        std::this_thread::yield();
        check(*s);
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();

  EXPECT_EQ(violations.load(), 0u);
  EXPECT_GE(pins.load(), kCommits - 1);
  EXPECT_EQ(c->active_reader_count(), 0u);
  EXPECT_EQ(c->safe_version(), c->version());
  EXPECT_EQ(c->version(), kCommits + 1);
  EXPECT_EQ(c->min_retained_watermark(), (kCommits + 1) * 10);
}

}  // namespace
}  // namespace zr
