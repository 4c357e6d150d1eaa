// WriteGate: how an engine object that must change shared state outside
// the write path (a read model made current on first use, key blooms
// migrated) runs as a writer of the directory. Implemented by the engine.
#pragma once

#include <functional>

#include "util/result.h"

namespace zr {

class WriteGate {
 public:
  virtual ~WriteGate() = default;
  // Process lock "write" (when the engine has a directory) -> the engine's
  // write lock -> catch-up with what other processes wrote -> f. When the
  // process lock cannot be taken, f does not run and the lock's error is
  // returned.
  virtual Status run_caught_up(const std::function<void()>& f) = 0;
};

}  // namespace zr
