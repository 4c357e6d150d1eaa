// DiskBm25Cache: strict validation of a text index file on open, lazy
// posting reads checked block by block against their checksums, and the clock
// cache of loaded postings. A file that does not check out is simply not
// opened; the caller rebuilds the index.
#include "text/bm25_disk_cache.h"

#include <algorithm>
#include <cmath>

#include "util/file_util.h"
#include "util/saturating.h"
#include "text/bm25_disk_format.h"
#include "text/env_budget.h"
#include "util/crc32.h"

namespace zr {
namespace {

using namespace bm25_format;

// A key is two 64-bit words read from 16 consecutive bytes, the first at `p` and the second at
// p+8.
SpanKey get_key(const char* p) { return SpanKey{load_u64(p), load_u64(p + 8)}; }

// Refuses NaN, infinities, zero and negative values; it is applied to each block's max_factor at
// open, in both layouts.
bool plausible_factor(float f) { return std::isfinite(f) && f > 0.0f; }

// The ordinal of the document `key` in `docs`, or false when it is none.
bool ordinal_of(const std::vector<DocLen>& docs, const SpanKey& key, uint32_t& ord) {
  // `docs` has strictly rising keys (checked at open), so lower_bound finds the only candidate,
  // and its index is the ordinal.
  auto it = std::lower_bound(docs.begin(), docs.end(), key, [](const DocLen& d, const SpanKey& k) { return d.key < k; });
  if (it == docs.end() || !(it->key == key)) return false;
  ord = static_cast<uint32_t>(it - docs.begin());
  return true;
}

// The dictionary of a version 6 file: varint fields, block offsets implied
// by the byte lengths. `at` is where the next block starts.
struct CompactDictReader {
  // Entry names are views into these bytes, so the buffer behind them must outlive every name
  // taken from it.
  std::string_view bytes;
  size_t pos = 0;
  // Number of documents: every ordinal decoded must lie below it.
  uint64_t docs = 0;
  // Running postings offset: blocks of all terms follow each other in dictionary order, so each
  // block's offset is where the previous one ended.
  uint64_t at = 0;
  uint64_t end = 0;  // the dictionary's offset: blocks end there

  bool varint(uint64_t& v) { return get_varint64(bytes, pos, v); }

  // One term: its name, df and blocks. Null or why the entry is malformed.
  const char* entry(std::string_view& term, PostingRef& ref) {
    uint64_t len, blocks;
    // Written as a subtraction so that a huge `len` cannot overflow pos+len; get_varint64 never
    // moves `pos` past the end.
    if (!varint(len) || len > bytes.size() - pos) return "does not decode";
    term = bytes.substr(pos, len);
    pos += len;
    // Every block record takes at least 12 bytes.
    if (!varint(ref.df) || !varint(blocks)) return "does not decode";
    // The cap comes before resize, so a forged count cannot allocate much. For example, 100 bytes
    // left allow at most 8 blocks.
    if (ref.df == 0 || blocks == 0 || blocks > (bytes.size() - pos) / 12) return "has an impossible block count";
    ref.blocks.resize(blocks);
    uint64_t postings = 0;
    for (uint64_t b = 0; b < blocks; ++b) {
      DiskBlockMeta& m = ref.blocks[b];
      uint64_t gap, span, count, len_bytes;
      // The last test keeps the 4-byte factor and the 4-byte checksum inside the dictionary.
      if (!varint(gap) || !varint(span) || !varint(count) || !varint(len_bytes) || bytes.size() - pos < 8) {
        return "does not decode";
      }
      m.max_factor = load_f32(bytes.data() + pos);
      m.crc = load_u32(bytes.data() + pos + 4);
      pos += 8;
      // Every ordinal lies below `docs`, and so does every gap: checked
      // before the sum, which could otherwise wrap around.
      if (gap >= docs || (b > 0 && gap == 0)) return "has a block outside the documents";
      // The first block's gap is its absolute first ordinal, and each later gap counts from the
      // previous block's last. For example, block 0 with gap 3 and span 10 covers 3..13, and block
      // 1 with gap 2 then starts at 15.
      const uint64_t first = b == 0 ? gap : uint64_t{ref.blocks[b - 1].last} + gap;
      // `span >= docs - first` keeps last = first+span below `docs` without computing a sum that
      // could overflow.
      if (first >= docs || span >= docs - first) {
        return "has a block outside the documents";
      }
      // `count` distinct ordinals from first to last, each gap and tf taking
      // one to five bytes.
      if (count < 1 || count > kMaxBlockPostings || count - 1 > span || (count == 1) != (span == 0) ||
          len_bytes < 2 * count - 1 || len_bytes > 5 * (2 * count - 1) || !plausible_factor(m.max_factor)) {
        return "has a malformed block";
      }
      // `at` never passes `end`: it starts at post_off, which open checks is at most dict_off, and
      // grows only by lengths that fit.
      if (len_bytes > end - at) return "has a block outside the postings section";
      m.first = static_cast<uint32_t>(first);
      m.last = static_cast<uint32_t>(first + span);
      m.count = static_cast<uint32_t>(count);
      m.bytes = static_cast<uint32_t>(len_bytes);
      m.offset = at;
      at += len_bytes;
      postings += count;
    }
    // The df must equal the sum of block counts, since callers size output arrays from df.
    if (postings != ref.df) return "has a document frequency unlike its blocks'";
    return nullptr;
  }
};

// The dictionary of a version 5 file: fixed-width fields, absolute offsets
// and span keys, mapped to ordinals here.
const char* fixed_entry(Cur& rd, const std::vector<DocLen>& docs, uint64_t post_off, uint64_t dict_off,
                        std::string_view& term, PostingRef& ref) {
  uint64_t blocks;
  if (!rd.bytes32(term) || !rd.u64(ref.df) || !rd.u64(blocks)) return "does not decode";
  // The block count is capped by what `rd` reports left divided by the fixed record size, before
  // anything is resized.
  if (ref.df == 0 || blocks == 0 || blocks > rd.remaining() / kFixedBlockRecordSize) {
    return "has an impossible block count";
  }
  ref.blocks.resize(blocks);
  uint64_t postings = 0;
  for (uint64_t b = 0; b < blocks; ++b) {
    DiskBlockMeta& m = ref.blocks[b];
    std::string_view rec;
    rd.take(kFixedBlockRecordSize, rec);
    const char* r = rec.data();
    // Record layout: offset at 0, count at 8, factor at 12, first key at 16, last key at 32,
    // checksum at 48.
    m.offset = load_u64(r);
    m.count = load_u32(r + 8);
    m.max_factor = load_f32(r + 12);
    const SpanKey first = get_key(r + 16), last = get_key(r + 32);
    m.crc = load_u32(r + 48);
    if (m.count < 1 || m.count > kMaxBlockPostings || !plausible_factor(m.max_factor) || last < first) {
      return "has a malformed block";
    }
    // Keys become ordinals through the documents section, which open decodes before the dictionary
    // for this reason.
    if (!ordinal_of(docs, first, m.first) || !ordinal_of(docs, last, m.last)) {
      return "has a block whose first or last key is not a document";
    }
    m.bytes = static_cast<uint32_t>(m.count * kFixedPostingSize);
    // Subtraction forms keep offset+bytes from overflowing; the block must lie wholly between
    // post_off and dict_off.
    if (m.offset < post_off || m.offset > dict_off || m.bytes > dict_off - m.offset) {
      return "has a block outside the postings section";
    }
    if (b > 0) {
      const DiskBlockMeta& prev = ref.blocks[b - 1];
      // Blocks of one term must strictly rise by ordinal, so no document appears in two blocks.
      if (!(prev.last < m.first)) return "has blocks out of key order";
      // A term's blocks are contiguous: whole-term reads rely on it.
      if (m.offset != prev.offset + prev.bytes) return "has blocks that are not contiguous";
    }
    postings += m.count;
  }
  if (postings != ref.df) return "has a document frequency unlike its blocks'";
  return nullptr;
}

}  // namespace

DiskBm25Cache::~DiskBm25Cache() = default;

Result<std::unique_ptr<DiskBm25Cache>> DiskBm25Cache::open(const std::string& path, uint64_t ident_a,
                                                           uint64_t ident_b, std::string* damage, FileSystem& fs) {
  using Opened = Result<std::unique_ptr<DiskBm25Cache>>;
  // `reject` refuses the file without touching `damage`; `damaged` also fills `damage` when given,
  // so a caller can tell a checksum mismatch from other refusals.
  auto reject = [&](const std::string& why) { return Opened::error(path + ": " + why); };
  auto damaged = [&](const char* what) {
    const std::string why = std::string(what) + " does not match its checksum";
    if (damage) *damage = path + ": " + why;
    return reject(why);
  };
  std::unique_ptr<DiskBm25Cache> c(new DiskBm25Cache());
  c->path_ = path;
  c->fs_ = &fs;
  Result<ScopedFd> fd = fs.open(path, OpenMode::kRead);
  if (!fd) return Opened::error(fd.message());
  // The cache owns the descriptor from here on; every later posting read uses it.
  c->fd_ = std::move(fd).value();
  Result<struct stat> st = fs.fstat(c->fd_.get(), path);
  if (!st) return reject(st.message());
  if (st.value().st_size < static_cast<off_t>(kHeaderSize)) return reject("shorter than its header");
  const uint64_t file_size = static_cast<uint64_t>(st.value().st_size);

  char h[kHeaderSize];
  if (!pread_exact(fs, c->fd_.get(), h, kHeaderSize, 0, path).is_ok()) return reject("header unreadable");
  if (load_u32(h + kOffMagic) != kMagic) return reject("unknown magic");
  c->version_ = load_u32(h + kOffVersion);
  if (c->version_ != kVersion && c->version_ != kVersionFixedPostings) {
    return reject("unsupported version " + std::to_string(c->version_));
  }
  // Checked before the identity, so that a flipped identity bit reads as
  // damage rather than as a snapshot of another manifest.
  if (load_u32(h + kOffHeaderCrc) != crc32(std::string_view(h, kOffHeaderCrc))) return damaged("header");
  if (load_u64(h + kOffIdentA) != ident_a || load_u64(h + kOffIdentB) != ident_b) {
    return reject("describes another manifest");
  }
  const uint64_t docs = load_u64(h + kOffDocCount), events = load_u64(h + kOffEventCount);
  const uint64_t term_count = load_u64(h + kOffTermCount);
  const uint64_t docs_off = load_u64(h + kOffDocsOffset), events_off = load_u64(h + kOffEventsOffset);
  const uint64_t post_off = load_u64(h + kOffPostingsOffset), dict_off = load_u64(h + kOffDictOffset);
  const uint64_t dict_len = load_u64(h + kOffDictLength);
  uint64_t docs_bytes, events_bytes, want, dict_end;
  // The header, documents, event ids, postings and dictionary must lie back to back and end
  // exactly at the file's size. Every product and sum is overflow-checked, so a forged count
  // cannot wrap into a plausible offset.
  if (docs_off != kHeaderSize || !checked_mul(docs, kDocRecordSize, docs_bytes) ||
      !checked_add(kHeaderSize, docs_bytes, want) || events_off != want ||
      !checked_mul(events, kEventIdSize, events_bytes) ||
      !checked_add(events_off, events_bytes, want) || post_off != want || dict_off < post_off ||
      !checked_add(dict_off, dict_len, dict_end) || dict_end != file_size) {
    return reject("section counts and offsets do not tile the file");
  }
  // Postings name documents by 32-bit ordinals.
  if (docs > uint64_t{UINT32_MAX} + 1) return reject("more documents than ordinals reach");
  c->total_tokens_ = load_u64(h + kOffTotalTokens);
  // The end of the postings section bounds the windows and the lazily decoded compact entries.
  c->postings_end_ = dict_off;

  // Documents: strictly increasing keys, non-zero lengths.
  std::string buf(docs_bytes, '\0');
  if (!pread_exact(fs, c->fd_.get(), buf.data(), buf.size(), docs_off, path).is_ok()) {
    return reject("documents unreadable");
  }
  // The whole section is checksummed before any record is parsed.
  if (crc32(buf) != load_u32(h + kOffDocsCrc)) return damaged("documents section");
  auto doc_lens = std::make_shared<std::vector<DocLen>>();
  doc_lens->reserve(docs);
  for (uint64_t i = 0; i < docs; ++i) {
    const char* r = buf.data() + i * kDocRecordSize;
    DocLen d{get_key(r), load_u32(r + 16)};
    if (d.len == 0) return reject("document " + std::to_string(i) + " has length 0");
    // Strictly rising keys also exclude duplicates; ordinal_of's binary search and the
    // fixed-layout block decoding rely on this order.
    if (!doc_lens->empty() && !(doc_lens->back().key < d.key)) return reject("document keys do not rise");
    doc_lens->push_back(d);
  }
  c->doc_lens_ = std::move(doc_lens);

  buf.assign(events_bytes, '\0');
  if (!pread_exact(fs, c->fd_.get(), buf.data(), buf.size(), events_off, path).is_ok()) {
    return reject("event ids unreadable");
  }
  if (crc32(buf) != load_u32(h + kOffEventsCrc)) return damaged("event ids section");
  auto event_ids = std::make_shared<std::vector<EventId>>();
  event_ids->reserve(events);
  for (uint64_t i = 0; i < events; ++i) {
    const EventId id = load_u64(buf.data() + i * kEventIdSize);
    // Strictly rising ids let has_event use binary_search.
    if (!event_ids->empty() && event_ids->back() >= id) return reject("event ids do not rise");
    event_ids->push_back(id);
  }
  c->event_ids_ = std::move(event_ids);

  // Stored in the cache rather than in a local buffer: every DictEntry name is a view into these
  // bytes.
  c->dict_.assign(dict_len, '\0');
  if (!pread_exact(fs, c->fd_.get(), c->dict_.data(), c->dict_.size(), dict_off, path).is_ok()) {
    return reject("dictionary unreadable");
  }
  if (crc32(c->dict_) != load_u32(h + kOffDictCrc)) return damaged("dictionary");
  const std::string_view dict = c->dict_;
  const bool compact = c->version_ == kVersion;
  // Blocks are laid from post_off onward and must stop at dict_off.
  CompactDictReader compact_rd{dict, 0, docs, post_off, dict_off};
  Cur fixed_rd(dict);
  // Each entry takes at least 4 bytes (6 in either layout), so a count
  // beyond that cannot be right; it is refused before anything is reserved.
  if (term_count > dict.size() / 4) return reject("dictionary entry 0 does not decode");
  c->entries_.reserve(term_count);
  // Every entry is checked here as a search would decode it, into one
  // reused block list; a compact entry is decoded again on first look-up,
  // from where it starts. Entries of the fixed-width layout, which need the
  // documents to map keys to ordinals, are kept decoded from the start.
  PostingRef scratch;
  bool ascending = true;
  for (uint64_t t = 0; t < term_count; ++t) {
    std::string_view term_bytes;
    DictEntry e;
    // Saved before decoding so term_at can restart this entry's decode at the same byte and
    // postings offset; the fixed layout overwrites `pos` with an index into decoded_.
    e.pos = compact_rd.pos;
    e.at = compact_rd.at;
    const char* fault = compact ? compact_rd.entry(term_bytes, scratch)
                                : fixed_entry(fixed_rd, *c->doc_lens_, post_off, dict_off, term_bytes, scratch);
    if (fault != nullptr) return reject("dictionary entry " + std::to_string(t) + " " + fault);
    if (!compact) {
      e.pos = c->decoded_.size();
      c->decoded_.push_back(std::move(scratch));
      // `scratch` was moved from, so it is reset before the next entry.
      scratch = PostingRef();
    }
    e.name = term_bytes;
    // A strict comparison, so two equal adjacent names also take the sorting path, where the
    // duplicate is caught.
    if (!c->entries_.empty() && !(c->entries_.back().name < term_bytes)) ascending = false;
    c->entries_.push_back(e);
  }
  // Every dictionary byte must belong to an entry.
  if (compact ? compact_rd.pos != dict.size() : !fixed_rd.at_end()) {
    return reject("bytes after the last dictionary entry");
  }
  // For example, blocks totalling 900 bytes from post_off=1000 must meet dict_off=1900, leaving no
  // unowned bytes in the postings section.
  if (compact && compact_rd.at != dict_off) return reject("blocks that do not fill the postings section");
  if (!ascending) {
    // Writers put terms in byte order; any other order is sorted here, and
    // a term named twice refused, naming its second entry.
    std::vector<uint32_t> order(c->entries_.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    // A stable sort keeps equal names in file order, so in each equal pair order[i] is the later
    // entry; the minimum over pairs names the earliest repetition. For example, entries
    // "b","a","b" give order [1,0,2], so the error names entry 2.
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return c->entries_[a].name < c->entries_[b].name; });
    uint64_t repeat = UINT64_MAX;
    for (size_t i = 1; i < order.size(); ++i) {
      if (c->entries_[order[i]].name == c->entries_[order[i - 1]].name) repeat = std::min<uint64_t>(repeat, order[i]);
    }
    if (repeat != UINT64_MAX) return reject("dictionary entry " + std::to_string(repeat) + " repeats a term");
    std::vector<DictEntry> sorted;
    sorted.reserve(order.size());
    for (uint32_t i : order) sorted.push_back(c->entries_[i]);
    c->entries_ = std::move(sorted);
  }
  c->dict_docs_ = docs;
  // One atomic pointer per sorted entry: null for compact entries until term_at decodes them, set
  // right away for the fixed layout.
  c->refs_ = std::make_unique<std::atomic<const PostingRef*>[]>(c->entries_.size());
  if (!compact) {
    // After any sort, each entry's `pos` still indexes its PostingRef in decoded_.
    for (size_t i = 0; i < c->entries_.size(); ++i) c->refs_[i].store(&c->decoded_[c->entries_[i].pos]);
  }
  c->cache_budget_ = postings_cache_budget();
  return Opened(std::move(c));
}

bool DiskBm25Cache::has_event(EventId id) const {
  return std::binary_search(event_ids_->begin(), event_ids_->end(), id);
}

bool DiskBm25Cache::has_doc(const SpanKey& key) const {
  uint32_t ord;
  return ordinal_of(*doc_lens_, key, ord);
}

// entries_ is in name order (sorted at open when the file was not), so lower_bound finds the only
// match. An unknown term gives null.
const PostingRef* DiskBm25Cache::term(std::string_view term) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), term,
                             [](const DictEntry& e, std::string_view t) { return e.name < t; });
  if (it == entries_.end() || it->name != term) return nullptr;
  return term_at(static_cast<size_t>(it - entries_.begin()));
}

const PostingRef* DiskBm25Cache::term_at(size_t i) const {
  // Double-checked publication: the acquire load pairs with the release store below, so a reader
  // seeing the pointer also sees the finished PostingRef. The relaxed reload under the mutex needs
  // no stronger order, because the mutex already orders it after any earlier decode.
  if (const PostingRef* ref = refs_[i].load(std::memory_order_acquire)) return ref;
  std::lock_guard<std::mutex> lock(refs_mu_);
  if (const PostingRef* ref = refs_[i].load(std::memory_order_relaxed)) return ref;
  const DictEntry& e = entries_[i];
  // The decode restarts at the entry's saved byte and postings offset, with the same document
  // count and section end that bounded it at open.
  CompactDictReader rd{dict_, e.pos, dict_docs_, e.at, postings_end_};
  std::string_view name;
  PostingRef ref;
  // The same bytes passed the same checks at open, so this cannot fail; if
  // it did, the term would read as absent rather than wrong.
  if (rd.entry(name, ref) != nullptr || name != e.name) return nullptr;
  // decoded_ is only added to under refs_mu_.
  decoded_.push_back(std::move(ref));
  refs_[i].store(&decoded_.back(), std::memory_order_release);
  return &decoded_.back();
}

const char* DiskBm25Cache::decode_block(const DiskBlockMeta& m, const char* bytes, OrdPosting* out) const {
  if (version_ == kVersion) return decode_posting_block(std::string_view(bytes, m.bytes), m.first, m.last, m.count, out);
  // Fixed-width postings: each key must be a document, strictly after the
  // previous one; the first and last must be the record's.
  const std::vector<DocLen>& docs = *doc_lens_;
  // The search for each key begins just after the previous match, starting at the record's first
  // ordinal, so keys must strictly rise and none can precede the first.
  auto from = docs.cbegin() + m.first;
  for (uint32_t i = 0; i < m.count; ++i) {
    const char* r = bytes + i * kFixedPostingSize;
    const SpanKey key = get_key(r);
    from = doc_at_or_after(from, docs.cend(), key);
    if (from == docs.cend() || !(from->key == key)) return "a posting that is not a later document";
    out[i] = OrdPosting{static_cast<uint32_t>(from - docs.cbegin()), load_u32(r + 16)};
    if (out[i].tf == 0) return "a term frequency of 0";
    ++from;
  }
  // The forward search accepts keys past the record's first, so both ends are compared with the
  // record here.
  if (out[0].ord != m.first || out[m.count - 1].ord != m.last) return "first or last posting unlike the block record's";
  return nullptr;
}

std::string DiskBm25Cache::block_damage(std::string_view term, const DiskBlockMeta& m) const {
  return path_ + ": postings block at offset " + std::to_string(m.offset) + " of term '" + std::string(term) +
         "' does not match its checksum";
}

// One stack array of kMaxBlockPostings postings is reused for every block. The checksum is
// verified before decoding, and only a mismatch sets `*damage`; a block that checks out but
// decodes wrongly returns an error with `damage` untouched. Blocks are read back to back,
// advancing by each block's length.
template <typename Emit>
Status DiskBm25Cache::decode_term_blocks(std::string_view term, const DiskBlockMeta* blocks, size_t n,
                                         const char* bytes, std::string* damage, Emit&& emit) const {
  OrdPosting block[kMaxBlockPostings];
  for (size_t b = 0; b < n; ++b) {
    const DiskBlockMeta& m = blocks[b];
    if (crc32(std::string_view(bytes, m.bytes)) != m.crc) {
      *damage = block_damage(term, m);
      return Status::error(*damage);
    }
    if (const char* fault = decode_block(m, bytes, block)) {
      return Status::error("BM25 postings are corrupt in " + path_ + ": block at offset " + std::to_string(m.offset) +
                           " of term '" + std::string(term) + "' holds " + fault);
    }
    emit(static_cast<const OrdPosting*>(block), m.count);
    bytes += m.bytes;
  }
  return Status::ok();
}

// `out` must have room for the sum of the block counts, which open proved equal to ref.df;
// ordinals are turned back into document keys.
Status DiskBm25Cache::decode_keys(std::string_view term, const PostingRef& ref, const char* bytes, Posting* out,
                                  std::string* damage) const {
  const std::vector<DocLen>& docs = *doc_lens_;
  return decode_term_blocks(term, ref.blocks.data(), ref.blocks.size(), bytes, damage,
                            [&](const OrdPosting* block, uint32_t count) {
                              for (uint32_t i = 0; i < count; ++i) *out++ = Posting{docs[block[i].ord].key, block[i].tf};
                            });
}

DiskBm25Cache::CachedPostings* DiskBm25Cache::cached(const CacheKey& key) {
  auto it = cache_.find(key);
  if (it == cache_.end()) return nullptr;
  // Sets the clock bit, so insert_entry passes over this entry once before it can be evicted.
  it->second.referenced = true;
  return &it->second;
}

Status DiskBm25Cache::read_whole_term(std::string_view term, const PostingRef& ref, PostingList& out) {
  // A term's blocks are contiguous (checked on open): one read covers them.
  ++file_reads_;
  const DiskBlockMeta& last = ref.blocks.back();
  // Spans from the first block's start to the last block's end, read in one call.
  std::string bytes(last.offset + last.bytes - ref.blocks.front().offset, '\0');
  RETURN_IF_ERROR(pread_exact(*fs_, fd_.get(), bytes.data(), bytes.size(), ref.blocks.front().offset, path_));
  out.resize(ref.df);
  std::string damage;
  Status st = decode_keys(term, ref, bytes.data(), out.data(), &damage);
  // Only checksum mismatches are reported as damage; other decode faults just fail the read.
  if (!damage.empty()) note_damage(damage);
  return st;
}

Result<const char*> DiskBm25Cache::window_for(const PostingRef& ref, Window& w) const {
  // 4 MiB.
  constexpr uint64_t kWindow = 4 << 20;
  const uint64_t begin = ref.blocks.front().offset;
  const uint64_t len = ref.blocks.back().offset + ref.blocks.back().bytes - begin;
  // The window is reused when it already holds all of this term's blocks. Otherwise it is reread
  // from the term's start for the larger of the term's length and 4 MiB, clipped at the postings
  // end. For example, a 100-byte term 1 MiB before that end reads 1 MiB, and later terms inside it
  // need no read.
  if (begin < w.start || begin + len > w.start + w.bytes.size()) {
    const uint64_t size = std::max(len, std::min(kWindow, postings_end_ - begin));
    w.bytes.resize(size);
    w.start = begin;
    RETURN_IF_ERROR(pread_exact(*fs_, fd_.get(), w.bytes.data(), size, begin, path_));
  }
  return static_cast<const char*>(w.bytes.data() + (begin - w.start));
}

Status DiskBm25Cache::read_term_windowed(std::string_view term, const PostingRef& ref, Window& w,
                                         PostingList& out, std::string* damage) const {
  ASSIGN_OR_RETURN(const char* bytes, window_for(ref, w));
  out.resize(ref.df);
  return decode_keys(term, ref, bytes, out.data(), damage);
}

Status DiskBm25Cache::read_term_windowed(std::string_view term, const PostingRef& ref, Window& w,
                                         OrdPostingList& out, std::string* damage) const {
  ASSIGN_OR_RETURN(const char* bytes, window_for(ref, w));
  out.resize(ref.df);
  OrdPosting* to = out.data();
  return decode_term_blocks(term, ref.blocks.data(), ref.blocks.size(), bytes, damage,
                            [&](const OrdPosting* block, uint32_t count) {
                              std::copy(block, block + count, to);
                              to += count;
                            });
}

Result<SharedPostings> DiskBm25Cache::read_term(std::string_view term) {
  const PostingRef* ref = this->term(term);
  // An unknown term gives an empty result, not an error; the cache is consulted here but never
  // filled.
  if (ref == nullptr) return SharedPostings();
  if (CachedPostings* hit = cached(CacheKey{std::string(term), kWholeTerm})) return hit->postings;
  PostingList list;
  RETURN_IF_ERROR(read_whole_term(term, *ref, list));
  return SharedPostings(std::make_shared<const PostingList>(std::move(list)));
}

SharedPostings DiskBm25Cache::load_postings(std::string_view term) {
  CacheKey key{std::string(term), kWholeTerm};
  // The cache is checked before the dictionary. Any failure gives null, with checksum damage noted
  // inside read_whole_term.
  if (CachedPostings* hit = cached(key)) return hit->postings;
  const PostingRef* ref = this->term(term);
  if (ref == nullptr) return nullptr;
  PostingList list;
  if (!read_whole_term(term, *ref, list).is_ok()) return nullptr;
  return insert_cache(std::move(key), std::move(list));
}

SharedOrdPostings DiskBm25Cache::load_block(std::string_view term, size_t block) {
  CacheKey key{std::string(term), block};
  if (CachedPostings* hit = cached(key)) return hit->block;
  const PostingRef* ref = this->term(term);
  // Unknown terms and block indexes beyond the term's blocks give null.
  if (ref == nullptr || block >= ref->blocks.size()) return nullptr;
  const DiskBlockMeta& m = ref->blocks[block];
  ++file_reads_;
  std::string bytes(m.bytes, '\0');
  if (!pread_exact(*fs_, fd_.get(), bytes.data(), bytes.size(), m.offset, path_).is_ok()) return nullptr;
  if (crc32(bytes) != m.crc) {
    note_damage(block_damage(term, m));
    return nullptr;
  }
  auto list = std::make_shared<OrdPostingList>(m.count);
  // A block that checks out against its checksum but decodes wrongly gives null without noting
  // damage.
  if (decode_block(m, bytes.data(), list->data()) != nullptr) return nullptr;
  const uint64_t size = uint64_t{m.count} * sizeof(OrdPosting);
  insert_entry(std::move(key), CachedPostings{nullptr, list, size, false});
  return list;
}

SharedPostings DiskBm25Cache::insert_cache(CacheKey key, PostingList postings) {
  const uint64_t n = postings.size();
  // Charges 24 bytes per posting, saturating at UINT64_MAX so an oversized list exceeds any budget
  // and is not cached.
  const uint64_t size = n > UINT64_MAX / 24 ? UINT64_MAX : n * 24;
  SharedPostings shared = std::make_shared<const PostingList>(std::move(postings));
  insert_entry(std::move(key), CachedPostings{shared, nullptr, size, false});
  return shared;
}

void DiskBm25Cache::insert_entry(CacheKey key, CachedPostings entry) {
  const uint64_t size = entry.size;
  // An entry above the whole budget, or already cached, is not stored; callers still return their
  // own shared pointer.
  if (size > cache_budget_ || cache_.count(key) != 0) return;
  // bytes + size > budget, written so that it cannot overflow (size <= budget).
  while (cache_bytes_ > cache_budget_ - size && !order_.empty()) {
    CacheKey victim = std::move(order_.front());
    order_.pop_front();
    auto it = cache_.find(victim);
    if (it == cache_.end()) continue;
    if (it->second.referenced) {
      it->second.referenced = false;
      order_.push_back(std::move(victim));
      continue;
    }
    // Guarded so the byte count never wraps below zero.
    cache_bytes_ = cache_bytes_ >= it->second.size ? cache_bytes_ - it->second.size : 0;
    cache_.erase(it);
  }
  cache_bytes_ += size;
  order_.push_back(key);
  cache_.emplace(std::move(key), std::move(entry));
}

}  // namespace zr
