// "segment_bloom.dat": the key blooms of every segment of one manifest, the
// layout of earlier versions. The engine now keeps one file per segment
// (sidecars/key_bloom_file.h) and only reads this one, when it records the
// manifest's (version, memtable watermark); the writer stays for tests that
// build such a directory.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "util/file_system.h"
#include "core/ids.h"
#include "util/result.h"
#include "sidecars/key_bloom.h"
#include "manifest/manifest.h"

namespace zr {

inline constexpr uint32_t kSegmentBloomMagic = 0x5A52424C;  // "LBRZ"
inline constexpr uint32_t kSegmentBloomVersion = 2;
inline constexpr uint64_t kSegmentBloomMaxFile = 64ULL << 20;

// The whole file for `manifest`'s segments, or "missing segment bloom for
// segment {id}" when `blooms` lacks one.
Result<std::string> encode_seg_key_bloom_cache(uint64_t ident_a, uint64_t ident_b, const Manifest& manifest,
                                               const std::map<SegmentId, KeyBloom>& blooms);
Status save_seg_key_bloom_cache(const std::string& path, uint64_t ident_a, uint64_t ident_b,
                                const Manifest& manifest, const std::map<SegmentId, KeyBloom>& blooms,
                                FileSystem& fs = *FileSystem::posix());
// The blooms of every segment of `manifest`, or an error saying why the file
// was rejected (missing, damaged, or describing another manifest). Logs
// "segment_bloom_cache_load" on success.
Result<std::map<SegmentId, KeyBloom>> load_seg_key_bloom_cache(const std::string& path, uint64_t ident_a,
                                                               uint64_t ident_b, const Manifest& manifest,
                                                               FileSystem& fs = *FileSystem::posix());
Result<std::map<SegmentId, KeyBloom>> decode_seg_key_bloom_cache(std::string_view bytes, uint64_t ident_a,
                                                                 uint64_t ident_b, const Manifest& manifest);

}  // namespace zr
