// Encoding and checked decoding of the text index's posting blocks.
#include "text/bm25_block_codec.h"

namespace zr {
namespace {

// Why get_varint32 failed at `p`: the bytes ended inside the varint, or it
// runs past five bytes or 32 bits.
bool varint_truncated(const char* p, const char* end) {
  // On failure get_varint32 leaves `p` at the varint's first byte, so this rescans the same bytes.
  // Reaching `end` before any byte below 0x80 within five bytes means truncated: 0x80 0x80 then
  // the end gives true. A terminating byte found within five means the value did not fit: 0x80
  // 0x80 0x80 0x80 0x10 gives false.
  for (int i = 0; i < 5; ++i, ++p) {
    if (p == end) return true;
    if (static_cast<unsigned char>(*p) < 0x80) return false;
  }
  // Five continuation bytes: a sixth byte would be needed, so the varint is overlong rather than
  // truncated.
  return false;
}

}  // namespace

// Reads at most ten bytes, one for each shift from 0 to 63. At shift 63 only bit 0 still fits in
// 64 bits, so any larger byte, including one with the continuation bit, is refused: nine 0xFF
// bytes then 0x01 give UINT64_MAX. On failure `pos` may already have advanced past the bytes read
// so far.
bool get_varint64(std::string_view bytes, size_t& pos, uint64_t& out) {
  uint64_t v = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    if (pos >= bytes.size()) return false;
    const uint64_t b = static_cast<unsigned char>(bytes[pos]);
    if (shift == 63 && b > 1) return false;
    v |= (b & 0x7F) << shift;
    ++pos;
    if (b < 0x80) {
      out = v;
      return true;
    }
  }
  return false;
}

// Only the gaps after ords[0] are written, since the first ordinal lives in the dictionary record.
// For ords {5,9,10} and tfs {2,1,3} this appends the five one-byte varints 4,1,2,1,3. The 32-bit
// subtraction depends on ordinals rising.
void encode_posting_block(const uint32_t* ords, const uint32_t* tfs, size_t n, std::string& out) {
  for (size_t i = 1; i < n; ++i) put_varint(out, ords[i] - ords[i - 1]);
  for (size_t i = 0; i < n; ++i) put_varint(out, tfs[i]);
}

const char* decode_posting_block(std::string_view bytes, uint32_t first, uint32_t last, uint32_t count,
                                 OrdPosting* out) {
  if (count == 0) return "a block of no postings";
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  // Kept in 64 bits so that adding up to 2^32-1 per gap cannot wrap before the comparison with
  // `last`.
  uint64_t ord = first;
  out[0].ord = first;
  for (uint32_t i = 1; i < count; ++i) {
    uint32_t gap;
    if (!get_varint32(&p, end, gap)) {
      return varint_truncated(p, end) ? "a truncated ordinal gap" : "an ordinal gap over 32 bits";
    }
    if (gap == 0) return "an ordinal gap of 0";
    ord += gap;
    if (ord > last) return "ordinals beyond the block's last";
    out[i].ord = static_cast<uint32_t>(ord);
  }
  // With count 1 there are no gaps, so `first` itself must equal `last`.
  if (ord != last) return "a last ordinal unlike the block record's";
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t tf;
    if (!get_varint32(&p, end, tf)) {
      return varint_truncated(p, end) ? "a truncated term frequency" : "a term frequency over 32 bits";
    }
    if (tf == 0) return "a term frequency of 0";
    out[i].tf = tf;
  }
  // The block's byte length must be consumed exactly; a slack byte is refused even if every
  // posting decoded.
  if (p != end) return "bytes after the last term frequency";
  return nullptr;
}

}  // namespace zr
