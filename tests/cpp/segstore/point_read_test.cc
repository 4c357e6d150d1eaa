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

  // A fresh process validates once; the files the writer recorded are not
  // checksummed again (their head still is compared with the index).
  auto fresh = open_store();
  auto validated = fresh->scan_records_for_keys(1, keys);
  ASSERT_TRUE(validated.has_value());
  EXPECT_EQ(validated->indexes_validated, 1u);
  EXPECT_EQ(validated->indexes_rebuilt, 0u);
  EXPECT_EQ(validated->index_bytes_read, 40 + idx_len + 72);
  EXPECT_EQ(validated->data_bytes_read, segfmt::kDataHeadSize + encoded_len(r));
  // Without that record, both files are checksummed whole.
  ::unlink(path_join(dir_, "verified").c_str());
  auto unrecorded = open_store()->scan_records_for_keys(1, keys);
  ASSERT_TRUE(unrecorded.has_value());
  EXPECT_EQ(unrecorded->indexes_validated, 1u);
  EXPECT_EQ(unrecorded->data_bytes_read, data_len + encoded_len(r));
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

namespace zr::testing {
namespace {

// Bytes the classic probe sequence reads for `key`: one 36-byte entry per
// binary-search step of the lower bound, then every matching entry and the
// first one past them.
uint64_t probe_bytes(const std::vector<SpanKey>& sorted, const SpanKey& key) {
  const uint64_t n = sorted.size();
  uint64_t lo = 0, hi = n, reads = 0;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    ++reads;
    if (sorted[mid] < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  uint64_t i = lo;
  while (i < n && sorted[i] == key) ++i, ++reads;
  if (i < n) ++reads;
  return 36 * reads;
}

// Point reads find their entries through an in-memory fence of every 64th
// key and one block read, whichever way the process came to trust the index
// (it wrote it, validated it, or rebuilt it); records and the bytes counted
// must be those of the entry-by-entry binary search.
TEST_F(SegstoreTest, FencedLookupsMatchTheProbeSequence) {
  for (uint64_t spans : {1u, 63u, 64u, 65u, 128u, 129u, 1000u}) {
    SCOPED_TRACE(spans);
    const SegmentId id = 100 + spans;
    const std::vector<WalRecord> rs = many_spans(spans);  // some spans hold two records
    ASSERT_TRUE(store_->flush_to_segment(id, rs).is_ok());
    std::vector<SpanKey> sorted;
    for (const WalRecord& r : rs) sorted.push_back(r.key());
    std::sort(sorted.begin(), sorted.end());

    std::vector<std::vector<SpanKey>> key_sets;
    for (size_t i = 0; i < sorted.size(); i += std::max<size_t>(1, sorted.size() / 40)) {
      key_sets.push_back({sorted[i]});
    }
    key_sets.push_back({sorted.back()});
    key_sets.push_back({SpanKey{0, 0}});                        // before every key
    key_sets.push_back({SpanKey{UINT64_MAX, UINT64_MAX}});      // after every key
    key_sets.push_back({SpanKey{sorted.front().trace_id, 0}});  // between keys
    key_sets.push_back({sorted.front(), sorted[sorted.size() / 2], sorted.back(), sorted.front()});

    auto validated_store = open_store();
    ASSERT_TRUE(validated_store->validate_index(id).has_value());
    ::unlink(store_->index_path(id).c_str());
    auto rebuilt_store = open_store();
    const SpanKey any = sorted.front();
    ASSERT_TRUE(rebuilt_store->scan_records_for_keys(id, std::span<const SpanKey>(&any, 1)).has_value());
    ASSERT_TRUE(validated_store->scan_records_for_keys(id, std::span<const SpanKey>(&any, 1)).has_value());

    for (const auto& keys : key_sets) {
      uint64_t want_bytes = 0;
      for (const SpanKey& k : keys) want_bytes += probe_bytes(sorted, k);
      for (auto* s : {store_.get(), validated_store.get(), rebuilt_store.get()}) {
        auto point = s->scan_records_for_keys(id, keys);
        ASSERT_TRUE(point.has_value());
        EXPECT_EQ(point->records, expected_for(rs, keys));
        EXPECT_EQ(point->index_bytes_read, want_bytes);
        uint64_t data = 0;
        for (const auto& [ordinal, r] : point->records) data += encoded_len(r);
        EXPECT_EQ(point->data_bytes_read, data);
      }
    }
  }
}

// A trusted index replaced under the reader by one that disagrees with what
// was validated makes the read decline instead of following it.
TEST_F(SegstoreTest, IndexThatNoLongerMatchesItsFenceDeclines) {
  const std::vector<WalRecord> rs = many_spans(300, false);
  std::vector<WalRecord> shifted = rs;
  for (WalRecord& r : shifted) r.trace_id += 7;
  ASSERT_TRUE(store_->flush_to_segment(1, rs).is_ok());
  ASSERT_TRUE(store_->flush_to_segment(2, shifted).is_ok());
  overwrite(store_->index_path(1), read_bytes(store_->index_path(2)));
  const SpanKey key = rs[200].key();
  EXPECT_FALSE(store_->scan_records_for_keys(1, std::span<const SpanKey>(&key, 1)).has_value());
}

TEST_F(SegstoreTest, KnownKeyRangesRuleOutSegments) {
  const std::vector<WalRecord> two = {make_record(10, 1, 0), make_record(20, 5, 1)};
  ASSERT_TRUE(store_->flush_to_segment(1, two).is_ok());
  ASSERT_TRUE(store_->flush_to_segment(2, std::vector<WalRecord>{}).is_ok());
  ASSERT_TRUE(store_->flush_to_segment(3, std::vector<WalRecord>{make_record(30, 1, 0)}).is_ok());
  const std::vector<SegmentId> ids = {1, 2, 3, 4};  // 4 does not exist: unknown
  struct Case {
    SpanKey first, last;
    std::vector<bool> miss;
  };
  const Case cases[] = {
      {{10, 1}, {10, 1}, {false, true, true, false}},  // the first key
      {{20, 5}, {20, 5}, {false, true, true, false}},  // the last key
      {{20, 6}, {29, 0}, {true, true, true, false}},   // between the segments
      {{5, 0}, {10, 0}, {true, true, true, false}},    // just before the first key
      {{15, 0}, {15, 9}, {false, true, true, false}},  // inside the range (the bloom decides)
      {{1, 0}, {40, 0}, {false, true, false, false}},  // spanning both
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store_->known_to_miss(ids, c.first, c.last), c.miss) << c.first.trace_id << "/" << c.last.trace_id;
  }
  auto fresh = open_store();  // knows nothing until it validates
  EXPECT_EQ(fresh->known_to_miss(ids, SpanKey{99, 0}, SpanKey{99, 9}),
            (std::vector<bool>{false, false, false, false}));
  ASSERT_TRUE(fresh->validate_index(1).has_value());
  const SpanKey k{10, 1};
  ASSERT_TRUE(fresh->scan_records_for_keys(1, std::span<const SpanKey>(&k, 1)).has_value());
  EXPECT_EQ(fresh->known_to_miss(ids, SpanKey{99, 0}, SpanKey{99, 9}), (std::vector<bool>{true, false, false, false}));
}

}  // namespace
}  // namespace zr::testing
