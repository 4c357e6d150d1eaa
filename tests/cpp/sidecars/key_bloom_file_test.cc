// One segment's key bloom file: round trip, the tie to the segment's data
// file, and the reason each kind of damage is rejected with.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sidecars/key_bloom_file.h"
#include "util/bytes.h"
#include "util/crc32.h"

namespace zr {
namespace {

// Builds a bloom of `spans` keys that all share one trace, with span ids 0 to spans-1, so each key
// can later be probed back as (trace, s).
KeyBloom bloom_of(uint64_t trace, size_t spans) {
  std::vector<SpanKey> keys;
  for (uint64_t s = 0; s < spans; ++s) keys.push_back({trace, s});
  return KeyBloom::build(keys);
}

// Seals `bytes` again after a change, so that only the change is judged.
std::string resealed(std::string bytes) {
  // Writes the CRC32 of every byte but the last four into those last four bytes. The encoded file
  // therefore ends in a 4-byte checksum that covers everything before it.
  store_u32(&bytes[bytes.size() - 4], crc32(std::string_view(bytes).substr(0, bytes.size() - 4)));
  return bytes;
}

TEST(KeyBloomFile, RoundTripWithAndWithoutTheDataFile) {
  // Each span count is tried once with no data identity and once with a {length, checksum}
  // identity, so both header forms round trip.
  const std::optional<BloomDataIdentity> identities[] = {std::nullopt, BloomDataIdentity{4096, 0xDEADBEEF}};
  for (const auto& data : identities) {
    // The counts straddle the sizing steps shown in the KeyBloom test: 6 keys still fit 64 bits, 7
    // need 128, and 100 take 1024 bits (16 words).
    for (size_t spans : {1, 6, 7, 100, 1000}) {
      KeyBloom b = bloom_of(9, spans);
      std::string bytes = encode_key_bloom_file(12, data, b);
      // The file holds nothing beyond header, words and trailer. For 100 keys that is
      // kKeyBloomFileHeader + 8 * 16 + 4 bytes.
      EXPECT_EQ(bytes.size(), kKeyBloomFileHeader + 8 * b.words().size() + 4);
      Result<KeyBloom> back = decode_key_bloom_file(bytes, 12, data);
      ASSERT_TRUE(back.is_ok()) << back.message();
      EXPECT_EQ(back->words(), b.words());
      EXPECT_EQ(back->bit_count(), b.bit_count());
      // Every key put in must still be reported as possibly present after decoding, since a bloom
      // may give false positives but never false negatives.
      for (uint64_t s = 0; s < spans; ++s) EXPECT_TRUE(back->may_contain(9, s));
    }
  }
  EXPECT_EQ(key_bloom_file_name(12), "seg-12.bloom");
}

TEST(KeyBloomFile, RejectsAFileOfAnotherSegmentOrDataFile) {
  const BloomDataIdentity written{4096, 0xDEADBEEF};
  // The same bloom is encoded twice, once tied to a data file and once not, so the last case can
  // present an identity-free file to a caller that expects one.
  const std::string bytes = encode_key_bloom_file(12, written, bloom_of(9, 50));
  const std::string plain = encode_key_bloom_file(12, std::nullopt, bloom_of(9, 50));
  struct Case {
    const char* name;
    const std::string* bytes;
    SegmentId id;
    std::optional<BloomDataIdentity> expected;
    const char* reason;
  };
  const Case cases[] = {
      {"another segment id", &bytes, 13, written, "holds the bloom of segment 12"},
      {"another data checksum", &bytes, 12, BloomDataIdentity{4096, 1}, "another data file"},
      {"another data length", &bytes, 12, BloomDataIdentity{4097, 0xDEADBEEF}, "another data file"},
      {"the manifest knows no data file", &bytes, 12, std::nullopt, "another data file"},
      {"the file knows no data file", &plain, 12, written, "another data file"},
  };
  for (const Case& c : cases) {
    // The decoder is given the segment id and data identity the caller expects, and compares them
    // with what the file records.
    Result<KeyBloom> got = decode_key_bloom_file(*c.bytes, c.id, c.expected);
    ASSERT_FALSE(got.is_ok()) << c.name;
    // Only a substring is required, so the message may carry more detail, such as the segment id
    // found in the file.
    EXPECT_NE(got.message().find(c.reason), std::string::npos) << c.name << ": " << got.message();
  }
}

TEST(KeyBloomFile, RejectsDamageWithAReason) {
  // `good` is written for segment 5 with no data identity, which matches what the loop below
  // passes. A failure can then come only from the damage in each case.
  const std::string good = encode_key_bloom_file(5, std::nullopt, bloom_of(3, 100));  // 16 words
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  // Each patch reseals the file after it. The decoder therefore gets past the checksum and rejects
  // the patched field itself.
  auto patched_u32 = [&](size_t at, uint32_t v) {
    std::string b = good;
    store_u32(&b[at], v);
    return resealed(b);
  };
  auto patched_u64 = [&](size_t at, uint64_t v) {
    std::string b = good;
    store_u64(&b[at], v);
    return resealed(b);
  };
  std::string flipped = good;
  // This flip is not resealed, so the stored CRC no longer matches and the checksum check rejects
  // the file.
  flipped[60] ^= 0x10;
  // Adds one extra zero word before the trailer. The four trailing bytes are overwritten when the
  // case reseals it, so the checksum holds but the word count no longer fits the size.
  std::string longer = good.substr(0, good.size() - 4) + std::string(8, '\0') + "    ";
  // Length is judged first ("shorter"), then the checksum, then the header fields. Cutting one
  // byte is reported as a checksum mismatch rather than a size mismatch. A word count of 2^40 is
  // caught against the file size rather than by the shape check.
  const Case cases[] = {
      {"empty", "", "shorter"},
      {"cut to the header", good.substr(0, kKeyBloomFileHeader), "shorter"},
      {"one bit flipped in a word", flipped, "checksum mismatch"},
      {"cut by one byte", good.substr(0, good.size() - 1), "checksum mismatch"},
      {"magic", patched_u32(0, 0x12345678), "unknown magic"},
      {"version", patched_u32(4, 2), "unsupported version 2"},
      {"unknown flag", patched_u32(16, 2), "unknown flags"},
      {"probe count", patched_u32(32, 6), "malformed bloom"},
      {"word count not a power of two", patched_u64(36, 12), "malformed bloom"},
      {"word count zero", patched_u64(36, 0), "malformed bloom"},
      {"word count beyond the file", patched_u64(36, uint64_t{1} << 40), "does not match the size"},
      {"a word more than counted", resealed(longer), "does not match the size"},
  };
  for (const Case& c : cases) {
    Result<KeyBloom> got = decode_key_bloom_file(c.bytes, 5, std::nullopt);
    ASSERT_FALSE(got.is_ok()) << c.name;
    EXPECT_NE(got.message().find(c.reason), std::string::npos) << c.name << ": " << got.message();
  }
}

}  // namespace
}  // namespace zr
