// ReadModels: construction, feeding durable records into every model, the
// gaps a rebuild left, and asking the rollup; see read_models.h.
#include "engine/read_models.h"

#include "util/heap_trim.h"
#include "util/run_beside.h"
#include "engine/key_blooms.h"
#include "engine/live_memtable.h"
#include "segstore/seg_fold_cache.h"
#include "text/bm25_part_store.h"
#include "text/bm25_text_index.h"
#include "text/chinese_tokenizer.h"

namespace zr {

ReadModels::ReadModels(const EnginePaths& paths, Current& current, SegmentStore& segments,
                       const LiveMemTable& memtable, KeyBlooms& blooms, SegFoldCache& fold_cache, WriteGate& gate,
                       FileSystem* fs)
    : paths_(paths),
      fs_(fs),
      current_(current),
      segments_(segments),
      memtable_(memtable),
      blooms_(blooms),
      fold_cache_(fold_cache),
      gate_(gate),
      text_index_(std::make_shared<Bm25TextIndex>(std::make_unique<ChineseTokenizer>(), fs)),
      session_index_(std::make_unique<SharedSessionIndex>(true)) {}

ReadModels::~ReadModels() = default;

// ---- Feeding records.

void ReadModels::index_text_of(const WalRecord& record, std::string& text) {
  // The span's texts in a fixed order, joined by single spaces.
  const SpanFields& f = record.fields;
  text.clear();
  bool any = false;
  for (const OptStr* t : {&f.input_text, &f.output_text, &f.span_name, &f.agent_name, &f.tool_name, &f.model}) {
    if (*t) {
      if (any) text.push_back(' ');
      text.append(**t);
      any = true;
    }
  }
  for (const std::string& line : f.logs) {
    if (any) text.push_back(' ');
    text.append(line);
    any = true;
  }
  if (any) {
    text_index_->index_event(record.event_id(), record.key(), text);
  } else {
    text_index_->mark_event(record.event_id());
  }
}

void ReadModels::apply_record_models(const WalRecord& record, bool with_rollup, bool with_filter, bool with_session) {
  // A model that is not ready takes no records: its rebuild, before its next
  // use, reads them from the memtable. A file-backed model that cannot take
  // a record (its file failed a checksum) is dropped and rebuilt so.
  if (with_filter && is_filter_ready()) {
    Status st;
    {
      std::lock_guard<std::mutex> lock(filter_mu_);
      st = filter_index_.apply_record(record);
    }
    if (!st.is_ok()) drop_damaged_read_model(kFilter, st.message());
  }
  if (with_rollup && is_rollup_ready()) {
    Status st;
    {
      std::lock_guard<std::mutex> lock(rollup_mu_);
      st = rollup_index_.apply_record(record);
    }
    if (!st.is_ok()) drop_damaged_read_model(kRollup, st.message());
  }
  if (with_session) session_index_->apply_record(record);
}

void ReadModels::index_record_inner(const WalRecord& record, bool with_rollup, bool with_filter) {
  std::string text;
  index_text_of(record, text);
  apply_record_models(record, with_rollup, with_filter);
}

void ReadModels::index_records(std::span<const WalRecord> records, const std::function<void()>& also) {
  indexed_since_merge_step_ += records.size();
  // Tokenising is the larger half of the work and the text index locks only
  // to add a record's counted terms, so it runs on a second thread with the
  // session index while this one feeds the filter and rollup models and then
  // runs `also` (the flush's segment write), which weighs about as much.
  // Each side keeps batch order, so every model ends as a sequential pass
  // would leave it.
  run_beside(
      records.size() >= kParallelIndexMin,
      [this, records] {
        std::string text;
        for (const WalRecord& record : records) {
          index_text_of(record, text);
          session_index_->apply_record(record);
        }
      },
      [this, records, &also] {
        for (const WalRecord& record : records) apply_record_models(record, true, true, false);
        if (also) also();
      });
}

void ReadModels::persist_parts() {
  // Whether there is an in-memory part to write (a flush after reads alone
  // has none, and then frees nothing worth handing back).
  bool had_memory = false;
  if (auto* text = dynamic_cast<Bm25TextIndex*>(text_index_.get())) had_memory = !text->memory_empty();
  had_memory = had_memory || with_filter_index([](FilterAttrsIndex& f) { return f.memory_rows() > 0; }) ||
               with_rollup_index([](TraceAggregateRollupIndex& r) { return r.memory_rows() > 0; });
  // The text part, the largest (about two thirds of a save when profiled),
  // is written on a second thread beside the rollup and filter parts: the
  // models share no state, as when a batch is indexed.
  run_beside(
      true, [this] { persist_bm25_segments(); },
      [this] {
        persist_trace_rollup_segments();
        persist_filter_attrs_segments();
      });
  persist_seg_key_bloom_segments();
  // The in-memory parts just written were the largest holders of memory.
  if (had_memory) return_free_heap_pages();
}

// ---- Gaps left by rebuilds.

void ReadModels::note_model_gap(SegmentId id, const std::string& error) {
  std::lock_guard<std::mutex> lock(model_gaps_mu_);
  model_gaps_.insert_or_assign(id, error);
}

Status ReadModels::check_complete(const Manifest& manifest) const {
  std::lock_guard<std::mutex> lock(model_gaps_mu_);
  for (const auto& [id, error] : model_gaps_) {
    if (manifest.segments.contains(id)) return Status::error(error);
  }
  return Status::ok();
}

// ---- Asking the rollup.

bool ReadModels::ask_rollup(const std::function<bool(TraceAggregateRollupIndex&)>& ask) {
  // A page found damaged fails the read; the rollup is then rebuilt and
  // asked again. False when it cannot answer: the caller scans.
  for (int round = 0; round < 2; ++round) {
    ensure_trace_rollup_current();
    if (!is_rollup_ready()) return false;  // could not be made current
    // Built without a segment it could not read: the caller's scan reports it.
    if (!check_complete(*current_.manifest()).is_ok()) return false;
    {
      std::lock_guard<std::mutex> lock(rollup_mu_);
      if (ask(rollup_index_)) return true;
    }
    if (!drop_if_damaged(kRollup)) return false;
  }
  return false;
}

std::optional<std::vector<RollupSession>> ReadModels::rollup_sessions(const RollupSessionQuery& query) {
  std::lock_guard<std::mutex> lock(rollup_mu_);
  return rollup_index_.query_sessions(query);
}

}  // namespace zr
