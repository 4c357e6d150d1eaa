// Little-endian byte helpers for the record and span-field encodings: the
// append side (put_*) writes into one growable buffer, the read side (`Cur`)
// walks a borrowed slice. Every Cur read checks that the bytes it needs lie
// inside the slice and returns false otherwise, never reading past the end.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "core/span_fields.h"
#include "core/utf8.h"

namespace zr {

inline void put_u8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }

inline void put_u32(std::string& out, uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
  out.append(b, 4);
}

inline void put_u64(std::string& out, uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
  out.append(b, 8);
}

// Overwrites eight bytes at `pos` (a length written before its body was known).
inline void patch_u64(std::string& out, size_t pos, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[pos + i] = static_cast<char>(v >> (8 * i));
}

inline uint64_t load_u64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

inline uint32_t load_u32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Text: u64 byte length, then the bytes.
inline void put_text(std::string& out, std::string_view s) {
  put_u64(out, s.size());
  out.append(s);
}

// Optional members: a tag byte (1 present, 0 absent), then the body.
inline void put_opt_u8(std::string& out, const std::optional<uint8_t>& v) {
  put_u8(out, v ? 1 : 0);
  if (v) put_u8(out, *v);
}

inline void put_opt_u64(std::string& out, const std::optional<uint64_t>& v) {
  put_u8(out, v ? 1 : 0);
  if (v) put_u64(out, *v);
}

// An optional u32 carries an eight-byte body: the value zero-extended.
inline void put_opt_u32_wide(std::string& out, const std::optional<uint32_t>& v) {
  put_u8(out, v ? 1 : 0);
  if (v) put_u64(out, *v);
}

// Read cursor over a borrowed byte slice.
class Cur {
 public:
  explicit Cur(std::string_view data) : data_(data) {}

  size_t pos() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }

  bool u8(uint8_t& out) {
    if (remaining() < 1) return false;
    out = static_cast<uint8_t>(data_[pos_++]);
    return true;
  }
  bool u32(uint32_t& out) {
    if (remaining() < 4) return false;
    out = load_u32(data_.data() + pos_);
    pos_ += 4;
    return true;
  }
  bool u64(uint64_t& out) {
    if (remaining() < 8) return false;
    out = load_u64(data_.data() + pos_);
    pos_ += 8;
    return true;
  }
  // u64 length, then that many bytes, borrowed.
  bool bytes(std::string_view& out) {
    uint64_t n;
    if (!u64(n) || n > remaining()) return false;
    out = data_.substr(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return true;
  }
  // Text, decoded as UTF-8 with replacement.
  bool string(std::string& out) {
    std::string_view raw;
    if (!bytes(raw)) return false;
    out.clear();
    append_utf8_lossy(out, raw);
    return true;
  }
  // Tag byte; only 1 means present. A missing tag byte fails.
  bool tag(bool& present) {
    uint8_t t;
    if (!u8(t)) return false;
    present = t == 1;
    return true;
  }
  bool opt_str(OptStr& out) {
    bool present;
    if (!tag(present)) return false;
    if (!present) {
      out.reset();
      return true;
    }
    return string(out.emplace());
  }
  bool opt_u64(OptU64& out) {
    bool present;
    if (!tag(present)) return false;
    if (!present) {
      out.reset();
      return true;
    }
    return u64(out.emplace());
  }
  bool opt_u8(std::optional<uint8_t>& out) {
    bool present;
    if (!tag(present)) return false;
    if (!present) {
      out.reset();
      return true;
    }
    return u8(out.emplace());
  }
  // Eight-byte body; the low 32 bits are kept.
  bool opt_u32_wide(std::optional<uint32_t>& out) {
    bool present;
    if (!tag(present)) return false;
    if (!present) {
      out.reset();
      return true;
    }
    uint64_t v;
    if (!u64(v)) return false;
    out = static_cast<uint32_t>(v);
    return true;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace zr
