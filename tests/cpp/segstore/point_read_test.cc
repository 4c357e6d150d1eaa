// Point reads through the key index: key-count limit, lookups at the ends
// and middle of indexes of 1, 4096 and 4097 entries, missing and repeated
// keys, read statistics, and every verification failure that must make the
// read decline so the caller scans fully.
#include <algorithm>
#include <set>

#include "segstore_test_util.h"

namespace zr::testing {
namespace {

// Records of `spans` spans; with `repeats`, every 5th span has a second
// record after all the first ones.
std::vector<WalRecord> many_spans(uint64_t spans, bool repeats = true) {
  std::vector<WalRecord> rs;
  for (uint64_t i = 0; i < spans; ++i) rs.push_back(make_record(1000 + i / 10, 2 * i + 1, i));
  if (!repeats) return rs;
  for (uint64_t i = 0; i < spans; i += 5) rs.push_back(make_record(1000 + i / 10, 2 * i + 1, spans + i));
  return rs;
}

// Every (ordinal, record) of `rs` whose key is in `keys`, ascending ordinal.
std::vector<std::pair<uint32_t, WalRecord>> expected_for(const std::vector<WalRecord>& rs,
                                                         const std::vector<SpanKey>& keys) {
  std::set<SpanKey> want(keys.begin(), keys.end());
  std::vector<std::pair<uint32_t, WalRecord>> out;
  for (uint32_t i = 0; i < rs.size(); ++i) {
    if (want.count(rs[i].key())) out.emplace_back(i, rs[i]);
  }
  return out;
}

TEST_F(SegstoreTest, PointReadsAcrossIndexSizes) {
  for (uint64_t spans : {1u, 2u, 4096u, 4097u}) {
    SCOPED_TRACE(spans);
    const SegmentId id = spans;
    const std::vector<WalRecord> rs = many_spans(spans, /*repeats=*/false);
    ASSERT_TRUE(store_->flush_to_segment(id, rs).is_ok());
    ASSERT_EQ(store_->cached_index_header(id)->entry_count, spans);
    const std::vector<SpanKey> firsts = {rs.front().key()};
    const std::vector<SpanKey> lasts = {rs[spans - 1].key()};
    const std::vector<SpanKey> middle = {rs[spans / 2].key(), rs[spans / 3].key()};
    for (const auto& keys : {firsts, lasts, middle}) {
      auto point = store_->scan_records_for_keys(id, keys);
      ASSERT_TRUE(point.has_value());
      EXPECT_EQ(point->records, expected_for(rs, keys));
      EXPECT_TRUE(point->used_index);
    }
  }
}

TEST_F(SegstoreTest, KeyLimitIs4096) {
  const std::vector<WalRecord> rs = many_spans(4097);
  ASSERT_TRUE(store_->flush_to_segment(1, rs).is_ok());
  std::vector<SpanKey> keys;
  for (uint64_t i = 0; i < 4097; ++i) keys.push_back(rs[i].key());

  auto all = store_->scan_records_for_keys(1, std::span<const SpanKey>(keys).first(4096));
  ASSERT_TRUE(all.has_value());
  std::vector<SpanKey> first4096(keys.begin(), keys.begin() + 4096);
  EXPECT_EQ(all->records, expected_for(rs, first4096));
  EXPECT_EQ(all->records.size(), 4096u + 820u);  // plus the second records of every 5th span

  EXPECT_FALSE(store_->scan_records_for_keys(1, keys).has_value());
  EXPECT_FALSE(store_->scan_fold_inputs_for_keys(1, keys).has_value());
}

TEST_F(SegstoreTest, MissingAndRepeatedKeys) {
  const std::vector<WalRecord> rs = many_spans(50);  // traces 1000..1004, odd span ids
  ASSERT_TRUE(store_->flush_to_segment(2, rs).is_ok());
  const std::vector<SpanKey> missing = {{0, 0}, {999, 1}, {1000, 2}, {1002, 0}, {1004, UINT64_MAX}, {UINT64_MAX, 1}};
  auto none = store_->scan_records_for_keys(2, missing);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->records.empty());
  EXPECT_EQ(none->data_bytes_read, 0u);
  EXPECT_GT(none->index_bytes_read, 0u);

  // A present key given three times, mixed with misses: each record once.
  const SpanKey k = rs[0].key();  // span with two records (ordinals 0 and 50)
  const std::vector<SpanKey> mixed = {k, {1000, 2}, k, rs[7].key(), k};
  auto point = store_->scan_records_for_keys(2, mixed);
  ASSERT_TRUE(point.has_value());
  ASSERT_EQ(point->records.size(), 3u);
  EXPECT_EQ(point->records[0].first, 0u);
  EXPECT_EQ(point->records[1].first, 7u);
  EXPECT_EQ(point->records[2].first, 50u);
  EXPECT_EQ(point->records[2].second, rs[50]);

  auto empty = store_->scan_records_for_keys(2, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->records.empty());
  EXPECT_EQ(empty->index_bytes_read + empty->data_bytes_read, 0u);
}

TEST_F(SegstoreTest, FoldInputVariantMatchesRecords) {
  const std::vector<WalRecord> rs = many_spans(30);
  ASSERT_TRUE(store_->flush_to_segment(3, rs).is_ok());
  const std::vector<SpanKey> keys = {rs[0].key(), rs[11].key()};
  auto recs = store_->scan_records_for_keys(3, keys);
  auto inputs = store_->scan_fold_inputs_for_keys(3, keys);
  ASSERT_TRUE(recs.has_value() && inputs.has_value());
  ASSERT_EQ(inputs->records.size(), recs->records.size());
  for (size_t i = 0; i < recs->records.size(); ++i) {
    const WalRecord& r = recs->records[i].second;
    const FoldInput& f = inputs->records[i].second;
    EXPECT_EQ(inputs->records[i].first, recs->records[i].first);
    EXPECT_EQ(f.fields, r.fields);
    EXPECT_EQ(f.identity.event_id(), r.event_id());
    EXPECT_EQ(f.trace_id, r.trace_id);
    EXPECT_EQ(f.span_id, r.span_id);
  }
  EXPECT_EQ(inputs->index_bytes_read, recs->index_bytes_read);
  EXPECT_EQ(inputs->data_bytes_read, recs->data_bytes_read);
}

TEST_F(SegstoreTest, StatisticsCountValidationAndRebuildOnce) {
  WalRecord r = make_record(4, 5, 6);
  ASSERT_TRUE(store_->flush_to_segment(1, std::vector<WalRecord>{r}).is_ok());
  const uint64_t data_len = read_bytes(store_->seg_path(1)).size();
  const uint64_t idx_len = read_bytes(store_->index_path(1)).size();
  const SpanKey key = r.key();
  const std::span<const SpanKey> keys(&key, 1);

  // The writer cached the header: one probe plus one forward read, one record.
  auto cached = store_->scan_records_for_keys(1, keys);
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->indexes_validated + cached->indexes_rebuilt, 0u);
  EXPECT_EQ(cached->index_bytes_read, 72u);
  EXPECT_EQ(cached->data_bytes_read, encoded_len(r));

  // A fresh process validates once.
  auto fresh = open_store();
  auto validated = fresh->scan_records_for_keys(1, keys);
  ASSERT_TRUE(validated.has_value());
  EXPECT_EQ(validated->indexes_validated, 1u);
  EXPECT_EQ(validated->indexes_rebuilt, 0u);
  EXPECT_EQ(validated->index_bytes_read, 40 + idx_len + 72);
  EXPECT_EQ(validated->data_bytes_read, data_len + encoded_len(r));
  auto second = fresh->scan_records_for_keys(1, keys);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->indexes_validated + second->indexes_rebuilt, 0u);

  // Without an index file a fresh process rebuilds once.
  ::unlink(store_->index_path(1).c_str());
  auto other = open_store();
  auto rebuilt = other->scan_records_for_keys(1, keys);
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_EQ(rebuilt->indexes_rebuilt, 1u);
  EXPECT_EQ(rebuilt->indexes_validated, 0u);
  EXPECT_EQ(rebuilt->data_bytes_read, data_len + encoded_len(r));
  EXPECT_EQ(rebuilt->records.size(), 1u);
  EXPECT_TRUE(file_exists(store_->index_path(1)));
  auto after = other->scan_records_for_keys(1, keys);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->indexes_validated + after->indexes_rebuilt, 0u);
}

// --- Verification failures ---------------------------------------------------

// Rewrites index entry `i` with `edit` and reseals the index so that it
// still validates; only the entry itself lies.
void edit_entry(const std::string& path, int i, void (*edit)(IndexEntry&, const std::string&)) {
  std::string idx = read_bytes(path);
  IndexEntry e = segfmt::decode_index_entry(idx.data() + 40 + 36 * i);
  edit(e, idx);
  segfmt::encode_index_entry(e, idx.data() + 40 + 36 * i);
  reseal_index(idx);
  overwrite(path, idx);
}

struct EntryLie {
  const char* name;
  void (*edit)(IndexEntry&, const std::string& idx);
};

TEST_F(SegstoreTest, EntriesThatDoNotMatchTheDataMakeTheReadDecline) {
  const EntryLie lies[] = {
      {"crc", [](IndexEntry& e, const std::string&) { e.crc ^= 1; }},
      {"len past the end", [](IndexEntry& e, const std::string&) { e.len = 1u << 30; }},
      {"offset inside the crc", [](IndexEntry& e, const std::string&) { e.offset = 2; }},
      {"offset overflowing", [](IndexEntry& e, const std::string&) { e.offset = UINT64_MAX - 2; }},
      {"points at another span's record",
       [](IndexEntry& e, const std::string& idx) {
         const IndexEntry other = segfmt::decode_index_entry(idx.data() + 40 + 36);
         e.offset = other.offset;
         e.len = other.len;
         e.crc = other.crc;
       }},
      {"short record slice", [](IndexEntry& e, const std::string&) { e.len -= 1; }},
  };
  const std::vector<WalRecord> rs = {make_record(1, 1, 0), make_record(2, 2, 1)};
  SegmentId id = 30;
  for (const EntryLie& lie : lies) {
    SCOPED_TRACE(lie.name);
    ASSERT_TRUE(store_->flush_to_segment(id, rs).is_ok());
    edit_entry(store_->index_path(id), 0, lie.edit);
    auto fresh = open_store();
    ASSERT_TRUE(fresh->validate_index(id).has_value());  // the lie passes validation
    const SpanKey bad = rs[0].key();
    const SpanKey good = rs[1].key();
    EXPECT_FALSE(fresh->scan_records_for_keys(id, std::span<const SpanKey>(&bad, 1)).has_value());
    EXPECT_FALSE(fresh->scan_fold_inputs_for_keys(id, std::span<const SpanKey>(&bad, 1)).has_value());
    EXPECT_TRUE(fresh->scan_records_for_keys(id, std::span<const SpanKey>(&good, 1)).has_value());
    ++id;
  }
}

TEST_F(SegstoreTest, DataDamagedAfterTheHeaderWasCached) {
  const std::vector<WalRecord> rs = {make_record(1, 1, 0), make_record(2, 2, 1)};
  ASSERT_TRUE(store_->flush_to_segment(5, rs).is_ok());
  const std::string data = read_bytes(store_->seg_path(5));
  flip_byte(store_->seg_path(5), data.size() - 3);  // inside the last record
  const SpanKey damaged = rs[1].key();
  const SpanKey intact = rs[0].key();
  EXPECT_FALSE(store_->scan_records_for_keys(5, std::span<const SpanKey>(&damaged, 1)).has_value());
  auto ok = store_->scan_records_for_keys(5, std::span<const SpanKey>(&intact, 1));
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->records.size(), 1u);
  EXPECT_EQ(ok->records[0].second, rs[0]);  // the bytes it fetched are verified
  EXPECT_FALSE(store_->scan_records(5).is_ok());

  ::unlink(store_->seg_path(5).c_str());
  EXPECT_FALSE(store_->scan_records_for_keys(5, std::span<const SpanKey>(&intact, 1)).has_value());
}

TEST_F(SegstoreTest, MissingSegmentDeclines) {
  const SpanKey k{1, 1};
  EXPECT_FALSE(store_->scan_records_for_keys(77, std::span<const SpanKey>(&k, 1)).has_value());
  EXPECT_FALSE(store_->cached_index_header(77).has_value());
}

}  // namespace
}  // namespace zr::testing
