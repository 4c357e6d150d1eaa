// ReadModelAccess: what the route handlers may ask of the read models
// directly (the session list's models), and nothing else. Span reads that
// use the read models go through SpanAccess.
#pragma once

#include <optional>
#include <vector>

#include "util/result.h"
#include "console/shared_session_index.h"
#include "sidecars/trace_rollup_index.h"
#include "manifest/manifest.h"

namespace zr {

class ReadModelAccess {
 public:
  virtual ~ReadModelAccess() = default;

  // Fails when a read-model rebuild had to leave out a segment of
  // `manifest` (it could not be read): answers from the read models would
  // miss its rows. Cheap when no rebuild left anything out.
  virtual Status check_complete(const Manifest& manifest) const = 0;
  // Makes the trace rollup current (loaded or rebuilt) if it is not; a
  // failure to take the write locks leaves it as it was.
  virtual void ensure_rollup_current() = 0;
  // The rollup's sessions for `query`, asked under the rollup's mutex;
  // nothing when the rollup cannot answer.
  virtual std::optional<std::vector<RollupSession>> rollup_sessions(const RollupSessionQuery& query) = 0;
  // The session index of the console's session list.
  virtual SharedSessionIndex& session_index() = 0;
};

}  // namespace zr
