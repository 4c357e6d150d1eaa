// Bm25PartStore: the text index's part files in the directory "bm25" of the
// data directory, and their catalog "bm25/parts".
//
// A part file has the layout of a whole snapshot (bm25_disk_format.h) and
// indexes the records of a range of the WAL. The catalog lists the live parts
// oldest first, the manifest identity (version, watermark) it was written
// for, and the live segments whose records the parts hold; it is replaced by
// a temporary file, sync and rename, and names only complete, synced files.
// Every memtable flush writes the in-memory part as a new part, so a save
// costs what is new; consecutive parts of similar size are merged, so that
// their number stays near the logarithm of the data. A merge is started by a
// save and then advanced a bounded amount of work per write call
// (advance_merge), never in one stretch: searches use its inputs until the
// merged part is complete and put in their place, and the next catalog
// names it. One merge runs at a time; when it ends, the next group due is
// started. A merge cut short (a crash, a close) leaves a temporary file that
// no catalog names, removed with the other unnamed files at the next save.
//
// At open, the parts cover the catalog's segments; segments written after
// it (recorded origin above its watermark) are indexed again, nothing else.
// Not thread-safe: the engine calls it under its write lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/file_system.h"
#include "util/result.h"
#include "text/bm25_text_index.h"

namespace zr {

struct Bm25CatalogPart {
  uint64_t number = 0;
  uint64_t ident_a = 0;
  uint64_t ident_b = 0;
  uint64_t first_lsn = 0;
  uint64_t last_lsn = 0;
};

struct Bm25Catalog {
  uint64_t version = 0;    // manifest identity the catalog was written for
  uint64_t watermark = 0;  // its memtable watermark: the parts hold LSNs 1..watermark
  uint64_t next_number = 1;
  std::vector<uint64_t> segments;  // live segments whose records the parts hold
  std::vector<Bm25CatalogPart> parts;  // oldest first
};

std::string encode_bm25_catalog(const Bm25Catalog& catalog);
// The catalog, or why the bytes are not a whole one: StatusCode::kDataLoss
// when they fail their checksum, kInternal otherwise.
Result<Bm25Catalog> decode_bm25_catalog(std::string_view bytes);

// A live segment as the catalog check sees it.
struct Bm25SegmentRange {
  uint64_t id = 0;
  bool has_origin = false;
  uint64_t first_lsn = 0;
  uint64_t last_lsn = 0;
};

class Bm25PartStore {
 public:
  // `data_dir` holds "bm25/" and perhaps an older whole snapshot at
  // `legacy_path` ("bm25.dat"). The catalog and the directory go through
  // `fs` (not owned; null: POSIX).
  Bm25PartStore(std::string data_dir, std::string legacy_path, FileSystem* fs = nullptr);

  struct Loaded {
    bool loaded = false;
    bool legacy = false;  // a whole snapshot was adopted as the first part
    size_t parts = 0;
    std::vector<uint64_t> uncovered;  // live segments to index again, ascending
    std::string damage;               // why a file failed its checksum
  };
  // Loads the parts into `index` if the catalog (or a whole snapshot of
  // exactly this manifest) lines up with the live segments.
  Loaded load(Bm25TextIndex& index, uint64_t version, uint64_t watermark,
              const std::vector<Bm25SegmentRange>& segments);

  // Writes the in-memory part (if not empty) as a new part covering the
  // records after the last catalog's watermark up to `watermark`, merges at
  // most one group of parts, and writes the catalog for this manifest.
  // `segments` are the live segment ids; the index must hold all of them.
  Status persist(Bm25TextIndex& index, uint64_t version, uint64_t watermark, const std::vector<uint64_t>& segments);

  // Writes the in-memory part as a new part without a catalog (a rebuild
  // bounding its memory); the next persist names it.
  Status write_part(Bm25TextIndex& index, uint64_t last_lsn);

  // The index was emptied: what the last catalog said no longer describes it.
  void forget() {
    covered_ = 0;
    written_for_.reset();
    merge_.reset();
  }

  // Does a step of the merge in progress, if any: at least `budget`
  // postings of work, and more when `new_events` (the events indexed since
  // the last step) ask for it, so that a merge keeps pace with the ingest
  // that fills new parts (kMergePace). When it completes, the merged part
  // replaces its inputs in `index` and the next merge due is started; true
  // then (and when it failed).
  bool advance_merge(Bm25TextIndex& index, uint64_t budget, uint64_t new_events = 0);
  bool merging() const { return merge_ != nullptr; }

  // Whether a persist for this manifest would write nothing.
  bool current_for(const Bm25TextIndex& index, uint64_t version, uint64_t watermark) const;

  std::string dir() const { return dir_; }
  std::string part_path(uint64_t number) const;
  std::string catalog_path() const;

 private:
  Status write_catalog(const Bm25TextIndex& index, uint64_t version, uint64_t watermark,
                       const std::vector<uint64_t>& segments);
  // Starts a merge of the newest run of kMergeFactor parts of one size
  // tier, if there is one and no merge is in progress.
  void maybe_start_merge(Bm25TextIndex& index);
  // Removes files in the directory that the catalog does not name.
  void remove_unnamed(const Bm25Catalog& catalog);
  uint64_t take_number();

  std::string data_dir_;
  std::string dir_;
  FileSystem* fs_;
  std::string legacy_path_;
  uint64_t next_number_ = 1;
  uint64_t covered_ = 0;  // the parts hold the records up to this LSN
  std::optional<std::pair<uint64_t, uint64_t>> written_for_;  // catalog identity

  struct Merge {
    std::unique_ptr<Bm25UnionWriter> writer;
    Bm25PartInfo info;
    std::string inputs;  // part numbers, for the log
    std::chrono::steady_clock::time_point started;
    // The work of the whole merge (documents, event ids and, from above,
    // postings: the inputs' tokens) and the events of its inputs.
    uint64_t work = 0;
    uint64_t input_events = 0;
  };
  std::unique_ptr<Merge> merge_;  // the merge in progress
};

}  // namespace zr
