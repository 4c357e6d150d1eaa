// SharedSessionIndex: the stale-rebuild protocol of the all-sessions list,
// invalidation, reset, and concurrent maintenance and reads.
#include <gtest/gtest.h>

#include <thread>

#include "console/shared_session_index.h"
#include "tests/cpp/console/console_test_util.h"

namespace zr {
namespace {

using console_test::Ev;
using console_test::fold_records;

// Two sessions in separate traces with 1 and 2 input tokens and no tenant.
std::vector<WalRecord> two_sessions() {
  return {Ev::start(1, 1).session(1).in(1), Ev::start(2, 1).session(2).in(2)};
}

TEST(SharedSessionIndex, StaleIndexIsRebuiltOnceFromSpans) {
  // The default constructor makes a stale index, so the first listing must read spans.
  SharedSessionIndex index;  // stale, as after open
  EXPECT_TRUE(index.stale());
  int reads = 0;
  const auto spans = fold_records(two_sessions());
  auto reader = [&] {
    ++reads;
    return spans;
  };
  // One read rebuilds the index, and the list puts session 2 before session 1.
  auto rows = index.console_sessions(reader).value();
  EXPECT_EQ(reads, 1);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].session_id, 2u);
  EXPECT_FALSE(index.stale());

  // Current now: later reads never read spans, and events keep it current.
  index.apply_record(Ev::start(3, 1).session(3));
  rows = index.console_sessions(reader).value();
  EXPECT_EQ(reads, 1);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].session_id, 3u);
}

TEST(SharedSessionIndex, MarkStaleForcesNextRebuild) {
  // Constructed with false, the index starts current and holds only applied records; the reader's
  // snapshot lacks session 1, so the row count shows which source answered.
  SharedSessionIndex index(false);
  for (const WalRecord& r : two_sessions()) index.apply_record(r);
  int reads = 0;
  const auto after_delete = fold_records({Ev::start(2, 1).session(2).in(2)});
  auto reader = [&] {
    ++reads;
    return after_delete;
  };
  // While current, the index answers from applied records (2 rows) and never calls the reader.
  EXPECT_EQ(index.console_sessions(reader).value().size(), 2u);
  EXPECT_EQ(reads, 0);
  index.mark_stale();
  auto rows = index.console_sessions(reader).value();
  EXPECT_EQ(reads, 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].session_id, 2u);
}

TEST(SharedSessionIndex, FailedReadFailsTheListAndKeepsIndexStale) {
  SharedSessionIndex index;
  const auto spans = fold_records(two_sessions());
  // A reader failure is returned as the listing's error.
  auto rows = index.console_sessions([]() -> Result<std::vector<FoldedSpan>> {
    return Status::error("segment 3 unreadable: data file checksum mismatch");
  });
  ASSERT_FALSE(rows.is_ok());
  EXPECT_EQ(rows.message(), "segment 3 unreadable: data file checksum mismatch");
  // Nothing was cached from the failed read: the next read rebuilds.
  EXPECT_TRUE(index.stale());
  // The next listing rebuilds from a good reader and leaves the index current.
  EXPECT_EQ(index.console_sessions([&] { return spans; }).value().size(), 2u);
  EXPECT_FALSE(index.stale());
}

TEST(SharedSessionIndex, ChangeDuringReadKeepsIndexStale) {
  SharedSessionIndex index;
  const auto old_spans = fold_records({Ev::start(1, 1).session(1)});
  // While the spans of an older snapshot are read, another thread applies
  // an event: rebuilding from the old spans would lose it.
  auto racing_reader = [&] {
    index.apply_record(Ev::start(2, 1).session(2));
    return old_spans;
  };
  auto rows = index.console_sessions(racing_reader).value();
  ASSERT_EQ(rows.size(), 1u);  // this reader's snapshot
  EXPECT_EQ(rows[0].session_id, 1u);
  EXPECT_TRUE(index.stale());

  // A rebuild with no change during the read leaves the index current.
  const auto fresh = fold_records({Ev::start(1, 1).session(1), Ev::start(2, 1).session(2)});
  rows = index.console_sessions([&] { return fresh; }).value();
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_FALSE(index.stale());

  // An invalidation during the read counts as a change too.
  index.mark_stale();
  // A mark_stale call made inside the reader keeps the index stale in the same way.
  rows = index.console_sessions([&] {
                index.mark_stale();
                return old_spans;
              }).value();
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_TRUE(index.stale());
}

TEST(SharedSessionIndex, ResetEmptiesAndRaisesVersion) {
  SharedSessionIndex index(false);
  for (const WalRecord& r : two_sessions()) index.apply_record(r);
  // reset(false) raises the version and leaves an empty, current index that answers from applied
  // records alone, with no reads.
  const uint64_t before = index.version();
  index.reset(false);
  EXPECT_GT(index.version(), before);
  EXPECT_FALSE(index.stale());
  int reads = 0;
  auto reader = [&] {
    ++reads;
    return std::vector<FoldedSpan>{};
  };
  EXPECT_TRUE(index.console_sessions(reader).value().empty());
  index.apply_record(Ev::start(4, 1).session(4));
  EXPECT_EQ(index.console_sessions(reader).value().size(), 1u);
  EXPECT_EQ(reads, 0);

  // reset(true) leaves the index stale, so the next listing reads once.
  index.reset(true);
  EXPECT_TRUE(index.stale());
  EXPECT_TRUE(index.console_sessions(reader).value().empty());
  EXPECT_EQ(reads, 1);
}

TEST(SharedSessionIndex, ConcurrentMaintenanceAndReads) {
  SharedSessionIndex index(false);
  constexpr uint64_t kSpans = 2000;
  // The writer gives each of 2000 traces a start with 1 input token and an end with 2 output
  // tokens, spread over sessions 1..10 by i % 10 + 1.
  std::thread writer([&] {
    for (uint64_t i = 1; i <= kSpans; ++i) {
      index.apply_record(Ev::start(i, 1).session(i % 10 + 1).in(1));
      index.apply_record(Ev::end(i, 1).out(2));
    }
  });
  uint64_t last_total = 0;
  // The reader lambda returns nothing, but the index was built current and never rebuilds here, so
  // each listing shows the writer's progress; the summed input tokens must never drop.
  for (int i = 0; i < 200; ++i) {
    uint64_t total = 0;
    const auto listed = index.console_sessions([] { return std::vector<FoldedSpan>{}; }).value();
    for (const ConsoleSession& row : listed) {
      total += row.input_tokens;
    }
    EXPECT_GE(total, last_total);  // the index only grows here
    last_total = total;
  }
  writer.join();
  // After the join: 10 sessions, 2000 input tokens, 4000 output tokens and 2000 turns (one per
  // trace), and no row is running because every span got an end event.
  auto rows = index.console_sessions([] { return std::vector<FoldedSpan>{}; }).value();
  ASSERT_EQ(rows.size(), 10u);
  uint64_t in = 0, out = 0, turns = 0;
  for (const ConsoleSession& row : rows) {
    in += row.input_tokens;
    out += row.output_tokens;
    turns += row.turn_count;
    EXPECT_FALSE(row.running);
  }
  EXPECT_EQ(in, kSpans);
  EXPECT_EQ(out, 2 * kSpans);
  EXPECT_EQ(turns, kSpans);
}

}  // namespace
}  // namespace zr
