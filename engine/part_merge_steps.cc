// ReadModels: the merges of read-model parts advance a bounded step
// per write call. A save starts a merge when enough parts of one size have
// gathered; every ingest then does a step of its work, so no call pays for
// a whole merge and no thread outlives its call. The filter's step runs on
// the calling thread, the text's and rollup's beside it on a second one when
// both sides have a merge in progress. A text merge does at least
// ZR_PART_MERGE_STEP postings a call, and more in proportion to the events
// the call indexed, so that merges keep pace with the parts ingest writes
// (otherwise parts pile up, and with them the cost of every search and
// open). A filter or rollup step passes about ZR_PART_MERGE_STEP / kRowWork
// rows straight into the merged file. A merged filter or rollup part is
// named by the model's catalog as soon as it is complete; the text index's
// by its next save. After a merge ends the heap's free pages go back to the
// system.
#include <algorithm>

#include "util/file_util.h"
#include "util/heap_trim.h"
#include "engine/read_models.h"
#include "util/olog.h"
#include "text/bm25_part_store.h"
#include "text/env_budget.h"
#include "util/run_beside.h"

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
  // The text and rollup steps run on a second thread beside the filter's
  // when both sides have one: the models share no state, as when their parts
  // are saved. Each side records whether a merge of its ended.
  const bool with_dir = !paths_.dir.empty();
  bool filter_merging = false;
  bool others_merging = bm25_parts_ && bm25_parts_->merging();
  if (with_dir) {
    {
      std::lock_guard<std::mutex> lock(filter_mu_);
      filter_merging = filter_index_.merging();
    }
    std::lock_guard<std::mutex> lock(rollup_mu_);
    others_merging = others_merging || rollup_index_.merging();
  }
  bool others_ended = false;
  bool filter_ended = false;
  run_beside(
      filter_merging && others_merging,
      [this, with_dir, new_events, &others_ended] {
        if (bm25_parts_ && bm25_parts_->merging()) {
          if (auto* text = dynamic_cast<Bm25TextIndex*>(text_index_.get())) {
            others_ended = bm25_parts_->advance_merge(*text, part_merge_step(), new_events);
          }
        }
        if (!with_dir) return;
        others_ended |= advance_model_merge("trace_rollup", path_join(paths_.dir, "rollup"), rollup_parts_,
                                            [this](auto&& f) {
                                              std::lock_guard<std::mutex> lock(rollup_mu_);
                                              f(rollup_index_);
                                            });
      },
      [this, with_dir, &filter_ended] {
        if (!with_dir) return;
        filter_ended = advance_model_merge("filter_attrs", path_join(paths_.dir, "filter"), filter_parts_,
                                           [this](auto&& f) {
                                             std::lock_guard<std::mutex> lock(filter_mu_);
                                             f(filter_index_);
                                           });
      });
  if (others_ended || filter_ended) return_free_heap_pages();
}

}  // namespace zr
