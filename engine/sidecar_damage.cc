// ReadModels and damaged sidecar files. Every sidecar read is checked
// against a CRC-32 of the page, block, row or posting group it reads. A
// mismatch makes the model not ready: the answer that met it is thrown away,
// the model is rebuilt from segments and memtable by the ordinary rebuild
// path and asked again, and its file is not loaded again until a save has
// replaced it. So a damaged file never answers and is never saved over.
#include "util/olog.h"
#include "engine/read_models.h"

namespace zr {

namespace {

const char* damaged_event(int which) {
  switch (which) {
    case 0:
      return "bm25_cache_damaged";
    case 1:
      return "filter_attrs_cache_damaged";
    case 2:
      return "trace_rollup_cache_damaged";
    default:
      return "segment_bloom_cache_damaged";
  }
}

}  // namespace

bool ReadModels::file_damaged(Sidecar which) const {
  std::lock_guard<std::mutex> lock(ready_mu_);
  return file_damaged_[which];
}

void ReadModels::file_replaced(Sidecar which) {
  std::lock_guard<std::mutex> lock(ready_mu_);
  file_damaged_[which] = false;
}

void ReadModels::drop_damaged_read_model(Sidecar which, const std::string& reason) {
  bool was_current = false;
  {
    std::lock_guard<std::mutex> lock(ready_mu_);
    file_damaged_[which] = true;
    if (which == kFilter) {
      was_current = filter_ready_;
      filter_ready_ = false;
    } else if (which == kRollup) {
      was_current = rollup_ready_;
      rollup_ready_ = false;
    }
  }
  if (which == kBm25 || which == kBloom) {
    std::lock_guard<std::mutex> lock(scan_mu_);
    was_current = !scan_indexes_stale_;
    scan_indexes_stale_ = true;
  }
  // Several readers may meet the same damage; the first one reports it.
  if (was_current) olog::log(olog::ERROR, damaged_event(which), {{"error", reason}, {"action", "rebuild"}});
}

bool ReadModels::drop_if_damaged(Sidecar which) {
  std::optional<std::string> damage;
  if (which == kFilter) {
    std::lock_guard<std::mutex> lock(filter_mu_);
    if (const std::string* d = filter_index_.damage()) damage = *d;
  } else if (which == kRollup) {
    std::lock_guard<std::mutex> lock(rollup_mu_);
    if (const std::string* d = rollup_index_.damage()) damage = *d;
  } else if (which == kBm25) {
    damage = text_index_->damage();
  }
  if (!damage) return false;
  drop_damaged_read_model(which, *damage);
  return true;
}

bool ReadModels::try_ask_filter_index(const std::function<void(FilterAttrsIndex&)>& ask) {
  // The second round asks the index the first round's damage made rebuild.
  for (int round = 0; round < 2; ++round) {
    ensure_filter_attrs_current();
    if (!is_filter_ready()) return false;
    std::string damage;
    {
      std::lock_guard<std::mutex> lock(filter_mu_);
      ask(filter_index_);
      const std::string* d = filter_index_.damage();
      if (d == nullptr) return true;
      damage = *d;
    }
    drop_damaged_read_model(kFilter, damage);
  }
  return false;
}

void ReadModels::ask_filter_index(const std::function<void(FilterAttrsIndex&)>& ask) {
  if (try_ask_filter_index(ask)) return;
  // The index could not be rebuilt (the write locks were not to be had):
  // answer from the segments and memtable of a fresh snapshot instead.
  SnapshotPtr snapshot = current_.pin_snapshot();
  FilterAttrsIndex scratch = filter_attrs_from_snapshot(*snapshot);
  ask(scratch);
}

}  // namespace zr
