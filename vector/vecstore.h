// "vectors.dat": stored embeddings back to back, each (trace id u64, span id
// u64, length u32, the f32 values, CRC-32 of the record's bytes before it),
// read only. An engine opened with its own vector index replays it.
#pragma once

#include <string>
#include <vector>

#include "core/ids.h"

namespace zr::vecstore {

struct StoredEmbedding {
  SpanKey key;
  std::vector<float> vector;
};

// The valid prefix of the file: reading stops at the first record that does
// not fit or fails its CRC. A missing or unreadable file gives nothing.
std::vector<StoredEmbedding> load(const std::string& path);

}  // namespace zr::vecstore
