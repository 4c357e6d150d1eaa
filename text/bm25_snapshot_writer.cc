// Bm25SnapshotWriter: sequential, checked writing of a text index file.
#include "text/bm25_snapshot_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "util/file_util.h"
#include "text/bm25_block_codec.h"
#include "text/bm25_disk_format.h"
#include "text/bm25_scoring.h"
#include "util/crc32.h"

namespace zr {
namespace {

using namespace bm25_format;

// Cap on the write buffer. append flushes before the buffer would grow past it, and sends any
// single write of at least this size straight to the file. create reserves it up front so the
// buffer never reallocates.
constexpr size_t kWriteBuffer = 8 * 1024 * 1024;

// A document key is written as 16 bytes: trace_id first, then span_id.
void put_key(std::string& out, const SpanKey& k) {
  put_u64(out, k.trace_id);
  put_u64(out, k.span_id);
}

}  // namespace

std::string Bm25SnapshotWriter::temp_path_for(const std::string& path) { return with_extension(path, "tmp"); }

Result<std::unique_ptr<Bm25SnapshotWriter>> Bm25SnapshotWriter::create(const std::string& path, FileSystem& fs) {
  std::unique_ptr<Bm25SnapshotWriter> w(new Bm25SnapshotWriter());
  const std::string dir = parent_dir(path);
  // parent_dir gives "." or "/" for a bare name or a file at the root, and there is nothing to
  // create for those.
  if (dir != "." && dir != "/") RETURN_IF_ERROR(fs.create_dirs(dir));
  // Derived data: a part whose rename a crash undid is rebuilt.
  ASSIGN_OR_RETURN(AtomicFileWriter out, AtomicFileWriter::create(fs, path, temp_path_for(path), DirSync::kNo));
  w->out_.emplace(std::move(out));
  w->buf_.reserve(kWriteBuffer);
  return w;
}

// Writes at file_offset_, so buffered bytes land where position() said they would. An empty buffer
// is a no-op.
Status Bm25SnapshotWriter::flush() {
  if (buf_.empty()) return Status::ok();
  RETURN_IF_ERROR(out_->write_at(buf_, file_offset_));
  file_offset_ += buf_.size();
  buf_.clear();
  return Status::ok();
}

Status Bm25SnapshotWriter::append(std::string_view bytes) {
  // Flushing first keeps the file order. With 5 MiB buffered and 4 MiB arriving, the 5 MiB are
  // written and the 4 MiB are buffered. With 9 MiB arriving, the buffer is flushed and the 9 MiB
  // are written directly.
  if (buf_.size() + bytes.size() > kWriteBuffer) RETURN_IF_ERROR(flush());
  if (bytes.size() >= kWriteBuffer) {
    RETURN_IF_ERROR(out_->write_at(bytes, file_offset_));
    file_offset_ += bytes.size();
    return Status::ok();
  }
  buf_.append(bytes);
  return Status::ok();
}

Status Bm25SnapshotWriter::begin(uint64_t total_tokens, const std::vector<DocLen>& docs,
                                 const std::vector<EventId>& event_ids) {
  // Postings name documents by 32-bit ordinals.
  if (docs.size() > uint64_t{UINT32_MAX} + 1) return Status::error("BM25 documents are too many for one file");
  docs_ = &docs;
  total_tokens_ = total_tokens;
  event_count_ = event_ids.size();
  // Zero bytes reserve the header's place at offset 0. finish overwrites them once every offset
  // and checksum is known.
  RETURN_IF_ERROR(append(std::string(kHeaderSize, '\0')));
  std::string rec;
  Crc32 docs_crc, events_crc;
  for (size_t i = 0; i < docs.size(); ++i) {
    // Every document needs a nonzero length, and keys must strictly ascend, so a duplicate key
    // fails here.
    if (docs[i].len == 0 || (i > 0 && !(docs[i - 1].key < docs[i].key))) {
      return Status::error("BM25 documents are not strictly sorted");
    }
    rec.clear();
    put_key(rec, docs[i].key);
    put_u32(rec, docs[i].len);
    docs_crc.update(rec);
    RETURN_IF_ERROR(append(rec));
  }
  docs_crc_ = docs_crc.finish();
  // position() includes unflushed bytes, so this is the logical file offset even before any flush.
  events_offset_ = position();
  for (size_t i = 0; i < event_ids.size(); ++i) {
    if (i > 0 && event_ids[i - 1] >= event_ids[i]) {
      return Status::error("BM25 event ids are not strictly sorted");
    }
    rec.clear();
    put_u64(rec, event_ids[i]);
    events_crc.update(rec);
    RETURN_IF_ERROR(append(rec));
  }
  events_crc_ = events_crc.finish();
  postings_offset_ = position();
  // Example: 1000 tokens over 400 documents gives an avgdl of 2.5, used by every block's max
  // factor.
  avgdl_ = static_cast<float>(total_tokens) / static_cast<float>(docs.size());
  doc_slots_.clear();
  // The probe table is built only below UINT32_MAX / 4 documents. Otherwise doc_slots_ stays empty
  // and add_term never takes the sparse path. Slots are a power of two, at least 16 and at least
  // twice the document count: 100 documents give 256. The table is therefore at most half full,
  // and every probe run ends at an empty slot.
  if (docs.size() < UINT32_MAX / 4) {
    size_t slots = 16;
    while (slots < docs.size() * 2) slots *= 2;
    doc_slots_.assign(slots, 0);
    for (size_t i = 0; i < docs.size(); ++i) {
      size_t at = doc_slot_of(docs[i].key);
      while (doc_slots_[at] != 0) at = (at + 1) & (slots - 1);
      doc_slots_[at] = static_cast<uint32_t>(i + 1);
    }
  }
  return Status::ok();
}

size_t Bm25SnapshotWriter::doc_slot_of(const SpanKey& key) const {
  // Both key halves are multiplied by odd constants and XORed. The high bits are then folded down,
  // and the result is masked to the power-of-two table size.
  const uint64_t h = (key.trace_id * 0x9E3779B97F4A7C15ull) ^ (key.span_id * 0xC2B2AE3D27D4EB4Full);
  return static_cast<size_t>((h ^ (h >> 29)) & (doc_slots_.size() - 1));
}

// Linear probing from the key's home slot ends at an empty slot (a miss) or at the matching
// document.
const DocLen* Bm25SnapshotWriter::find_doc(const SpanKey& key) const {
  const std::vector<DocLen>& docs = *docs_;
  for (size_t at = doc_slot_of(key);; at = (at + 1) & (doc_slots_.size() - 1)) {
    const uint32_t slot = doc_slots_[at];
    if (slot == 0) return nullptr;
    if (docs[slot - 1].key == key) return &docs[slot - 1];
  }
}

Status Bm25SnapshotWriter::begin_term(std::string_view term, size_t df) {
  // df is written into the entry. A term with no postings is rejected.
  if (df == 0) return Status::error("BM25 token has no postings");
  if (term.size() > UINT32_MAX) return Status::error("BM25 token is too long");
  entry_.clear();
  put_varint(entry_, term.size());
  entry_.append(term);
  put_varint(entry_, df);
  // The block count is df divided by the block size, rounded up: 300 postings in blocks of 128
  // give 3.
  put_varint(entry_, (df + kMaxBlockPostings - 1) / kMaxBlockPostings);
  // Reset for each term, so the first block's start ordinal is stored absolute.
  prev_last_ = 0;
  return Status::ok();
}

Status Bm25SnapshotWriter::put_block(const uint32_t* ords, const uint32_t* tfs, size_t n, bool first) {
  const std::vector<DocLen>& docs = *docs_;
  float max_factor = 0.0f;
  // The block's highest bm25_factor is kept in the dictionary as the block's upper bound for
  // pruning.
  for (size_t i = 0; i < n; ++i) max_factor = std::max(max_factor, bm25_factor(tfs[i], docs[ords[i]].len, avgdl_));
  block_.clear();
  encode_posting_block(ords, tfs, n, block_);
  RETURN_IF_ERROR(append(block_));
  // A later block stores its first ordinal as a delta from the previous block's last one. If the
  // previous block ended at 500 and this one starts at 530, 30 is stored. The record then holds
  // the block's ordinal span, its count, its byte size, its max factor and the CRC of its bytes.
  put_varint(entry_, first ? ords[0] : ords[0] - prev_last_);
  put_varint(entry_, ords[n - 1] - ords[0]);
  put_varint(entry_, n);
  put_varint(entry_, block_.size());
  put_f32(entry_, max_factor);
  put_u32(entry_, crc32(block_));
  prev_last_ = ords[n - 1];
  return Status::ok();
}

// The entry joins dict_ only after all of the term's blocks were written, so a term that failed
// midway adds nothing to the dictionary.
void Bm25SnapshotWriter::end_term() {
  dict_.append(entry_);
  ++term_count_;
}

Status Bm25SnapshotWriter::add_term(std::string_view term, const PostingList& postings) {
  RETURN_IF_ERROR(begin_term(term, postings.size()));
  const std::vector<DocLen>& docs = *docs_;
  uint32_t ords[kMaxBlockPostings];
  uint32_t tfs[kMaxBlockPostings];
  // Postings and documents ascend alike: each posting's document is found by
  // galloping forward from the previous one, not by a search of every doc.
  auto next_doc = docs.begin();
  // Dense postings walk the documents nearly in step; sparse ones jump, and
  // are looked up by key with the probes of later postings prefetched.
  constexpr size_t kAhead = 8;
  // The sparse path applies when the table exists and the postings are fewer than 1/16 of the
  // documents. For example, 500 postings over 10,000 documents are sparse, since 8000 < 10000.
  const bool sparse = !doc_slots_.empty() && postings.size() * 16 < docs.size();
  auto prefetch = [&](size_t i) {
    if (sparse && i < postings.size()) __builtin_prefetch(&doc_slots_[doc_slot_of(postings[i].key)]);
  };
  // Primes the first kAhead probes. The loop then prefetches the probe for posting i + kAhead as
  // it handles posting i.
  for (size_t i = 0; i < kAhead; ++i) prefetch(i);
  for (size_t begin = 0; begin < postings.size(); begin += kMaxBlockPostings) {
    const size_t end = std::min(postings.size(), begin + kMaxBlockPostings);
    for (size_t i = begin; i < end; ++i) {
      const Posting& p = postings[i];
      const DocLen* doc = nullptr;
      if (sparse) {
        prefetch(i + kAhead);
        doc = find_doc(p.key);
      } else {
        next_doc = doc_at_or_after(next_doc, docs.end(), p.key);
        if (next_doc != docs.end() && next_doc->key == p.key) doc = &*next_doc;
      }
      // The one message covers three failures: a zero tf, keys out of order, and a posting whose
      // key is not among the documents.
      if (p.tf == 0 || (i > 0 && !(postings[i - 1].key < p.key)) || doc == nullptr) {
        return Status::error("BM25 postings are not strictly sorted");
      }
      // The ordinal is the document's index in docs, and begin's size check makes it fit in 32
      // bits.
      ords[i - begin] = static_cast<uint32_t>(doc - docs.data());
      tfs[i - begin] = p.tf;
    }
    RETURN_IF_ERROR(put_block(ords, tfs, end - begin, begin == 0));
  }
  end_term();
  return Status::ok();
}

Status Bm25SnapshotWriter::add_term_ords(std::string_view term, const OrdPosting* postings, size_t n) {
  RETURN_IF_ERROR(begin_term(term, n));
  uint32_t ords[kMaxBlockPostings];
  uint32_t tfs[kMaxBlockPostings];
  // Ordinals must name a document passed to begin, so each must be below this count.
  const size_t docs = docs_->size();
  for (size_t begin = 0; begin < n; begin += kMaxBlockPostings) {
    const size_t end = std::min(n, begin + kMaxBlockPostings);
    for (size_t i = begin; i < end; ++i) {
      const OrdPosting& p = postings[i];
      if (p.tf == 0 || (i > 0 && postings[i - 1].ord >= p.ord) || p.ord >= docs) {
        return Status::error("BM25 postings are not strictly sorted");
      }
      ords[i - begin] = p.ord;
      tfs[i - begin] = p.tf;
    }
    RETURN_IF_ERROR(put_block(ords, tfs, end - begin, begin == 0));
  }
  end_term();
  return Status::ok();
}

Status Bm25SnapshotWriter::finish(uint64_t ident_a, uint64_t ident_b) {
  // The dictionary follows the last posting block. Its offset is taken before it is appended.
  const uint64_t dict_offset = position();
  RETURN_IF_ERROR(append(dict_));
  // The whole body reaches the file before the header overwrites the placeholder at offset 0.
  RETURN_IF_ERROR(flush());
  std::string h;
  h.reserve(kHeaderSize);
  put_u32(h, kMagic);
  put_u32(h, kVersion);
  put_u64(h, ident_a);
  put_u64(h, ident_b);
  put_u64(h, total_tokens_);
  put_u64(h, docs_->size());
  put_u64(h, event_count_);
  put_u64(h, term_count_);
  put_u64(h, kHeaderSize);
  put_u64(h, events_offset_);
  put_u64(h, postings_offset_);
  put_u64(h, dict_offset);
  put_u64(h, dict_.size());
  put_u32(h, docs_crc_);
  put_u32(h, events_crc_);
  put_u32(h, crc32(dict_));
  // The header's own CRC covers every header field before it and is appended last.
  put_u32(h, crc32(h));
  RETURN_IF_ERROR(out_->write_at(h, 0));
  // Per the header's contract, commit syncs the file and renames it over the target.
  return out_->commit();
}

}  // namespace zr
