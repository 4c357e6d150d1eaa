// "seg-{id}.bloom": the key bloom of one segment, written beside the segment
// once its manifest commit is durable, so that a restarted engine (after a
// crash too) loads each segment's bloom instead of reading the segment.
// Derived: a missing or damaged file only costs a scan of that one segment.
//
// Layout, little-endian:
//   0  u32 magic kKeyBloomFileMagic ("ZRKB")
//   4  u32 version kKeyBloomFileVersion
//   8  u64 segment id
//  16  u32 flags (bit 0: the data file's length and checksum follow)
//  20  u32 data file checksum (0 without bit 0)
//  24  u64 data file length (0 without bit 0)
//  32  u32 probes (KeyBloom::kProbes)
//  36  u64 word count W (a power of two)
//  44  W u64 words
//  end-4 u32 CRC-32 of every byte before it
// The data file's length and checksum tie the bloom to the segment's bytes:
// a file left by an earlier segment of the same id never loads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/ids.h"
#include "sidecars/key_bloom.h"
#include "util/result.h"

namespace zr {

inline constexpr uint32_t kKeyBloomFileMagic = 0x424B525A;  // "ZRKB"
inline constexpr uint32_t kKeyBloomFileVersion = 1;
inline constexpr uint32_t kKeyBloomFileHasData = 1;
inline constexpr size_t kKeyBloomFileHeader = 44;
inline constexpr size_t kKeyBloomFileMin = kKeyBloomFileHeader + 8 + 4;
// A segment's bloom spends about 10 bits per record; 64 MiB is far above
// any segment this engine writes.
inline constexpr uint64_t kKeyBloomFileMax = 64ULL << 20;

// What the segment's data file was written as (its length and the checksum
// it starts with), when the manifest records it.
struct BloomDataIdentity {
  uint64_t len = 0;
  uint32_t crc = 0;
  bool operator==(const BloomDataIdentity&) const = default;
};

// The file's name for segment `id`.
std::string key_bloom_file_name(SegmentId id);

std::string encode_key_bloom_file(SegmentId id, const std::optional<BloomDataIdentity>& data, const KeyBloom& bloom);
// The bloom of segment `id`, or an error saying why the bytes were rejected
// (size, checksum, magic, version, another segment, another data file, a
// malformed filter). `data` is what the manifest says the data file is;
// the file must say the same (both absent, or equal).
Result<KeyBloom> decode_key_bloom_file(std::string_view bytes, SegmentId id,
                                       const std::optional<BloomDataIdentity>& data);

}  // namespace zr
