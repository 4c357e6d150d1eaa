// ReadModels: the per-event feed of the in-memory read models.
#include "engine/read_models.h"

namespace zr {

void ReadModels::index_record(const WalRecord&, bool, bool) {
  std::lock_guard<std::mutex> lock(mu_);
  ++indexed_events_;
}

void ReadModels::reset() {
  std::lock_guard<std::mutex> lock(mu_);
  indexed_events_ = 0;
}

uint64_t ReadModels::indexed_events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return indexed_events_;
}

}  // namespace zr
