// The part files of a read model that follows the segments: a directory
// (filter/ or rollup/ in the data directory) of immutable parts, each one a
// file in the model's own snapshot format plus a small key file, and a
// catalog naming the live parts in age order with the WAL range each covers.
//
//   catalog.dat   magic "ZRPC", version 1, next part number u64, covered LSN
//                 u64 (every record at or below it is in a part, none above),
//                 segment signature u64 (of the segments the parts cover),
//                 part count u64, then per part: number u64, first LSN u64,
//                 last LSN u64, rows u64; last the CRC-32 of all bytes before
//   part-N.keys   magic "ZRPK", version 1, key count u64, shadow count u64,
//                 the part's span keys ascending (16 bytes each), the shadow
//                 keys ascending (keys whose rows replace a copy held by an
//                 older part), and the CRC-32 of all bytes before
//   part-N.dat    the model's snapshot file, identity (N, last LSN)
//
// Every file is written whole (temporary file, sync, rename) before the
// catalog that names it, so a catalog only ever names complete parts.
//
// Loaders say why a file was rejected: a file that does not match its
// checksum is StatusCode::kDataLoss, a missing file kNotFound, anything else
// (unreadable, not this format, inconsistent) kInternal. Every file goes
// through the FileSystem the caller passes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "util/file_system.h"
#include "core/ids.h"
#include "util/result.h"

namespace zr {

struct ModelPartInfo {
  uint64_t number = 0;
  uint64_t first_lsn = 0;
  uint64_t last_lsn = 0;
  uint64_t rows = 0;
  bool operator==(const ModelPartInfo&) const = default;
};

struct ModelPartCatalog {
  uint64_t next_number = 1;
  uint64_t covered_lsn = 0;
  uint64_t segment_signature = 0;
  std::vector<ModelPartInfo> parts;  // oldest first
  bool operator==(const ModelPartCatalog&) const = default;
};

// A merge that completed: the numbers of the parts it replaced (oldest
// first) and the part it wrote.
struct ModelPartMerged {
  std::vector<uint64_t> inputs;
  ModelPartInfo merged;
};

struct ModelPartKeys {
  std::vector<SpanKey> keys;     // ascending
  std::vector<SpanKey> shadows;  // ascending, a subset of keys
};

namespace model_parts {

std::string catalog_path(const std::string& dir);
std::string part_path(const std::string& dir, uint64_t number);
std::string keys_path(const std::string& dir, uint64_t number);

std::string encode_catalog(const ModelPartCatalog& c);
// The catalog, or why the bytes are not exactly one.
Result<ModelPartCatalog> decode_catalog(std::string_view bytes);
// The catalog of `dir`, or why there is none to use.
Result<ModelPartCatalog> load_catalog(FileSystem& fs, const std::string& dir);
Status save_catalog(FileSystem& fs, const std::string& dir, const ModelPartCatalog& c);

Status save_keys(FileSystem& fs, const std::string& dir, uint64_t number, const ModelPartKeys& keys);
// The key file of part `number`, or why it cannot be used.
Result<ModelPartKeys> load_keys(FileSystem& fs, const std::string& dir, uint64_t number);

// The catalog `c` with the consecutive parts `inputs` (numbers, oldest
// first) replaced by their merge `merged`; nothing when `c` does not list
// them so.
std::optional<ModelPartCatalog> with_merged(const ModelPartCatalog& c, const std::vector<uint64_t>& inputs,
                                            const ModelPartInfo& merged);

// Where the consecutive parts numbered `run` (oldest first) stand in
// `parts` (anything with a `number`), or nothing when they are not there so.
template <typename Parts>
std::optional<size_t> find_part_run(const Parts& parts, const std::vector<uint64_t>& run) {
  for (size_t first = 0; !run.empty() && first + run.size() <= parts.size(); ++first) {
    if (parts[first].number != run.front()) continue;
    for (size_t i = 1; i < run.size(); ++i) {
      if (parts[first + i].number != run[i]) return std::nullopt;
    }
    return first;
  }
  return std::nullopt;
}

// Removes the part files of `dir` that `keep` does not name (parts dropped
// by a merge or a full rewrite, or left by a killed save), except those of
// part `merging` (not 0), which a merge in progress is writing. Failures are
// ignored: a stray part is never read, since only the catalog names parts.
void remove_unlisted(FileSystem& fs, const std::string& dir, const ModelPartCatalog& keep, uint64_t merging = 0);

}  // namespace model_parts
}  // namespace zr
