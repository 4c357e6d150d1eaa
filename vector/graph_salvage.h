// Rebuilding a damaged vector index directory from what survives. The files
// it cannot trust are moved aside (kept as "{name}.damaged" for inspection,
// never overwritten), and a fresh index is built from every span's newest
// (key, vector) pair that is still whole: keys come from the node records,
// vectors from the vectors file. Runs only where no other process writes the
// directory (the caller holds the "write" process lock).
#pragma once

#include <cstdint>
#include <string>

#include "vector/graph_config.h"

namespace zr {

// Why the directory needs a rebuild before it can be opened, from its
// names and sizes alone, or empty: a rebuild was cut short (its marker file
// is there), or "meta" is missing or unreadable while nodes or vectors hold
// data (a fresh "meta" would make the next embedding overwrite them).
std::string graph_dir_damage(const std::string& dir, FileSystem& fs);

struct SalvageReport {
  uint64_t records = 0;          // node records found
  uint64_t vectors = 0;          // whole vectors found
  uint64_t salvaged = 0;         // spans re-inserted
  uint64_t lost = 0;             // spans whose newest vector was missing or damaged
  uint64_t unkeyed_vectors = 0;  // vectors past the last record (no key: cannot be re-inserted)
  uint32_t dim = 0;              // 0: the dimension could not be told, nothing was re-inserted
};

// Moves the index files aside and rebuilds the index from them, logging the
// outcome at ERROR with `reason`. Safe to run again after a crash part-way:
// a marker file names the dimension until the rebuild is complete.
SalvageReport salvage_graph_dir(const std::string& dir, const GraphIndexConfig& config, const std::string& reason);

}  // namespace zr
