// CRC-32 (reflected, polynomial 0xEDB88320) in two kernels. The portable one
// works eight bytes at a time with eight 256-entry tables, generated from the
// polynomial once, on first use (the function-local static makes that safe
// when several threads reach it together). On x86-64 processors with
// PCLMULQDQ, inputs of 64 bytes or more are folded 64 bytes per step with
// carry-less multiplies and reduced with a Barrett step; the tail that does
// not fill a 16-byte lane goes through the tables. The choice is made once
// per process from the processor's feature flags.
#include "util/crc32.h"

#include <array>
#include <bit>
#include <cstring>

#include "util/bytes.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZR_CRC32_CLMUL 1
#include <immintrin.h>
#endif

namespace zr {
namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u;
// Below this many bytes the table kernel is at least as fast.
constexpr size_t kClmulMinBytes = 64;

struct Crc32Tables {
  std::array<std::array<uint32_t, 256>, 8> t;

  Crc32Tables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ kPolynomial : c >> 1;
      t[0][i] = c;
    }
    // t[k][i] is the CRC of byte i followed by k zero bytes.
    for (size_t k = 1; k < 8; ++k) {
      for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
    }
  }
};

const Crc32Tables& tables() {
  static const Crc32Tables instance;
  return instance;
}

inline uint32_t load_le32(const unsigned char* p) { return load_u32(reinterpret_cast<const char*>(p)); }

#ifdef ZR_CRC32_CLMUL
#define ZR_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

// acc·x^128 + next, reduced into 128 bits with the constants in k.
ZR_CLMUL_TARGET inline __m128i fold16(__m128i acc, __m128i next, __m128i k) {
  const __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(acc, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(hi, next), lo);
}

// Folds n bytes (n >= 64, a multiple of 16) into the register. The
// constants are powers of x modulo the bit-reflected polynomial: k1/k2 fold
// across 512 bits, k3/k4 across 128 bits, k5 reduces 96 bits to 64, and
// (P, mu) drive the final Barrett reduction to 32 bits.
ZR_CLMUL_TARGET uint32_t fold_clmul(uint32_t crc, const unsigned char* buf, size_t n) {
  alignas(16) static const uint64_t k1k2[] = {0x0154442bd4ULL, 0x01c6e41596ULL};
  alignas(16) static const uint64_t k3k4[] = {0x01751997d0ULL, 0x00ccaa009eULL};
  alignas(16) static const uint64_t k5k0[] = {0x0163cd6124ULL, 0ULL};
  alignas(16) static const uint64_t poly[] = {0x01db710641ULL, 0x01f7011641ULL};
  auto load = [](const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };

  __m128i x1 = load(buf), x2 = load(buf + 16), x3 = load(buf + 32), x4 = load(buf + 48);
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
  buf += 64;
  n -= 64;
  while (n >= 64) {  // four lanes in parallel
    x1 = fold16(x1, load(buf), k);
    x2 = fold16(x2, load(buf + 16), k);
    x3 = fold16(x3, load(buf + 32), k);
    x4 = fold16(x4, load(buf + 48), k);
    buf += 64;
    n -= 64;
  }
  // Four lanes into one.
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  x1 = fold16(x1, x2, k);
  x1 = fold16(x1, x3, k);
  x1 = fold16(x1, x4, k);
  while (n >= 16) {
    x1 = fold16(x1, load(buf), k);
    buf += 16;
    n -= 16;
  }
  // 128 bits to 64.
  __m128i x0 = _mm_clmulepi64_si128(x1, k, 0x10);
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x0);
  k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x0 = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, low32);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, k, 0x00), x0);
  // Barrett reduction to 32 bits.
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  x0 = _mm_and_si128(x1, low32);
  x0 = _mm_clmulepi64_si128(x0, k, 0x10);
  x0 = _mm_and_si128(x0, low32);
  x0 = _mm_clmulepi64_si128(x0, k, 0x00);
  x1 = _mm_xor_si128(x1, x0);
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}
#endif

bool detect_clmul() {
#ifdef ZR_CRC32_CLMUL
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
#else
  return false;
#endif
}

}  // namespace

namespace crc32_detail {

uint32_t update_table(uint32_t c, const unsigned char* p, size_t n) {
  const auto& t = tables().t;
  while (n >= 8) {
    uint32_t lo = load_le32(p) ^ c;
    uint32_t hi = load_le32(p + 4);
    c = t[7][lo & 0xFFu] ^ t[6][(lo >> 8) & 0xFFu] ^ t[5][(lo >> 16) & 0xFFu] ^ t[4][lo >> 24] ^
        t[3][hi & 0xFFu] ^ t[2][(hi >> 8) & 0xFFu] ^ t[1][(hi >> 16) & 0xFFu] ^ t[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n > 0) {
    c = (c >> 8) ^ t[0][(c ^ *p) & 0xFFu];
    ++p;
    --n;
  }
  return c;
}

bool clmul_available() {
  static const bool available = detect_clmul();
  return available;
}

uint32_t update_clmul(uint32_t state, const unsigned char* p, size_t n) {
#ifdef ZR_CRC32_CLMUL
  if (n >= kClmulMinBytes) {
    const size_t folded = n & ~size_t{15};
    state = fold_clmul(state, p, folded);
    p += folded;
    n -= folded;
  }
#endif
  return update_table(state, p, n);
}

}  // namespace crc32_detail

void Crc32::update(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() >= kClmulMinBytes && crc32_detail::clmul_available()) {
    state_ = crc32_detail::update_clmul(state_, p, bytes.size());
  } else {
    state_ = crc32_detail::update_table(state_, p, bytes.size());
  }
}

uint32_t crc32(std::string_view bytes) {
  Crc32 c;
  c.update(bytes);
  return c.finish();
}

}  // namespace zr
