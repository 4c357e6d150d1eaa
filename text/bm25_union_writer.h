// Bm25UnionWriter: writes the union of text index parts (and perhaps the
// in-memory part) as one part file, a bounded amount of work per step, so
// that a merge of large parts can be spread over many write calls instead of
// stalling one. The documents and event ids of every input are written
// first, then the terms in byte order, each term's postings merged across
// the inputs. A term the in-memory part does not hold is merged by document
// ordinal: each part's ordinals map to the written file's through a table
// made once, so its postings are never looked up by key. Part files never
// change while they are open, so the writer
// reads them without any lock, between steps as within one. The file
// appears under its final name only once complete (Bm25SnapshotWriter); a
// writer dropped unfinished removes its temporary file, and a temporary file
// left by a killed process is never named by a catalog.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"
#include "text/bm25_disk_cache.h"
#include "text/bm25_snapshot_writer.h"
#include "text/postings.h"

namespace zr {

// The in-memory part, sorted, for writing; taken under the index's state
// lock and read without it.
struct Bm25MemorySnapshot {
  std::vector<DocLen> docs;      // by span key
  std::vector<EventId> events;   // ascending
  std::vector<std::pair<std::string, SharedPostings>> terms;  // by term bytes
  uint64_t tokens = 0;
  uint64_t changes = 0;  // memory_changes when taken
};

// Two document lists merged by span key; a span on both sides gets the sum
// of its lengths (and is counted in `*both`).
std::vector<DocLen> merge_doc_lens(const std::vector<DocLen>& a, const std::vector<DocLen>& b,
                                   uint64_t* both = nullptr);

class Bm25UnionWriter {
 public:
  // Called with the input and the message when an input fails a checksum.
  using DamageFn = std::function<void(DiskBm25Cache&, const std::string&)>;

  // `memory` (may be null) and `fs` (the file is written through it) must
  // outlive the writer.
  Bm25UnionWriter(std::vector<std::shared_ptr<DiskBm25Cache>> parts, const Bm25MemorySnapshot* memory,
                  std::string path, uint64_t ident_a, uint64_t ident_b, FileSystem& fs = *FileSystem::posix());
  Bm25UnionWriter(const Bm25UnionWriter&) = delete;
  Bm25UnionWriter& operator=(const Bm25UnionWriter&) = delete;

  // Does about `budget` units of work (a document, an event id or a
  // posting each; a term is never split). True once the file is complete
  // and renamed into place. An error leaves the writer unusable.
  Result<bool> step(uint64_t budget, const DamageFn& on_damage);

  const std::vector<std::shared_ptr<DiskBm25Cache>>& inputs() const { return parts_; }
  const std::string& path() const { return path_; }
  uint64_t steps() const { return steps_; }
  uint64_t work_done() const { return work_; }

 private:
  // Merges the document lists and event ids and writes them.
  Status begin(uint64_t& work);
  // Merges and writes the postings of the next term.
  Status write_next_term(uint64_t& work, const DamageFn& on_damage);

  // Each part's terms in ascending order: the union walks every part
  // forward once, and reads its postings through one forward window.
  struct PartWalk {
    DiskBm25Cache* cache = nullptr;
    std::vector<std::pair<std::string_view, const PostingRef*>> terms;
    size_t at = 0;
    DiskBm25Cache::Window window;
    PostingList list;
    OrdPostingList ords;
    std::vector<uint32_t> remap;  // the part's ordinal -> the written file's
  };
  // The current term from the parts alone, merged by ordinal.
  Status write_term_by_ordinal(std::string_view term, uint64_t& work, const DamageFn& on_damage);

  std::vector<std::shared_ptr<DiskBm25Cache>> parts_;
  const Bm25MemorySnapshot* memory_;
  FileSystem* fs_;
  std::string path_;
  uint64_t ident_a_;
  uint64_t ident_b_;
  std::unique_ptr<Bm25SnapshotWriter> writer_;
  std::vector<DocLen> docs_;  // the writer checks postings against these
  std::vector<std::string_view> names_;
  std::vector<PartWalk> walks_;
  size_t next_name_ = 0;
  size_t mem_at_ = 0;
  std::vector<const PostingList*> lists_;  // the current term's inputs
  PostingList merged_;
  OrdPostingList merged_ords_;
  OrdPostingList scratch_ords_;
  bool begun_ = false;
  bool done_ = false;
  bool failed_ = false;
  uint64_t steps_ = 0;
  uint64_t work_ = 0;
};

}  // namespace zr
