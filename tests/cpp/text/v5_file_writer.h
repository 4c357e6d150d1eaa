// Writes a text index file in the earlier fixed-width layout (version 5:
// 20-byte postings, 52-byte block records with absolute offsets and span
// keys), independently of the production writer, so that tests can check
// that such files written by earlier releases still open and answer alike.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "text/bm25_disk_cache.h"
#include "text/bm25_scoring.h"
#include "text/postings.h"
#include "util/bytes.h"
#include "util/crc32.h"

namespace zr::testing_util {

struct V5Contents {
  uint64_t total_tokens = 0;
  std::vector<DocLen> docs;                 // by span key
  std::vector<uint64_t> events;             // ascending
  std::map<std::string, PostingList> terms;  // by term bytes
};

inline std::string v5_file_bytes(const V5Contents& c, uint64_t ident_a, uint64_t ident_b) {
  auto put_key = [](std::string& out, const SpanKey& k) {
    put_u64(out, k.trace_id);
    put_u64(out, k.span_id);
  };
  std::string docs, events, postings, dict;
  for (const DocLen& d : c.docs) {
    put_key(docs, d.key);
    put_u32(docs, d.len);
  }
  for (uint64_t e : c.events) put_u64(events, e);
  const uint64_t postings_off = 112 + docs.size() + events.size();
  const float avgdl = static_cast<float>(c.total_tokens) / static_cast<float>(c.docs.size());
  for (const auto& [term, list] : c.terms) {
    put_u32(dict, static_cast<uint32_t>(term.size()));
    dict.append(term);
    put_u64(dict, list.size());
    put_u64(dict, (list.size() + 127) / 128);
    for (size_t b = 0; b < list.size(); b += 128) {
      const size_t e = std::min(list.size(), b + 128);
      std::string block;
      float max_factor = 0.0f;
      for (size_t i = b; i < e; ++i) {
        put_key(block, list[i].key);
        put_u32(block, list[i].tf);
        auto doc = std::lower_bound(c.docs.begin(), c.docs.end(), list[i].key,
                                    [](const DocLen& d, const SpanKey& k) { return d.key < k; });
        max_factor = std::max(max_factor, bm25_factor(list[i].tf, doc->len, avgdl));
      }
      put_u64(dict, postings_off + postings.size());
      put_u32(dict, static_cast<uint32_t>(e - b));
      put_f32(dict, max_factor);
      put_key(dict, list[b].key);
      put_key(dict, list[e - 1].key);
      put_u32(dict, crc32(block));
      postings += block;
    }
  }
  std::string h;
  put_u32(h, 0x5A52424D);
  put_u32(h, 5);
  put_u64(h, ident_a);
  put_u64(h, ident_b);
  put_u64(h, c.total_tokens);
  put_u64(h, c.docs.size());
  put_u64(h, c.events.size());
  put_u64(h, c.terms.size());
  put_u64(h, 112);
  put_u64(h, 112 + docs.size());
  put_u64(h, postings_off);
  put_u64(h, postings_off + postings.size());
  put_u64(h, dict.size());
  put_u32(h, crc32(docs));
  put_u32(h, crc32(events));
  put_u32(h, crc32(dict));
  put_u32(h, crc32(h));
  return h + docs + events + postings + dict;
}

}  // namespace zr::testing_util
