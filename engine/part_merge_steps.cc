// ReadModels: the merges of read-model parts advance a bounded step
// per write call. A save starts a merge when enough parts of one size have
// gathered; every ingest then does at most about ZR_PART_MERGE_STEP units of
// its work (text postings; filter and rollup rows, kRowWork each), the
// filter's on the calling thread beside the text's and rollup's on a second
// one, so no call pays for a whole merge and no thread outlives its call. A merged filter or rollup part is named by the model's catalog
// as soon as it is complete; the text index's by its next save.
#include <algorithm>

#include "util/file_util.h"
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
void ReadModels::advance_model_merge(const char* model, const std::string& dir, ModelPartsState& state,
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
    return;
  }
  if (!step.value()) return;
  const ModelPartMerged& done = *step.value();
  // The catalog names the merged part instead of its inputs, which it
  // covers exactly; a catalog that is no longer the one this process wrote
  // makes the next save write the whole model instead.
  Result<ModelPartCatalog> disk = model_parts::load_catalog(*fs_, dir);
  std::optional<ModelPartCatalog> next;
  if (state.on_disk && disk && *disk == *state.on_disk) next = model_parts::with_merged(*disk, done.inputs, done.merged);
  if (!next || !model_parts::save_catalog(*fs_, dir, *next).is_ok()) {
    state.rewrite_all = true;
    return;
  }
  state.on_disk = next;
  model_parts::remove_unlisted(*fs_, dir, *next);
  olog::log(olog::INFO, (std::string(model) + "_parts_merged").c_str(),
            {{"parts", uint64_t{done.inputs.size()}}, {"into", done.merged.number}, {"rows", done.merged.rows},
             {"live_parts", uint64_t{next->parts.size()}}});
}

void ReadModels::advance_part_merges_locked() {
  // The text and rollup steps run on a second thread beside the filter's
  // when both sides have one: the models share no state, as when their parts
  // are saved.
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
  run_beside(
      filter_merging && others_merging,
      [this, with_dir] {
        if (bm25_parts_ && bm25_parts_->merging()) {
          if (auto* text = dynamic_cast<Bm25TextIndex*>(text_index_.get())) bm25_parts_->advance_merge(*text, part_merge_step());
        }
        if (!with_dir) return;
        advance_model_merge("trace_rollup", path_join(paths_.dir, "rollup"), rollup_parts_, [this](auto&& f) {
          std::lock_guard<std::mutex> lock(rollup_mu_);
          f(rollup_index_);
        });
      },
      [this, with_dir] {
        if (!with_dir) return;
        advance_model_merge("filter_attrs", path_join(paths_.dir, "filter"), filter_parts_, [this](auto&& f) {
          std::lock_guard<std::mutex> lock(filter_mu_);
          f(filter_index_);
        });
      });
}

}  // namespace zr
