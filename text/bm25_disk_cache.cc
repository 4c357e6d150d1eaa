// DiskBm25Cache: strict validation of a "bm25.dat" snapshot on open, lazy
// posting reads checked block by block against their checksums, and the clock
// cache of loaded postings. A snapshot that does not check out is simply not
// opened; the caller rebuilds the index.
#include "text/bm25_disk_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "util/file_system.h"
#include "util/file_util.h"
#include "util/saturating.h"
#include "text/bm25_disk_format.h"
#include "text/env_budget.h"
#include "util/crc32.h"

namespace zr {
namespace {

using namespace bm25_format;

SpanKey get_key(const char* p) { return SpanKey{load_u64(p), load_u64(p + 8)}; }

// Parses one block record; checks count, factor and key order within it.
bool parse_block(const char* b, DiskBlockMeta& m) {
  m.offset = load_u64(b);
  m.count = load_u32(b + 8);
  m.max_factor = load_f32(b + 12);
  m.first = get_key(b + 16);
  m.last = get_key(b + 32);
  m.crc = load_u32(b + 48);
  return m.count >= 1 && m.count <= kMaxBlockPostings && std::isfinite(m.max_factor) &&
         m.max_factor > 0.0f && !(m.last < m.first);
}

// Postings of one block: strictly increasing keys (also across the previous
// block, whose last key is `prev`), non-zero tf, and the block's first and
// last keys as recorded.
bool check_block(const Posting* p, const DiskBlockMeta& m, const SpanKey* prev) {
  if (!(p[0].key == m.first) || !(p[m.count - 1].key == m.last)) return false;
  if (prev != nullptr && !(*prev < p[0].key)) return false;
  for (uint32_t i = 0; i < m.count; ++i) {
    if (p[i].tf == 0) return false;
    if (i > 0 && !(p[i - 1].key < p[i].key)) return false;
  }
  return true;
}

}  // namespace

DiskBm25Cache::~DiskBm25Cache() = default;

Result<std::unique_ptr<DiskBm25Cache>> DiskBm25Cache::open(const std::string& path, uint64_t ident_a,
                                                           uint64_t ident_b, std::string* damage) {
  using Opened = Result<std::unique_ptr<DiskBm25Cache>>;
  auto reject = [&](const std::string& why) { return Opened::error(path + ": " + why); };
  auto damaged = [&](const char* what) {
    const std::string why = std::string(what) + " does not match its checksum";
    if (damage) *damage = path + ": " + why;
    return reject(why);
  };
  std::unique_ptr<DiskBm25Cache> c(new DiskBm25Cache());
  c->path_ = path;
  Result<ScopedFd> fd = FileSystem::posix()->open(path, OpenMode::kRead);
  if (!fd) return Opened::error(fd.message());
  c->fd_ = std::move(fd).value();
  struct stat st;
  if (::fstat(c->fd_.get(), &st) != 0) return reject(os_error("stat", path));
  if (st.st_size < static_cast<off_t>(kHeaderSize)) return reject("shorter than its header");
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);

  char h[kHeaderSize];
  if (!pread_exact(c->fd_.get(), h, kHeaderSize, 0, path).is_ok()) return reject("header unreadable");
  if (load_u32(h + kOffMagic) != kMagic) return reject("unknown magic");
  if (load_u32(h + kOffVersion) != kVersion) {
    return reject("unsupported version " + std::to_string(load_u32(h + kOffVersion)));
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
  if (docs_off != kHeaderSize || !checked_mul(docs, kDocRecordSize, docs_bytes) ||
      !checked_add(kHeaderSize, docs_bytes, want) || events_off != want ||
      !checked_mul(events, kEventIdSize, events_bytes) ||
      !checked_add(events_off, events_bytes, want) || post_off != want || dict_off < post_off ||
      !checked_add(dict_off, dict_len, dict_end) || dict_end != file_size) {
    return reject("section counts and offsets do not tile the file");
  }
  c->total_tokens_ = load_u64(h + kOffTotalTokens);
  c->postings_end_ = dict_off;

  // Documents: strictly increasing keys, non-zero lengths.
  std::string buf(docs_bytes, '\0');
  if (!pread_exact(c->fd_.get(), buf.data(), buf.size(), docs_off, path).is_ok()) return reject("documents unreadable");
  if (crc32(buf) != load_u32(h + kOffDocsCrc)) return damaged("documents section");
  auto doc_lens = std::make_shared<std::vector<DocLen>>();
  doc_lens->reserve(docs);
  for (uint64_t i = 0; i < docs; ++i) {
    const char* r = buf.data() + i * kDocRecordSize;
    DocLen d{get_key(r), load_u32(r + 16)};
    if (d.len == 0) return reject("document " + std::to_string(i) + " has length 0");
    if (!doc_lens->empty() && !(doc_lens->back().key < d.key)) return reject("document keys do not rise");
    doc_lens->push_back(d);
  }
  c->doc_lens_ = std::move(doc_lens);

  buf.assign(events_bytes, '\0');
  if (!pread_exact(c->fd_.get(), buf.data(), buf.size(), events_off, path).is_ok()) return reject("event ids unreadable");
  if (crc32(buf) != load_u32(h + kOffEventsCrc)) return damaged("event ids section");
  auto event_ids = std::make_shared<std::vector<EventId>>();
  event_ids->reserve(events);
  for (uint64_t i = 0; i < events; ++i) {
    const EventId id = load_u64(buf.data() + i * kEventIdSize);
    if (!event_ids->empty() && event_ids->back() >= id) return reject("event ids do not rise");
    event_ids->push_back(id);
  }
  c->event_ids_ = std::move(event_ids);

  buf.assign(dict_len, '\0');
  if (!pread_exact(c->fd_.get(), buf.data(), buf.size(), dict_off, path).is_ok()) return reject("dictionary unreadable");
  if (crc32(buf) != load_u32(h + kOffDictCrc)) return damaged("dictionary");
  Cur rd(buf);
  for (uint64_t t = 0; t < term_count; ++t) {
    std::string_view term_bytes;
    PostingRef ref;
    uint64_t block_count;
    const std::string entry = "dictionary entry " + std::to_string(t);
    if (!rd.bytes32(term_bytes) || !rd.u64(ref.df) || !rd.u64(block_count)) return reject(entry + " does not decode");
    if (ref.df == 0 || block_count == 0 || block_count > rd.remaining() / kBlockRecordSize) {
      return reject(entry + " has an impossible block count");
    }
    ref.blocks.resize(block_count);
    uint64_t postings = 0;
    for (uint64_t b = 0; b < block_count; ++b) {
      DiskBlockMeta& m = ref.blocks[b];
      std::string_view rec;
      if (!rd.take(kBlockRecordSize, rec) || !parse_block(rec.data(), m)) return reject(entry + " has a malformed block");
      const uint64_t bytes = uint64_t{m.count} * kPostingSize;
      if (m.offset < post_off || m.offset > dict_off || bytes > dict_off - m.offset) {
        return reject(entry + " has a block outside the postings section");
      }
      if (b > 0) {
        const DiskBlockMeta& prev = ref.blocks[b - 1];
        if (!(prev.last < m.first)) return reject(entry + " has blocks out of key order");
        // A term's blocks are contiguous: whole-term reads rely on it.
        if (m.offset != prev.offset + uint64_t{prev.count} * kPostingSize) {
          return reject(entry + " has blocks that are not contiguous");
        }
      }
      postings += m.count;
    }
    if (postings != ref.df) return reject(entry + " has a document frequency unlike its blocks'");
    if (!c->terms_.emplace(std::string(term_bytes), std::move(ref)).second) return reject(entry + " repeats a term");
  }
  if (!rd.at_end()) return reject("bytes after the last dictionary entry");
  c->cache_budget_ = postings_cache_budget();
  return Opened(std::move(c));
}

bool DiskBm25Cache::has_event(EventId id) const {
  return std::binary_search(event_ids_->begin(), event_ids_->end(), id);
}

bool DiskBm25Cache::has_doc(const SpanKey& key) const {
  auto it = std::lower_bound(doc_lens_->begin(), doc_lens_->end(), key,
                             [](const DocLen& d, const SpanKey& k) { return d.key < k; });
  return it != doc_lens_->end() && it->key == key;
}

const PostingRef* DiskBm25Cache::term(std::string_view term) const {
  auto it = terms_.find(term);
  return it == terms_.end() ? nullptr : &it->second;
}

bool DiskBm25Cache::read_blocks(std::string_view term, const DiskBlockMeta* blocks, size_t n, PostingList& out) {
  ++file_reads_;
  uint64_t count = 0;
  for (size_t b = 0; b < n; ++b) count += blocks[b].count;
  std::string bytes(count * kPostingSize, '\0');
  if (!pread_exact(fd_.get(), bytes.data(), bytes.size(), blocks[0].offset, path_).is_ok()) return false;
  size_t at = 0;
  for (size_t b = 0; b < n; ++b) {
    const size_t len = blocks[b].count * kPostingSize;
    if (crc32(std::string_view(bytes).substr(at, len)) != blocks[b].crc) {
      if (damage_.empty()) {
        damage_ = path_ + ": postings block at offset " + std::to_string(blocks[b].offset) + " of term '" +
                  std::string(term) + "' does not match its checksum";
      }
      return false;
    }
    at += len;
  }
  out.resize(count);
  for (uint64_t i = 0; i < count; ++i) {
    const char* r = bytes.data() + i * kPostingSize;
    out[i] = Posting{get_key(r), load_u32(r + 16)};
  }
  return true;
}

SharedPostings DiskBm25Cache::cached(const CacheKey& key) {
  auto it = cache_.find(key);
  if (it == cache_.end()) return nullptr;
  it->second.referenced = true;
  return it->second.postings;
}

Status DiskBm25Cache::read_whole_term(std::string_view term, const PostingRef& ref, PostingList& out) {
  // A term's blocks are contiguous (checked on open): one read covers them.
  if (!read_blocks(term, ref.blocks.data(), ref.blocks.size(), out)) {
    if (!damage_.empty()) return Status::error(damage_);
    return Status::error("BM25 postings could not be read from " + path_);
  }
  size_t at = 0;
  for (const DiskBlockMeta& m : ref.blocks) {
    if (!check_block(out.data() + at, m, at > 0 ? &out[at - 1].key : nullptr)) {
      return Status::error("BM25 postings are corrupt in " + path_);
    }
    at += m.count;
  }
  return Status::ok();
}

Status DiskBm25Cache::read_term_windowed(std::string_view term, const PostingRef& ref, Window& w,
                                         PostingList& out, std::string* damage) const {
  constexpr uint64_t kWindow = 4 << 20;
  const uint64_t begin = ref.blocks.front().offset;
  const uint64_t len = ref.df * kPostingSize;
  if (begin < w.start || begin + len > w.start + w.bytes.size()) {
    const uint64_t size = std::max(len, std::min(kWindow, postings_end_ - begin));
    w.bytes.resize(size);
    w.start = begin;
    RETURN_IF_ERROR(pread_exact(fd_.get(), w.bytes.data(), size, begin, path_));
  }
  const char* base = w.bytes.data() + (begin - w.start);
  size_t at = 0;
  out.resize(ref.df);
  for (const DiskBlockMeta& m : ref.blocks) {
    const size_t bytes = m.count * kPostingSize;
    if (crc32(std::string_view(base + at * kPostingSize, bytes)) != m.crc) {
      *damage = path_ + ": postings block at offset " + std::to_string(m.offset) + " of term '" +
                std::string(term) + "' does not match its checksum";
      return Status::error(*damage);
    }
    for (uint32_t i = 0; i < m.count; ++i) {
      const char* r = base + (at + i) * kPostingSize;
      out[at + i] = Posting{get_key(r), load_u32(r + 16)};
    }
    if (!check_block(out.data() + at, m, at > 0 ? &out[at - 1].key : nullptr)) {
      return Status::error("BM25 postings are corrupt in " + path_);
    }
    at += m.count;
  }
  return Status::ok();
}

Result<SharedPostings> DiskBm25Cache::read_term(std::string_view term) {
  const PostingRef* ref = this->term(term);
  if (ref == nullptr) return SharedPostings();
  if (SharedPostings hit = cached(CacheKey{std::string(term), kWholeTerm})) return hit;
  PostingList list;
  RETURN_IF_ERROR(read_whole_term(term, *ref, list));
  return SharedPostings(std::make_shared<const PostingList>(std::move(list)));
}

SharedPostings DiskBm25Cache::load_postings(std::string_view term) {
  CacheKey key{std::string(term), kWholeTerm};
  if (SharedPostings hit = cached(key)) return hit;
  const PostingRef* ref = this->term(term);
  if (ref == nullptr) return nullptr;
  PostingList list;
  if (!read_whole_term(term, *ref, list).is_ok()) return nullptr;
  return insert_cache(std::move(key), std::move(list));
}

SharedPostings DiskBm25Cache::load_block(std::string_view term, size_t block) {
  CacheKey key{std::string(term), block};
  if (SharedPostings hit = cached(key)) return hit;
  const PostingRef* ref = this->term(term);
  if (ref == nullptr || block >= ref->blocks.size()) return nullptr;
  const DiskBlockMeta& m = ref->blocks[block];
  PostingList list;
  if (!read_blocks(term, &m, 1, list) || !check_block(list.data(), m, nullptr)) return nullptr;
  // Every posting must be a document.
  auto doc = doc_lens_->cbegin();
  for (const Posting& p : list) {
    doc = doc_at_or_after(doc, doc_lens_->cend(), p.key);
    if (doc == doc_lens_->cend() || !(doc->key == p.key)) return nullptr;
  }
  return insert_cache(std::move(key), std::move(list));
}

SharedPostings DiskBm25Cache::insert_cache(CacheKey key, PostingList postings) {
  const uint64_t n = postings.size();
  const uint64_t size = n > UINT64_MAX / 24 ? UINT64_MAX : n * 24;
  SharedPostings shared = std::make_shared<const PostingList>(std::move(postings));
  if (size > cache_budget_ || cache_.count(key) != 0) return shared;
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
    cache_bytes_ = cache_bytes_ >= it->second.size ? cache_bytes_ - it->second.size : 0;
    cache_.erase(it);
  }
  cache_bytes_ += size;
  order_.push_back(key);
  cache_.emplace(std::move(key), CachedPostings{shared, size, false});
  return shared;
}

}  // namespace zr
