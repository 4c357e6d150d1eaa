// The trace listing: every trace of the snapshot with its summary. The
// events are folded like every span read (first occurrence of an event id
// wins, each span's events in sequence order, the last carried value of a
// field wins, patches after, tenant after folding), but only the members a
// summary reads are kept per event, in a compact form: a listing folds every
// event of the store, and whole span fields for millions of events would
// cost more to build and move than the answer itself.
#include <algorithm>

#include "util/saturating.h"
#include "segstore/segment_store.h"
#include "engine/span_reader.h"
#include "text/flat_tables.h"
#include "util/bytes.h"
#include "wal/record_codec.h"

namespace zr {
namespace {

// The summary members one event carries.
struct SummaryEvent {
  enum : uint16_t {
    kStatus = 1,
    kDuration = 2,
    kInputTokens = 4,
    kOutputTokens = 8,
    kCacheRead = 16,
    kCacheWrite = 32,
    kTenant = 64,
    kModel = 128,
    kExternalTrace = 256,
  };
  uint64_t duration_ns = 0;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t cache_read_tokens = 0;
  uint64_t cache_write_tokens = 0;
  uint64_t tenant_id = 0;
  uint64_t external_trace_at = 0;  // in the fold's text pool
  uint32_t external_trace_len = 0;
  uint16_t present = 0;
  uint8_t status = 0;

  // Every member `later` carries replaces ours.
  void merge_from(const SummaryEvent& later);
};

void SummaryEvent::merge_from(const SummaryEvent& e) {
  if (e.present & kStatus) status = e.status;
  if (e.present & kDuration) duration_ns = e.duration_ns;
  if (e.present & kInputTokens) input_tokens = e.input_tokens;
  if (e.present & kOutputTokens) output_tokens = e.output_tokens;
  if (e.present & kCacheRead) cache_read_tokens = e.cache_read_tokens;
  if (e.present & kCacheWrite) cache_write_tokens = e.cache_write_tokens;
  if (e.present & kTenant) tenant_id = e.tenant_id;
  if (e.present & kExternalTrace) {
    external_trace_at = e.external_trace_at;
    external_trace_len = e.external_trace_len;
  }
  present |= e.present;
}

// Where one event stands in the fold order: its span and sequence, then its
// place in walk order (equal sequences keep walk order).
struct EventOrder {
  uint64_t trace_id;
  uint64_t span_id;
  uint64_t seq;
  uint32_t index;
  bool operator<(const EventOrder& o) const {
    if (trace_id != o.trace_id) return trace_id < o.trace_id;
    if (span_id != o.span_id) return span_id < o.span_id;
    if (seq != o.seq) return seq < o.seq;
    return index < o.index;
  }
};

// One event read from a segment without building it, held until the whole
// segment has read (a segment that fails is read again the general way).
struct StagedEvent {
  EventId id;
  EventOrder order;
  SummaryEvent event;
};

class SummaryFold {
 public:
  // Keeps the event unless an event with its id came first.
  void add(const FoldInput& in) {
    if (!seen_.insert(in.identity.event_id())) return;
    order_.push_back(EventOrder{in.trace_id, in.span_id, in.identity.seq, static_cast<uint32_t>(events_.size())});
    events_.push_back(compact(in.fields));
  }
  void add(const StagedEvent& e) {
    if (!seen_.insert(e.id)) return;
    order_.push_back(EventOrder{e.order.trace_id, e.order.span_id, e.order.seq, static_cast<uint32_t>(events_.size())});
    events_.push_back(e.event);
  }

  // The staged form of a record read in place. Texts are decoded as the
  // record decoder decodes them, so ids and values come out the same.
  StagedEvent stage(const RecordSummaryView& r) {
    StagedEvent e;
    text_.clear();
    append_utf8_lossy(text_, r.ext_span_id);
    e.id = EventIdentity::event_id_of(text_, r.seq, EventType::from_code(r.event_code));
    e.order = EventOrder{r.trace_id, r.span_id, r.seq, 0};
    e.event = compact(r);
    return e;
  }

  // The compact form of span fields (of an event or a patch) or of a record
  // read in place; both carry the summary members under the same names.
  template <typename Fields>
  SummaryEvent compact(const Fields& f) {
    SummaryEvent e;
    auto take = [&e](const OptU64& v, uint64_t& into, uint16_t bit) {
      if (v) {
        into = *v;
        e.present |= bit;
      }
    };
    if (f.status) {
      e.status = *f.status;
      e.present |= SummaryEvent::kStatus;
    }
    take(f.duration_ns, e.duration_ns, SummaryEvent::kDuration);
    take(f.input_tokens, e.input_tokens, SummaryEvent::kInputTokens);
    take(f.output_tokens, e.output_tokens, SummaryEvent::kOutputTokens);
    take(f.cache_read_tokens, e.cache_read_tokens, SummaryEvent::kCacheRead);
    take(f.cache_write_tokens, e.cache_write_tokens, SummaryEvent::kCacheWrite);
    take(f.tenant_id, e.tenant_id, SummaryEvent::kTenant);
    if (f.model) e.present |= SummaryEvent::kModel;
    if (f.external_trace_id) {
      const std::string& text = decoded(*f.external_trace_id);
      e.external_trace_at = intern(text);
      e.external_trace_len = static_cast<uint32_t>(text.size());
      e.present |= SummaryEvent::kExternalTrace;
    }
    return e;
  }

  std::vector<TraceSummary> summaries(const std::map<SpanKey, SpanFields>& patches, const SpanQuery& query);

 private:
  // A decoded text as it is; raw record bytes decoded like the record decoder.
  const std::string& decoded(const std::string& text) { return text; }
  const std::string& decoded(std::string_view raw) {
    text_.clear();
    append_utf8_lossy(text_, raw);
    return text_;
  }

  // Consecutive events of a trace usually carry the same external id: it is
  // stored once while it repeats.
  uint64_t intern(const std::string& text) {
    if (last_text_len_ == text.size() && pool_.compare(last_text_at_, last_text_len_, text) == 0) {
      return last_text_at_;
    }
    last_text_at_ = pool_.size();
    last_text_len_ = text.size();
    pool_.append(text);
    return last_text_at_;
  }

  std::string text_;  // scratch for decoded texts
  U64Set seen_;
  std::vector<EventOrder> order_;
  std::vector<SummaryEvent> events_;
  std::string pool_;
  uint64_t last_text_at_ = 0;
  size_t last_text_len_ = SIZE_MAX;
};

std::vector<TraceSummary> SummaryFold::summaries(const std::map<SpanKey, SpanFields>& patches,
                                                 const SpanQuery& query) {
  std::sort(order_.begin(), order_.end());
  struct Coverage {
    uint64_t read_total = 0, write_total = 0, read_reported = 0, write_reported = 0, llm = 0;
  };
  std::vector<TraceSummary> out;
  std::vector<Coverage> cover;
  for (size_t i = 0; i < order_.size();) {
    const SpanKey key{order_[i].trace_id, order_[i].span_id};
    SummaryEvent f;
    for (; i < order_.size() && order_[i].trace_id == key.trace_id && order_[i].span_id == key.span_id; ++i) {
      f.merge_from(events_[order_[i].index]);
    }
    if (auto it = patches.find(key); it != patches.end()) f.merge_from(compact(it->second));
    if (query.tenant_id && !((f.present & SummaryEvent::kTenant) && f.tenant_id == *query.tenant_id)) continue;

    if (out.empty() || out.back().trace_id != key.trace_id) {
      out.emplace_back();
      out.back().trace_id = key.trace_id;
      cover.emplace_back();
    }
    TraceSummary& t = out.back();
    Coverage& c = cover.back();
    if (!t.external_trace_id && (f.present & SummaryEvent::kExternalTrace)) {
      t.external_trace_id = pool_.substr(f.external_trace_at, f.external_trace_len);
    }
    ++t.span_count;
    if (f.present & SummaryEvent::kDuration) {
      t.total_duration_ns = saturating_add(t.total_duration_ns, f.duration_ns);
      t.max_duration_ns = std::max(t.max_duration_ns, f.duration_ns);
    }
    if ((f.present & SummaryEvent::kStatus) && f.status != 0) ++t.error_count;
    if (f.present & SummaryEvent::kInputTokens) {
      t.total_input_tokens = saturating_add(t.total_input_tokens, f.input_tokens);
    }
    if (f.present & SummaryEvent::kOutputTokens) {
      t.total_output_tokens = saturating_add(t.total_output_tokens, f.output_tokens);
    }
    constexpr uint16_t kLlm = SummaryEvent::kModel | SummaryEvent::kInputTokens | SummaryEvent::kOutputTokens |
                              SummaryEvent::kCacheRead | SummaryEvent::kCacheWrite;
    if (f.present & kLlm) {
      ++c.llm;
      if (f.present & SummaryEvent::kCacheRead) {
        c.read_total = saturating_add(c.read_total, f.cache_read_tokens);
        ++c.read_reported;
      }
      if (f.present & SummaryEvent::kCacheWrite) {
        c.write_total = saturating_add(c.write_total, f.cache_write_tokens);
        ++c.write_reported;
      }
    }
  }
  for (size_t i = 0; i < out.size(); ++i) {
    const Coverage& c = cover[i];
    TraceSummary& t = out[i];
    if (c.read_reported) t.total_cache_read_tokens = c.read_total;
    if (c.write_reported) t.total_cache_write_tokens = c.write_total;
    t.cache_read_reported_spans = c.read_reported;
    t.cache_write_reported_spans = c.write_reported;
    t.total_llm_spans = c.llm;
  }
  return out;
}

}  // namespace

Result<std::vector<TraceSummary>> SpanReader::list_traces(const Snapshot& snapshot, const SpanQuery& query) {
  const uint32_t mask = kProjectListTraces | (query.tenant_id ? kProjectTenantBit : 0);
  SummaryFold fold;
  FoldReadStats stats;
  std::map<SpanKey, SpanFields> patches;
  auto sink = [&fold](FoldInput&& in) { fold.add(in); };
  std::vector<StagedEvent> staged;
  for (const auto& [id, entry] : snapshot.manifest().segments) {
    if (!(static_cast<int64_t>(entry.max_ts) >= query.start && query.end >= static_cast<int64_t>(entry.min_ts))) {
      continue;
    }
    // Read in place where the general scan would read the whole segment (no
    // time-restricted scan applies); a segment that fails is scanned again
    // the general way, which reports it.
    bool read = false;
    if (query.unbounded_in_time() || entry.delete_seq != 0) {
      const DeletionVec& deleted = *entry.deletions;
      staged.clear();
      read = segments_.scan_record_summaries(id, [&](uint32_t ordinal, const RecordSummaryView& r) {
        if (deleted.is_deleted(ordinal) || (query.trace_id && *query.trace_id != r.trace_id)) return;
        staged.push_back(fold.stage(r));
      });
      if (read) {
        for (const StagedEvent& e : staged) fold.add(e);
      }
    }
    if (!read) RETURN_IF_ERROR(scan_segment_inputs(id, entry, query, mask, stats, sink));
    if (entry.chunk) {
      for (const auto& [key, patch] : entry.chunk->patches) {
        if (!query.trace_id || *query.trace_id == key.trace_id) patches[key].merge_from(patch);
      }
    }
  }
  memtable_window_inputs(snapshot, query, stats, sink);
  return fold.summaries(patches, query);
}

}  // namespace zr
