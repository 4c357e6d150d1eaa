// Manifest values: deletion vectors, patch chunks and the copy-on-write
// successor.
#include "manifest/manifest.h"

#include <gtest/gtest.h>

namespace zr {
namespace {

// An ordinal maps to word ordinal / 64, bit ordinal % 64; 0x5 sets bits 0 and 2, and ordinals past
// the last word read as not deleted.
TEST(DeletionVecTest, BitsMarkOrdinalsWordByWord) {
  DeletionVec d;
  d.bits = {0x5};
  EXPECT_TRUE(d.is_deleted(0));
  EXPECT_FALSE(d.is_deleted(1));
  EXPECT_TRUE(d.is_deleted(2));
  EXPECT_FALSE(d.is_deleted(63));
  EXPECT_FALSE(d.is_deleted(64));  // past the end of the list
  EXPECT_FALSE(d.is_deleted(UINT64_MAX));

  d.bits = {0, uint64_t{1} << 63};
  EXPECT_FALSE(d.is_deleted(63));
  // 127 is word 1, bit 63.
  EXPECT_TRUE(d.is_deleted(127));
}

TEST(DeletionVecTest, WithDeletedGrowsAndSetsVersion) {
  const DeletionVec empty;
  // 130 / 64 = 2 and 130 % 64 = 2, so the vector grows to three words with bit 2 set in word 2.
  DeletionVec d = empty.with_deleted(130, 9);
  ASSERT_EQ(d.bits.size(), 3u);
  EXPECT_EQ(d.bits[0], 0u);
  EXPECT_EQ(d.bits[1], 0u);
  EXPECT_EQ(d.bits[2], uint64_t{1} << 2);
  EXPECT_EQ(d.version, 9u);
  EXPECT_TRUE(d.is_deleted(130));
  // The original is untouched.
  EXPECT_TRUE(empty.bits.empty());
  EXPECT_FALSE(empty.version.has_value());

  // A lower ordinal keeps the list length and the earlier bits.
  DeletionVec e = d.with_deleted(3, 10);
  EXPECT_EQ(e.bits.size(), 3u);
  EXPECT_TRUE(e.is_deleted(3));
  EXPECT_TRUE(e.is_deleted(130));
  EXPECT_EQ(e.version, 10u);
  EXPECT_FALSE(d.is_deleted(3));

  // The move form gives the same result.
  DeletionVec f = DeletionVec(d).with_deleted(3, 10);
  EXPECT_EQ(f, e);
}

TEST(DeletionVecTest, DeletedCountBelowCountsOnlyTheRange) {
  DeletionVec d;
  // Counts deleted ordinals strictly below rows: for 65 that is 0, 2, 63 and 64, which is 4; 192
  // is the first value that includes 191.
  for (uint64_t r : {0, 2, 63, 64, 100, 191}) d = std::move(d).with_deleted(r, 1);
  struct Case {
    uint64_t rows;
    uint64_t expected;
  };
  for (Case c : {Case{0, 0}, Case{1, 1}, Case{3, 2}, Case{63, 2}, Case{64, 3}, Case{65, 4}, Case{101, 5},
                 Case{191, 5}, Case{192, 6}, Case{10000, 6}}) {
    EXPECT_EQ(d.deleted_count_below(c.rows), c.expected) << "rows=" << c.rows;
  }
}

SpanFields fields_with(std::optional<std::string> model, std::vector<std::string> logs) {
  SpanFields f;
  f.model = std::move(model);
  f.logs = std::move(logs);
  return f;
}

TEST(UpgradeColChunkTest, WithPatchMergesIntoExistingKey) {
  UpgradeColChunk c;
  // with_patch returns a new chunk and records the chunk id passed in; c stays empty.
  UpgradeColChunk a = c.with_patch(1, 2, fields_with("m1", {"x"}), 7);
  EXPECT_EQ(a.chunk_id, 7u);
  ASSERT_EQ(a.patches.size(), 1u);
  EXPECT_TRUE(c.patches.empty());

  SpanFields second = fields_with(std::nullopt, {"x", "y"});
  second.input_tokens = 5;
  UpgradeColChunk b = a.with_patch(1, 2, second, 8);
  EXPECT_EQ(b.chunk_id, 8u);
  ASSERT_EQ(b.patches.size(), 1u);
  const SpanFields& merged = b.patches.at(SpanKey{1, 2});
  EXPECT_EQ(merged.model, "m1");  // absent in the second patch: kept
  EXPECT_EQ(merged.input_tokens, 5u);
  EXPECT_EQ(merged.logs, (std::vector<std::string>{"x", "y"}));
  // `a` is unchanged by the second patch.
  EXPECT_FALSE(a.patches.at(SpanKey{1, 2}).input_tokens.has_value());

  UpgradeColChunk d = std::move(b).with_patch(1, 1, fields_with("m2", {}), 9);
  ASSERT_EQ(d.patches.size(), 2u);
  // Patches are kept in key order, so (1,1) comes before (1,2) whatever the insertion order.
  EXPECT_EQ(d.patches.begin()->first, (SpanKey{1, 1}));  // key order
}

TEST(ManifestTest, CowNextCopiesSegmentsAndSharesTheirParts) {
  Manifest m;
  m.version = 4;
  m.memtable_watermark = 77;
  m.commit_seq = 3;
  SegmentEntry e;
  e.id = 5;
  e.deletions = std::make_shared<const DeletionVec>(DeletionVec().with_deleted(1, 1));
  e.chunk = std::make_shared<const UpgradeColChunk>(UpgradeColChunk().with_patch(1, 1, SpanFields(), 1));
  m.segments.emplace(5, e);

  // Version goes from 4 to 5, commit_seq takes the argument and the watermark carries over.
  Manifest next = m.cow_next(9);
  EXPECT_EQ(next.version, 5u);
  EXPECT_EQ(next.memtable_watermark, 77u);
  EXPECT_EQ(next.commit_seq, 9u);
  ASSERT_EQ(next.segments.size(), 1u);
  EXPECT_EQ(next.segments.at(5).deletions, e.deletions);  // shared, not copied
  EXPECT_EQ(next.segments.at(5).chunk, e.chunk);

  next.segments.erase(5);
  EXPECT_EQ(m.segments.size(), 1u);  // the predecessor is a separate value
  EXPECT_EQ(m.version, 4u);
}

TEST(ManifestTest, NewEntriesShareTheEmptyDeletionVec) {
  // Default-constructed entries point at one shared empty vector rather than at null or at
  // separate copies.
  SegmentEntry a;
  SegmentEntry b;
  ASSERT_NE(a.deletions, nullptr);
  EXPECT_EQ(a.deletions, b.deletions);
  EXPECT_TRUE(a.deletions->bits.empty());
  EXPECT_FALSE(a.deletions->version.has_value());
  EXPECT_EQ(a.chunk, nullptr);
}

TEST(ManifestTest, SameContentComparesSharedPartsByValue) {
  SegmentEntry a;
  a.id = 1;
  SegmentEntry b = a;
  // A different object with equal content still counts as the same.
  b.deletions = std::make_shared<const DeletionVec>();  // equal content, other object
  EXPECT_TRUE(a.same_content(b));
  b.deletions = std::make_shared<const DeletionVec>(DeletionVec().with_deleted(0, 1));
  EXPECT_FALSE(a.same_content(b));
  b = a;
  b.chunk = std::make_shared<const UpgradeColChunk>();
  EXPECT_FALSE(a.same_content(b));
  b = a;
  b.max_ts = 1;
  EXPECT_FALSE(a.same_content(b));

  Manifest m1;
  m1.segments.emplace(1, a);
  Manifest m2 = m1;
  EXPECT_TRUE(m1.same_content(m2));
  m2.segments.emplace(2, a);
  EXPECT_FALSE(m1.same_content(m2));
}

}  // namespace
}  // namespace zr
