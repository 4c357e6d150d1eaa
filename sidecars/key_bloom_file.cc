// Encoding and strict decoding of one segment's key bloom file.
#include "sidecars/key_bloom_file.h"

#include <bit>
#include <vector>

#include "util/bytes.h"
#include "util/crc32.h"

namespace zr {

std::string key_bloom_file_name(SegmentId id) { return "seg-" + std::to_string(id) + ".bloom"; }

std::string encode_key_bloom_file(SegmentId id, const std::optional<BloomDataIdentity>& data, const KeyBloom& bloom) {
  std::string out;
  // The header takes 44 bytes, each word 8 and the trailing CRC 4, so the buffer never grows while
  // writing.
  out.reserve(kKeyBloomFileHeader + 8 * bloom.words().size() + 4);
  put_u32(out, kKeyBloomFileMagic);
  put_u32(out, kKeyBloomFileVersion);
  put_u64(out, id);
  // With no data identity, the flag, checksum and length are all written as zero. The decoder then
  // reads the identity back as absent.
  put_u32(out, data ? kKeyBloomFileHasData : 0);
  put_u32(out, data ? data->crc : 0);
  put_u64(out, data ? data->len : 0);
  put_u32(out, KeyBloom::kProbes);
  put_u64(out, bloom.words().size());
  for (uint64_t w : bloom.words()) put_u64(out, w);
  // The CRC covers the header and the words alike, so a flipped bit anywhere is caught before any
  // field is trusted.
  put_u32(out, crc32(out));
  return out;
}

Result<KeyBloom> decode_key_bloom_file(std::string_view b, SegmentId id, const std::optional<BloomDataIdentity>& data) {
  using Out = Result<KeyBloom>;
  if (b.size() < kKeyBloomFileMin) return Out::error("shorter than a header and one word");
  if (b.size() > kKeyBloomFileMax) return Out::error("larger than " + std::to_string(kKeyBloomFileMax) + " bytes");
  const size_t body = b.size() - 4;
  // The checksum is checked first, so damaged bytes report a checksum mismatch rather than
  // whatever field they happen to corrupt.
  if (load_u32(b.data() + body) != crc32(b.substr(0, body))) return Out::error("checksum mismatch");
  Cur c(b.substr(0, body));
  uint32_t magic = 0, version = 0, flags = 0, crc = 0, probes = 0;
  uint64_t file_id = 0, len = 0, words = 0;
  c.u32(magic);
  c.u32(version);
  c.u64(file_id);
  c.u32(flags);
  c.u32(crc);
  c.u64(len);
  c.u32(probes);
  c.u64(words);
  if (magic != kKeyBloomFileMagic) return Out::error("unknown magic");
  if (version != kKeyBloomFileVersion) return Out::error("unsupported version " + std::to_string(version));
  if (file_id != id) return Out::error("holds the bloom of segment " + std::to_string(file_id));
  if ((flags & ~kKeyBloomFileHasData) != 0) return Out::error("unknown flags " + std::to_string(flags));
  std::optional<BloomDataIdentity> written;
  // The length and checksum count only when the flag is set. Without it, `written` stays empty and
  // matches only a manifest that records no identity.
  if (flags & kKeyBloomFileHasData) written = BloomDataIdentity{len, crc};
  // A bloom built for other bytes under the same id (a segment that was
  // never committed, say) says nothing about this segment.
  if (written != data) return Out::error("describes another data file of the segment");
  // A power-of-two word count makes words * 64 a power of two too, which the probe mask in
  // KeyBloom needs.
  if (probes != KeyBloom::kProbes || words == 0 || !std::has_single_bit(words)) {
    return Out::error("malformed bloom");
  }
  // What remains after the 44-byte header must be exactly the words. One word gives a file of 44 +
  // 8 + 4 = 56 bytes.
  if (words != c.remaining() / 8 || c.remaining() % 8 != 0) return Out::error("word count does not match the size");
  std::vector<uint64_t> bits(words);
  for (uint64_t& w : bits) c.u64(w);
  return KeyBloom(words * 64, std::move(bits));
}

}  // namespace zr
