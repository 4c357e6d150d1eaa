// "segment_bloom.dat": round trip, identity and manifest checks, damage.
#include <gtest/gtest.h>

#include "util/file_util.h"
#include "sidecars/segment_bloom_file.h"
#include "util/bytes.h"
#include "tests/cpp/wal/count_patch.h"
#include "util/crc32.h"
#include "tests/cpp/sidecars/sidecar_test_util.h"

namespace zr {
namespace {

// Builds a manifest at version 3 with watermark 40, the identity every encode and decode here
// passes, and one otherwise default entry per id; an empty list gives no segments.
Manifest manifest_with(std::initializer_list<uint64_t> ids) {
  Manifest m;
  m.version = 3;
  m.memtable_watermark = 40;
  for (uint64_t id : ids) {
    SegmentEntry e;
    e.id = id;
    m.segments.emplace(id, e);
  }
  return m;
}

// Segment id gets 20 * id keys, each with trace id equal to the segment id and span ids 0 to 20 *
// id - 1. So segment 1 holds 20 keys and segment 2 holds 40, the two filter sizes counted below.
std::map<SegmentId, KeyBloom> blooms_for(std::initializer_list<uint64_t> ids) {
  std::map<SegmentId, KeyBloom> out;
  for (uint64_t id : ids) {
    std::vector<SpanKey> keys;
    for (uint64_t i = 0; i < 20 * id; ++i) keys.push_back({id, i});
    out.emplace(id, KeyBloom::build(keys));
  }
  return out;
}

TEST(SegmentBloomFile, RoundTripAndSize) {
  testing::TempDir dir;
  std::string path = dir.file("segment_bloom.dat");
  Manifest m = manifest_with({1, 2});
  auto blooms = blooms_for({1, 2});
  ASSERT_TRUE(save_seg_key_bloom_cache(path, 3, 40, m, blooms).is_ok());
  // Header 32 + per filter (20 + 8 words) + CRC 4; 20 keys -> 256 bits, 40 keys -> 512 bits.
  EXPECT_EQ(read_file(path).value().size(), 32u + (20 + 8 * 4) + (20 + 8 * 8) + 4);
  auto loaded = load_seg_key_bloom_cache(path, 3, 40, m);
  ASSERT_TRUE(loaded.is_ok());
  for (uint64_t id : {1, 2}) {
    EXPECT_EQ(loaded->at(id).words(), blooms.at(id).words());
    // Key (id, 5) was inserted for both ids, since 5 < 20, and a Bloom filter never misses a key
    // it was built with.
    EXPECT_TRUE(loaded->at(id).may_contain(id, 5));
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("segment_bloom.tmp")));
}

TEST(SegmentBloomFile, EmptyManifestIs36Bytes) {
  auto bytes = encode_seg_key_bloom_cache(1, 2, manifest_with({}), {});
  ASSERT_TRUE(bytes.is_ok());
  // With no segments, only the 32-byte header and the 4-byte trailing checksum remain.
  EXPECT_EQ(bytes->size(), 36u);
  EXPECT_TRUE(decode_seg_key_bloom_cache(bytes.value(), 1, 2, manifest_with({})).is_ok());
}

TEST(SegmentBloomFile, MissingBloomFailsTheSave) {
  // The manifest names segment 7 but only segment 1 has a filter, so encoding fails and names the
  // missing id.
  auto bytes = encode_seg_key_bloom_cache(3, 40, manifest_with({1, 7}), blooms_for({1}));
  ASSERT_FALSE(bytes.is_ok());
  EXPECT_EQ(bytes.message(), "missing segment bloom for segment 7");
}

TEST(SegmentBloomFile, RejectsOtherManifestsAndDamage) {
  Manifest m = manifest_with({1, 2});
  std::string good = encode_seg_key_bloom_cache(3, 40, m, blooms_for({1, 2})).value();
  EXPECT_FALSE(decode_seg_key_bloom_cache(good, 4, 40, m));   // other version
  EXPECT_FALSE(decode_seg_key_bloom_cache(good, 3, 41, m));   // other watermark
  EXPECT_FALSE(decode_seg_key_bloom_cache(good, 3, 40, manifest_with({1, 2, 3})));  // count differs
  EXPECT_FALSE(decode_seg_key_bloom_cache(good, 3, 40, manifest_with({1, 5})));     // other ids
  EXPECT_FALSE(decode_seg_key_bloom_cache(good.substr(0, good.size() - 1), 3, 40, m));
  // Offsets 0, 5 and 30 fall in the 32-byte header, 40 in the first filter's entry and size - 2 in
  // the trailing checksum; each single-bit flip must be refused.
  for (size_t at : {0ul, 5ul, 30ul, 40ul, good.size() - 2}) {
    std::string bad = good;
    bad[at] ^= 0x40;
    EXPECT_FALSE(decode_seg_key_bloom_cache(bad, 3, 40, m)) << at;
  }
}

// Counts read from the file are checked against the bytes left before
// anything is allocated for them; the checksum is sealed again, so only the
// count rejects the file, with a reason naming it.
TEST(SegmentBloomFile, ImpossibleCountsAreRejectedWithAReason) {
  Manifest m = manifest_with({1, 2});
  const std::string good = encode_seg_key_bloom_cache(3, 40, m, blooms_for({1, 2})).value();
  // Offset 32 + 12 lies 12 bytes into the first filter's entry, which starts right after the
  // 32-byte header; offset 24 lies inside the header.
  const testing::CountPatch cases[] = {
      {"a bloom's word count far beyond the file", 32 + 12, uint64_t{1} << 62, "claims more words than the file holds"},
      {"a segment count unlike the manifest's", 24, UINT64_MAX, "another number of segments"},
  };
  for (const auto& c : cases) {
    std::string bad = testing::with_count(good, c);
    // Recomputes the trailing CRC over every byte before it, so the checksum passes and the
    // patched count alone must cause the rejection.
    store_u32(&bad[bad.size() - 4], crc32(std::string_view(bad).substr(0, bad.size() - 4)));
    Result<std::map<SegmentId, KeyBloom>> decoded = decode_seg_key_bloom_cache(bad, 3, 40, m);
    ASSERT_FALSE(decoded.is_ok()) << c.name;
    EXPECT_NE(decoded.message().find(c.reason), std::string::npos) << c.name << ": " << decoded.message();
  }
  EXPECT_EQ(decode_seg_key_bloom_cache(good, 4, 40, m).message(), "describes another manifest");
  // Dropping the first byte shifts every field; the reason reported is the checksum, not a field
  // read from the shifted bytes.
  EXPECT_EQ(decode_seg_key_bloom_cache(good.substr(1), 3, 40, m).message(), "checksum mismatch");
}

}  // namespace
}  // namespace zr
