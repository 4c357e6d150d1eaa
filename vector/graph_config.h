// Parameters of a disk graph index, fixed when it is opened; the engine
// always uses the defaults.
#pragma once

#include <cstdint>

namespace zr {

class FileSystem;

enum class Metric : uint8_t { kL2 = 0, kCosine = 1, kDot = 2 };

struct GraphIndexConfig {
  uint32_t m = 16;                         // upper-layer neighbours; a new node's list size
  uint64_t vec_cache_bytes = 268435456;    // vector cache budget
  uint32_t ef_construction = 64;           // insert beam (effective: max(m, this))
  uint32_t ef_search = 100;                // layer-0 search beam (effective: max(1, this), at least k)
  Metric metric = Metric::kL2;
  FileSystem* fs = nullptr;  // carries every file of the index directory (not owned); null: POSIX
};

// The file system of `config` (POSIX when it names none).
FileSystem& graph_file_system(const GraphIndexConfig& config);

}  // namespace zr
