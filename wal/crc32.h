// CRC-32 (reflected, polynomial 0xEDB88320, the IEEE 802.3 checksum) used by
// every checksummed file: slicing-by-8 over tables built once on first use.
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

}  // namespace zr
