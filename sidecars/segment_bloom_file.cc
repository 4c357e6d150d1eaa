// Encoding, saving and strict loading of "segment_bloom.dat".
#include "sidecars/segment_bloom_file.h"

#include <bit>
#include <set>

#include "util/file_util.h"
#include "util/olog.h"
#include "util/bytes.h"
#include "util/crc32.h"

namespace zr {

Result<std::string> encode_seg_key_bloom_cache(uint64_t ident_a, uint64_t ident_b, const Manifest& manifest,
                                               const std::map<SegmentId, KeyBloom>& blooms) {
  std::string out;
  put_u32(out, kSegmentBloomMagic);
  put_u32(out, kSegmentBloomVersion);
  put_u64(out, ident_a);
  put_u64(out, ident_b);
  // The count comes from the manifest, and the loop writes one entry per manifest segment in its
  // iteration order.
  put_u64(out, manifest.segments.size());
  for (const auto& [id, entry] : manifest.segments) {
    auto it = blooms.find(id);
    // A missing bloom returns an error, and the partly built buffer is discarded.
    if (it == blooms.end()) return Status::error("missing segment bloom for segment " + std::to_string(id));
    put_u64(out, id);
    put_u32(out, KeyBloom::kProbes);
    put_u64(out, it->second.words().size());
    for (uint64_t w : it->second.words()) put_u64(out, w);
  }
  put_u32(out, crc32(out));
  return out;
}

Status save_seg_key_bloom_cache(const std::string& path, uint64_t ident_a, uint64_t ident_b,
                                const Manifest& manifest, const std::map<SegmentId, KeyBloom>& blooms,
                                FileSystem& fs) {
  size_t slash = path.rfind('/');
  // A path without a slash returns ok without writing anything.
  if (slash == std::string::npos) return Status::ok();  // no parent directory: nothing is written
  ASSIGN_OR_RETURN(std::string bytes, encode_seg_key_bloom_cache(ident_a, ident_b, manifest, blooms));
  RETURN_IF_ERROR(fs.create_dirs(path.substr(0, slash)));
  // Derived: a save a crash undid is rebuilt from the segments.
  return write_file_atomic(fs, path, bytes, with_extension(path, "tmp"), DirSync::kNo);
}

Result<std::map<SegmentId, KeyBloom>> decode_seg_key_bloom_cache(std::string_view b, uint64_t ident_a,
                                                                 uint64_t ident_b, const Manifest& manifest) {
  using Blooms = Result<std::map<SegmentId, KeyBloom>>;
  // 36 bytes is the 32-byte header (magic, version, two identities, count) plus the 4-byte CRC.
  if (b.size() < 36) return Blooms::error("shorter than its header");
  if (b.size() > kSegmentBloomMaxFile) return Blooms::error("larger than " + std::to_string(kSegmentBloomMaxFile) + " bytes");
  size_t body = b.size() - 4;
  // Only after the whole body matches its checksum are the fixed header fields read by offset.
  if (load_u32(b.data() + body) != crc32(b.substr(0, body))) return Blooms::error("checksum mismatch");
  if (load_u32(b.data() + 0) != kSegmentBloomMagic) return Blooms::error("unknown magic");
  if (load_u32(b.data() + 4) != kSegmentBloomVersion) {
    return Blooms::error("unsupported version " + std::to_string(load_u32(b.data() + 4)));
  }
  if (load_u64(b.data() + 8) != ident_a || load_u64(b.data() + 16) != ident_b) {
    return Blooms::error("describes another manifest");
  }
  uint64_t n = load_u64(b.data() + 24);
  // The count must equal the manifest's before any entry is read.
  if (n != manifest.segments.size()) return Blooms::error("holds another number of segments than the manifest");
  std::map<SegmentId, KeyBloom> out;
  // Entries start after the 32-byte header and stop before the CRC, so at_end() below means that
  // no stray bytes precede it.
  Cur c(b.substr(32, body - 32));
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t id, words;
    uint32_t k;
    if (!c.u64(id) || !c.u32(k) || !c.u64(words)) return Blooms::error("entry " + std::to_string(i) + " is cut short");
    // Each entry begins with a 20-byte head: id u64, probes u32, word count u64.
    if (k != KeyBloom::kProbes || words == 0 || !std::has_single_bit(words)) {
      return Blooms::error("segment " + std::to_string(id) + " has a malformed bloom");
    }
    // Bounded by the bytes left before anything is allocated for it.
    if (words > c.remaining() / 8) return Blooms::error("segment " + std::to_string(id) + " claims more words than the file holds");
    std::vector<uint64_t> bits(words);
    // These reads cannot run short, since words was bounded by the remaining bytes just above.
    for (uint64_t& w : bits) c.u64(w);
    // A repeated id is rejected, so the n entries name n distinct segments.
    if (!out.emplace(id, KeyBloom(words * 64, std::move(bits))).second) {
      return Blooms::error("segment " + std::to_string(id) + " is listed twice");
    }
  }
  if (!c.at_end()) return Blooms::error("bytes after the last entry");
  // With n equal to the manifest's count, n distinct ids and every manifest id present, the file's
  // ids are exactly the manifest's.
  for (const auto& [id, entry] : manifest.segments) {
    if (!out.contains(id)) return Blooms::error("lacks segment " + std::to_string(id));
  }
  return out;
}

Result<std::map<SegmentId, KeyBloom>> load_seg_key_bloom_cache(const std::string& path, uint64_t ident_a,
                                                               uint64_t ident_b, const Manifest& manifest,
                                                               FileSystem& fs) {
  Result<std::string> bytes = read_file(fs, path);
  // A read failure is passed back as is, without the path prefix used for decode errors.
  if (!bytes.is_ok()) return bytes.status();
  auto out = decode_seg_key_bloom_cache(bytes.value(), ident_a, ident_b, manifest);
  // Decode errors are prefixed with the path, so the log shows which file was rejected.
  if (!out) return Status::error(path + ": " + out.message());
  // The identity pair is logged under the keys "version" and "watermark".
  olog::log(olog::INFO, "segment_bloom_cache_load", {{"version", ident_a}, {"watermark", ident_b}});
  return out;
}

}  // namespace zr
