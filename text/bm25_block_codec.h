// Posting blocks of the text index's files, and the unsigned LEB128 varints
// they and the dictionary are written in. A block is up to 128 postings of
// one term: the gaps between consecutive document ordinals as one run of
// varints, then the term frequencies as a second run. The first ordinal is
// kept in the block's dictionary record, not in the block. Decoding writes
// into a caller's array and allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zr {

// One decoded posting: the document's ordinal in its file and the term's
// frequency there.
struct OrdPosting {
  uint32_t ord = 0;
  uint32_t tf = 0;
  friend bool operator==(const OrdPosting&, const OrdPosting&) = default;
};

inline void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Reads a varint of at most 32 bits at `*p` (before `end`), advancing `*p`.
// False when the bytes end inside it, or it needs a sixth byte or bits above
// the 32nd.
inline bool get_varint32(const char** p, const char* end, uint32_t& out) {
  const unsigned char* q = reinterpret_cast<const unsigned char*>(*p);
  const unsigned char* e = reinterpret_cast<const unsigned char*>(end);
  if (q < e && *q < 0x80) {  // one byte: the common case
    out = *q;
    *p += 1;
    return true;
  }
  uint32_t v = 0;
  for (int shift = 0; shift < 35; shift += 7, ++q) {
    if (q == e) return false;
    const uint32_t b = *q;
    if (shift == 28 && b > 0x0F) return false;  // bits beyond 32, or a sixth byte
    v |= (b & 0x7F) << shift;
    if (b < 0x80) {
      out = v;
      *p = reinterpret_cast<const char*>(q + 1);
      return true;
    }
  }
  return false;
}

// A varint of up to 64 bits, read through a position in `bytes` (the
// dictionary's fields). False as for get_varint32, with ten bytes at most.
bool get_varint64(std::string_view bytes, size_t& pos, uint64_t& out);

// Appends the block of postings ords[0..n) / tfs[0..n) (n >= 1, ordinals
// strictly increasing, tfs non-zero; the caller checks).
void encode_posting_block(const uint32_t* ords, const uint32_t* tfs, size_t n, std::string& out);

// Decodes a block of `count` postings whose first and last ordinals are
// `first` and `last` into out[0..count). Null on success, otherwise why the
// bytes are not such a block (a gap or tf of 0, a truncated or overlong
// varint, an ordinal past 2^32-1, a last ordinal other than `last`, bytes
// left over).
const char* decode_posting_block(std::string_view bytes, uint32_t first, uint32_t last, uint32_t count,
                                 OrdPosting* out);

}  // namespace zr
