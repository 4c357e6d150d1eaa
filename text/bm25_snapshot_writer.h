// Bm25SnapshotWriter: writes a text index file (a part, or the whole snapshot
// "bm25.dat"; layout in bm25_disk_format.h) section by section through
// an 8 MiB buffer into a temporary file next to the target, checks what the
// format requires as it goes, and renames the file over the target only when
// everything was written and synced. An unfinished writer removes its
// temporary file, so the previous snapshot stays in place.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "util/file_system.h"
#include "text/bm25_disk_cache.h"
#include "text/postings.h"

namespace zr {

class Bm25SnapshotWriter {
 public:
  // Creates the parent directory if needed and the temporary file (the
  // target's extension replaced by "tmp"), through `fs` (not owned). A
  // writer dropped before finish() removes its temporary file.
  static Result<std::unique_ptr<Bm25SnapshotWriter>> create(const std::string& path,
                                                            FileSystem& fs = *FileSystem::posix());
  Bm25SnapshotWriter(const Bm25SnapshotWriter&) = delete;
  Bm25SnapshotWriter& operator=(const Bm25SnapshotWriter&) = delete;

  // Writes the header placeholder, the documents and the event ids. `docs`
  // must stay alive until finish(): postings are checked against it.
  Status begin(uint64_t total_tokens, const std::vector<DocLen>& docs,
               const std::vector<EventId>& event_ids);
  // Writes one term's postings as blocks of 128, each posting naming its
  // document by ordinal; terms must come in ascending byte order.
  Status add_term(std::string_view term, const PostingList& postings);
  // The same for postings that already name documents by their ordinal in
  // `docs` (strictly increasing).
  Status add_term_ords(std::string_view term, const OrdPosting* postings, size_t n);
  // Writes the dictionary and the header, syncs and renames over the target.
  Status finish(uint64_t ident_a, uint64_t ident_b);

  static std::string temp_path_for(const std::string& path);

 private:
  Bm25SnapshotWriter() = default;
  Status append(std::string_view bytes);
  // A term's dictionary entry: its head, one record per block written (the
  // postings of the block checked by the caller), then the entry appended.
  Status begin_term(std::string_view term, size_t df);
  Status put_block(const uint32_t* ords, const uint32_t* tfs, size_t n, bool first);
  void end_term();
  Status flush();
  uint64_t position() const { return file_offset_ + buf_.size(); }

  std::optional<AtomicFileWriter> out_;
  std::string buf_;
  uint64_t file_offset_ = 0;  // bytes already handed to the file

  // The document of a key through doc_slots_; null when there is none.
  const DocLen* find_doc(const SpanKey& key) const;
  size_t doc_slot_of(const SpanKey& key) const;

  const std::vector<DocLen>* docs_ = nullptr;
  // Open addressing over docs_ (1 + index, 0 for empty): a term whose
  // postings are sparse among the documents finds each length with one
  // probe, prefetched ahead, instead of a search through the document list.
  std::vector<uint32_t> doc_slots_;
  uint64_t total_tokens_ = 0;
  uint32_t docs_crc_ = 0;
  uint32_t events_crc_ = 0;
  uint64_t event_count_ = 0;
  uint64_t term_count_ = 0;
  uint64_t events_offset_ = 0;
  uint64_t postings_offset_ = 0;
  float avgdl_ = 0.0f;
  std::string dict_;
  std::string entry_;  // the current term's dictionary entry
  std::string block_;  // the current block's bytes
  uint32_t prev_last_ = 0;  // last ordinal of the term's previous block
  std::string last_term_;
};

}  // namespace zr
