// Encoding, saving and strict loading of "segment_bloom.dat".
#include "engine/sidecars/segment_bloom_file.h"

#include <bit>
#include <set>

#include "core/file_util.h"
#include "engine/olog/olog.h"
#include "wal/bytes.h"
#include "wal/crc32.h"

namespace zr {

// Layout: magic, version, ident_a, ident_b and segment count (32 bytes); then, per manifest
// segment, its id, probe count, word count and words; then a CRC-32 of everything before it. Every
// manifest segment needs a bloom; blooms of other segments are not written.
Result<std::string> encode_seg_key_bloom_cache(uint64_t ident_a, uint64_t ident_b, const Manifest& manifest,
                                               const std::map<SegmentId, KeyBloom>& blooms) {
  std::string out;
  put_u32(out, kSegmentBloomMagic);
  put_u32(out, kSegmentBloomVersion);
  put_u64(out, ident_a);
  put_u64(out, ident_b);
  put_u64(out, manifest.segments.size());
  for (const auto& [id, entry] : manifest.segments) {
    auto it = blooms.find(id);
    if (it == blooms.end()) return Status::error("missing segment bloom for segment " + std::to_string(id));
    put_u64(out, id);
    put_u32(out, KeyBloom::kProbes);
    put_u64(out, it->second.words().size());
    for (uint64_t w : it->second.words()) put_u64(out, w);
  }
  // The checksum covers every preceding byte, header included.
  put_u32(out, crc32(out));
  return out;
}

Status save_seg_key_bloom_cache(const std::string& path, uint64_t ident_a, uint64_t ident_b,
                                const Manifest& manifest, const std::map<SegmentId, KeyBloom>& blooms,
                                FileSystem& fs) {
  size_t slash = path.rfind('/');
  // The returned ok looks the same as for a file that was written.
  if (slash == std::string::npos) return Status::ok();  // no parent directory: nothing is written
  // Encoding runs first, so a missing bloom fails before any directory is created.
  ASSIGN_OR_RETURN(std::string bytes, encode_seg_key_bloom_cache(ident_a, ident_b, manifest, blooms));
  RETURN_IF_ERROR(fs.create_dirs(path.substr(0, slash)));
  // Derived: a save a crash undid is rebuilt from the segments.
  return write_file_atomic(fs, path, bytes, with_extension(path, "tmp"), DirSync::kNo);
}

std::optional<std::map<SegmentId, KeyBloom>> decode_seg_key_bloom_cache(std::string_view b, uint64_t ident_a,
                                                                        uint64_t ident_b, const Manifest& manifest) {
  // 36 bytes is the 32-byte header plus the 4-byte checksum, the size with zero segments.
  if (b.size() < 36 || b.size() > kSegmentBloomMaxFile) return std::nullopt;
  size_t body = b.size() - 4;
  // The checksum is verified before any field is trusted.
  if (load_u32(b.data() + body) != crc32(b.substr(0, body))) return std::nullopt;
  if (load_u32(b.data() + 0) != kSegmentBloomMagic || load_u32(b.data() + 4) != kSegmentBloomVersion) return std::nullopt;
  if (load_u64(b.data() + 8) != ident_a || load_u64(b.data() + 16) != ident_b) return std::nullopt;
  uint64_t n = load_u64(b.data() + 24);
  if (n != manifest.segments.size()) return std::nullopt;
  std::map<SegmentId, KeyBloom> out;
  size_t at = 32;
  for (uint64_t i = 0; i < n; ++i) {
    // Each segment entry starts with 20 bytes: 8 for the id, 4 for the probe count and 8 for the
    // word count.
    if (body - at < 20) return std::nullopt;
    uint64_t id = load_u64(b.data() + at);
    uint32_t k = load_u32(b.data() + at + 8);
    uint64_t words = load_u64(b.data() + at + 12);
    at += 20;
    // Blooms stored with another probe count are rejected, as are word counts that are zero or not
    // a power of two.
    if (k != KeyBloom::kProbes || words == 0 || !std::has_single_bit(words)) return std::nullopt;
    // Dividing the remaining bytes avoids the overflow that words * 8 could hit for a huge stored
    // count.
    if (words > (body - at) / 8) return std::nullopt;
    std::vector<uint64_t> bits(words);
    for (uint64_t w = 0; w < words; ++w) bits[w] = load_u64(b.data() + at + 8 * w);
    at += 8 * words;
    // KeyBloom is given words * 64 as its size, so 4 words give 256. A repeated segment id rejects
    // the file.
    if (!out.emplace(id, KeyBloom(words * 64, std::move(bits))).second) return std::nullopt;
  }
  // Bytes left over before the checksum make the file invalid.
  if (at != body) return std::nullopt;
  // With the count equal to the manifest's and no duplicates, this makes the file's ids exactly
  // the manifest's.
  for (const auto& [id, entry] : manifest.segments) {
    if (!out.contains(id)) return std::nullopt;
  }
  return out;
}

// An unreadable file and a rejected one both give nothing; only a successful load is logged.
std::optional<std::map<SegmentId, KeyBloom>> load_seg_key_bloom_cache(const std::string& path, uint64_t ident_a,
                                                                      uint64_t ident_b, const Manifest& manifest,
                                                                      FileSystem& fs) {
  auto bytes = read_file(fs, path);
  if (!bytes.is_ok()) return std::nullopt;
  auto out = decode_seg_key_bloom_cache(bytes.value(), ident_a, ident_b, manifest);
  if (out) olog::log(olog::INFO, "segment_bloom_cache_load", {{"version", ident_a}, {"watermark", ident_b}});
  return out;
}

}  // namespace zr
