// ReadModels: the merges of read-model parts advance a bounded step
// per write call. A save starts a merge when enough parts of one size have
// gathered; every ingest then does a step of its work on the calling thread,
// so no call pays for a whole merge and no thread outlives its call. A text
// merge does at least ZR_PART_MERGE_STEP postings a call, and more in
// proportion to the events the call indexed, so that merges keep pace with
// the parts ingest writes (otherwise parts pile up, and with them the cost
// of every search and open). A filter or rollup step passes about
// ZR_PART_MERGE_STEP / kRowWork rows: the filter's merge gathers them as
// the parts encode them, the rollup's writes them straight into the merged
// file. A merged filter or rollup part is named by the model's catalog as
// soon as it is complete; the text index's by its next save. After a merge
// ends the heap's free pages go back to the system.
#include <algorithm>

#include "util/file_util.h"
#include "util/heap_trim.h"
#include "engine/read_models.h"
#include "util/olog.h"
#include "text/bm25_part_store.h"
#include "text/env_budget.h"

namespace zr {
namespace {

// A filter or rollup row costs about as much to gather and write again as
// this many text postings.
constexpr uint64_t kRowWork = 8;

}  // namespace

template <typename WithIndex>
bool ReadModels::advance_model_merge(const char* model, const std::string& dir, ModelPartsState& state,
                                     WithIndex&& with_index) {
  Result<std::optional<ModelPartMerged>> step = std::optional<ModelPartMerged>();
  bool damaged = false;
  with_index([&](auto& index) {
    if (!index.merging()) return;
    step = index.step_merge(*fs_, dir, std::max<uint64_t>(1, part_merge_step() / kRowWork));
    damaged = index.damage() != nullptr;
  });
  if (!step.is_ok()) {
    olog::log(olog::WARN, (std::string(model) + "_parts_merge_failed").c_str(), {{"error", step.message()}});
    // The merged file, if written, is not named by any catalog.
    if (damaged) drop_if_damaged(std::string_view(model) == "filter_attrs" ? kFilter : kRollup);
    return true;
  }
  if (!step.value()) return false;
  const ModelPartMerged& done = *step.value();
  // The catalog names the merged part instead of its inputs, which it
  // covers exactly; a catalog that is no longer the one this process wrote
  // makes the next save write the whole model instead.
  Result<ModelPartCatalog> disk = model_parts::load_catalog(*fs_, dir);
  std::optional<ModelPartCatalog> next;
  if (state.on_disk && disk && *disk == *state.on_disk) next = model_parts::with_merged(*disk, done.inputs, done.merged);
  if (!next || !model_parts::save_catalog(*fs_, dir, *next).is_ok()) {
    state.rewrite_all = true;
    return true;
  }
  state.on_disk = next;
  model_parts::remove_unlisted(*fs_, dir, *next);
  olog::log(olog::INFO, (std::string(model) + "_parts_merged").c_str(),
            {{"parts", uint64_t{done.inputs.size()}}, {"into", done.merged.number}, {"rows", done.merged.rows},
             {"live_parts", uint64_t{next->parts.size()}}});
  return true;
}

void ReadModels::advance_part_merges_locked() {
  const uint64_t new_events = indexed_since_merge_step_;
  indexed_since_merge_step_ = 0;
  bool ended = false;
  if (bm25_parts_ && bm25_parts_->merging()) {
    if (auto* text = dynamic_cast<Bm25TextIndex*>(text_index_.get())) {
      ended = bm25_parts_->advance_merge(*text, part_merge_step(), new_events);
    }
  }
  if (!paths_.dir.empty()) {
    ended |= advance_model_merge("filter_attrs", path_join(paths_.dir, "filter"), filter_parts_, [this](auto&& f) {
      std::lock_guard<std::mutex> lock(filter_mu_);
      f(filter_index_);
    });
    ended |= advance_model_merge("trace_rollup", path_join(paths_.dir, "rollup"), rollup_parts_, [this](auto&& f) {
      std::lock_guard<std::mutex> lock(rollup_mu_);
      f(rollup_index_);
    });
  }
  if (ended) return_free_heap_pages();
}

}  // namespace zr
