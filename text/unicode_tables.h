// Unicode property tables used by the tokenizer: sorted, non-overlapping code
// point ranges for the alphanumeric, Cased and Case_Ignorable properties, and
// the full lowercase mapping. The data lives in the generated
// unicode_tables.cc (tools/gen_unicode_tables.py rebuilds it from the UCD).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zr::unicode {

struct CodeRange {
  uint32_t lo;
  uint32_t hi;  // inclusive
};

// A code point whose lowercase form is a single, different code point.
struct LowerPair {
  uint32_t cp;
  uint32_t lower;
};

// A code point whose lowercase form has several code points (0-padded).
struct LowerMulti {
  uint32_t cp;
  uint32_t lower[3];
};

extern const CodeRange kAlphanumeric[];
extern const size_t kAlphanumericCount;
extern const CodeRange kCased[];
extern const size_t kCasedCount;
extern const CodeRange kCaseIgnorable[];
extern const size_t kCaseIgnorableCount;
extern const LowerPair kLowerSimple[];
extern const size_t kLowerSimpleCount;
extern const LowerMulti kLowerMulti[];
extern const size_t kLowerMultiCount;

}  // namespace zr::unicode
