// CRC-32 (reflected, polynomial 0xEDB88320, the IEEE 802.3 checksum) used by
// every checksummed file. Long inputs are folded with carry-less multiplies
// (PCLMULQDQ) when the processor has them; everything else, and every
// processor without them, goes through the slicing-by-8 tables. Both paths
// give identical results.
#pragma once

#include <cstdint>
#include <string_view>

namespace zr {

class Crc32 {
 public:
  void update(std::string_view bytes);
  uint32_t finish() const { return ~state_; }

 private:
  uint32_t state_ = 0xFFFFFFFFu;
};

uint32_t crc32(std::string_view bytes);

// The two kernels behind Crc32, exposed so tests can hold them against each
// other. Both take and return the running (pre-inversion) register.
namespace crc32_detail {
uint32_t update_table(uint32_t state, const unsigned char* p, size_t n);
// True when this processor can run update_clmul.
bool clmul_available();
// Only valid when clmul_available(); any length.
uint32_t update_clmul(uint32_t state, const unsigned char* p, size_t n);
}  // namespace crc32_detail

}  // namespace zr
