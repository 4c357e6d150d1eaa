// Reader of "vectors.dat".
#include "vector/vecstore.h"

#include <cstring>

#include "util/file_util.h"
#include "util/bytes.h"
#include "util/crc32.h"

namespace zr::vecstore {

std::vector<StoredEmbedding> load(const std::string& path) {
  std::vector<StoredEmbedding> out;
  auto bytes = read_file(path);
  if (!bytes.is_ok()) return out;
  std::string_view b(*bytes);
  size_t pos = 0;
  // Twenty bytes hold the two key halves and the u32 length. A shorter tail is a torn record and
  // is dropped.
  while (b.size() - pos >= 20) {
    uint64_t d = load_u32(b.data() + pos + 16);
    // Held in 64 bits so 20+4*d cannot wrap. For example, d=384 gives a body of 1556 bytes plus a
    // 4-byte CRC, so the record takes 1560 bytes.
    uint64_t body = 20 + 4 * d;
    if (b.size() - pos < body + 4) break;
    // The CRC covers the key, the length and the values. On a mismatch, later offsets cannot be
    // trusted, so reading stops.
    if (crc32(b.substr(pos, body)) != load_u32(b.data() + pos + body)) break;
    StoredEmbedding e;
    e.key = SpanKey{load_u64(b.data() + pos), load_u64(b.data() + pos + 8)};
    e.vector.resize(d);
    if (d > 0) std::memcpy(e.vector.data(), b.data() + pos + 20, 4 * d);
    out.push_back(std::move(e));
    pos += body + 4;
  }
  return out;
}

}  // namespace zr::vecstore
