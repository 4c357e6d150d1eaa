// The engine's one set of little-endian byte helpers: fixed-width loads and
// stores at a pointer, appenders into a growable buffer (put_*), and `Cur`,
// the one read cursor over a borrowed slice. Every Cur read checks that the
// bytes it needs lie inside the slice and returns false otherwise, never
// reading past the end; a failed read leaves the position where it was.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "core/span_fields.h"
#include "util/utf8.h"

namespace zr {

// ---- Fixed-width values at a pointer ----

inline uint32_t load_u32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline uint64_t load_u64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

inline float load_f32(const char* p) { return std::bit_cast<float>(load_u32(p)); }

inline void store_u32(char* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

inline void store_u64(char* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// ---- Appenders ----

inline void put_u8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }

inline void put_u32(std::string& out, uint32_t v) {
  char b[4];
  store_u32(b, v);
  out.append(b, 4);
}

inline void put_u64(std::string& out, uint64_t v) {
  char b[8];
  store_u64(b, v);
  out.append(b, 8);
}

inline void put_i64(std::string& out, int64_t v) { put_u64(out, static_cast<uint64_t>(v)); }
inline void put_f32(std::string& out, float v) { put_u32(out, std::bit_cast<uint32_t>(v)); }

// Overwrites bytes at `pos` (a length or checksum written before it was known).
inline void patch_u32(std::string& out, size_t pos, uint32_t v) { store_u32(out.data() + pos, v); }
inline void patch_u64(std::string& out, size_t pos, uint64_t v) { store_u64(out.data() + pos, v); }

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

inline void put_opt_u32(std::string& out, const std::optional<uint32_t>& v) {
  put_u8(out, v ? 1 : 0);
  if (v) put_u32(out, *v);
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

inline void put_opt_text(std::string& out, const std::optional<std::string>& v) {
  put_u8(out, v ? 1 : 0);
  if (v) put_text(out, *v);
}

// ---- Read cursor ----

// Read cursor over a borrowed byte slice. Formats differ in how they read a
// presence tag or boolean byte, so the cursor is told the rule it decodes by.
class Cur {
 public:
  enum class Tags : uint8_t {
    kOneIsPresent,  // 1 is present or true; any other byte absent or false (records, manifest)
    kZeroOrOne,     // 0 or 1; any other byte fails the read (read-model sidecars)
    kNonZero,       // any non-zero byte is present or true (metadata)
  };

  explicit Cur(std::string_view data, Tags tags = Tags::kOneIsPresent) : data_(data), tags_(tags) {}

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
  bool i64(int64_t& out) {
    uint64_t v;
    if (!u64(v)) return false;
    out = static_cast<int64_t>(v);
    return true;
  }
  bool f32(float& out) {
    uint32_t v;
    if (!u32(v)) return false;
    out = std::bit_cast<float>(v);
    return true;
  }
  // The next `n` bytes, borrowed.
  bool take(uint64_t n, std::string_view& out) {
    if (n > remaining()) return false;
    out = data_.substr(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return true;
  }
  // u64 length, then that many bytes, borrowed and not checked.
  bool bytes(std::string_view& out) {
    uint64_t n;
    if (remaining() < 8 || (n = load_u64(data_.data() + pos_)) > remaining() - 8) return false;
    pos_ += 8;
    return take(n, out);
  }
  // u32 length, then that many bytes, borrowed and not checked.
  bool bytes32(std::string_view& out) {
    uint32_t n;
    if (remaining() < 4 || (n = load_u32(data_.data() + pos_)) > remaining() - 4) return false;
    pos_ += 4;
    return take(n, out);
  }
  // Text decoded as UTF-8 with replacement (record fields: never fails on
  // the bytes themselves).
  bool string(std::string& out) {
    std::string_view raw;
    if (!bytes(raw)) return false;
    out.clear();
    append_utf8_lossy(out, raw);
    return true;
  }
  // Text that must be valid UTF-8 (u64 length): invalid bytes fail the read.
  bool text(std::string& out) { return valid_text(&Cur::bytes, out); }
  // The same with a u32 length (posting directory keys).
  bool text32(std::string& out) { return valid_text(&Cur::bytes32, out); }

  // A presence tag, read by the cursor's rule.
  bool tag(bool& present) {
    uint8_t t;
    if (remaining() < 1) return false;
    t = static_cast<uint8_t>(data_[pos_]);
    switch (tags_) {
      case Tags::kOneIsPresent: present = t == 1; break;
      case Tags::kZeroOrOne:
        if (t > 1) return false;
        present = t == 1;
        break;
      case Tags::kNonZero: present = t != 0; break;
    }
    ++pos_;
    return true;
  }
  // A boolean byte: the same rule as a presence tag.
  bool flag(bool& out) { return tag(out); }

  bool opt_u8(std::optional<uint8_t>& out) { return opt(out, &Cur::u8); }
  bool opt_u32(std::optional<uint32_t>& out) { return opt(out, &Cur::u32); }
  bool opt_u64(OptU64& out) { return opt(out, &Cur::u64); }
  bool opt_str(OptStr& out) { return opt(out, &Cur::string); }
  bool opt_text(OptStr& out) { return opt(out, &Cur::text); }
  bool opt_bytes(std::optional<std::string_view>& out) { return opt(out, &Cur::bytes); }
  // Eight-byte body; the low 32 bits are kept.
  bool opt_u32_wide(std::optional<uint32_t>& out) {
    bool present;
    if (!tag(present)) return false;
    if (!present) return out.reset(), true;
    uint64_t v;
    if (!u64(v)) return false;
    out = static_cast<uint32_t>(v);
    return true;
  }

 private:
  template <typename T>
  bool opt(std::optional<T>& out, bool (Cur::*body)(T&)) {
    bool present;
    if (!tag(present)) return false;
    if (!present) return out.reset(), true;
    return (this->*body)(out.emplace());
  }
  bool valid_text(bool (Cur::*raw)(std::string_view&), std::string& out) {
    const size_t start = pos_;
    std::string_view s;
    if (!(this->*raw)(s)) return false;
    if (!utf8_valid(s)) {
      pos_ = start;
      return false;
    }
    out.assign(s);
    return true;
  }

  std::string_view data_;
  size_t pos_ = 0;
  Tags tags_;
};

}  // namespace zr
