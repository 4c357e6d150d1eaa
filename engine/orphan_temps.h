// Temporary files left behind by saves that never finished, because their
// process was killed: posting runs of the filter index save, segment index
// temporaries, lock directories moved aside for removal, and the fixed-name
// temporaries of whole-file replacements. Names that carry their writer's pid
// are removed once that process is gone; fixed names, whose writer cannot be
// told, only when they are old and the caller holds the write lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/file_system.h"

namespace zr {

// A fixed-name temporary untouched for this long is no save in progress.
constexpr uint64_t kUnownedTempAgeNs = 3600ull * 1'000'000'000ull;

struct OrphanSweep {
  uint64_t removed = 0;  // files and directories
  uint64_t bytes = 0;    // of the removed regular files
};

enum class OrphanScope {
  kOwned,  // only names that carry a pid, in the data directory itself
  kAll,    // also the segments directory and the fixed-name temporaries
};

// The writer pid carried by a temporary name, for the names that carry one:
// "{stem}.postings-{pid}-{ns}.run-{n}", "seg-{id}.{pid}.{n}.idx.tmp" and the
// moved-aside lock directories.
std::optional<uint32_t> temp_owner_pid(std::string_view name);
// A temporary whose name does not tell its writer: "{name}.tmp" (manifest,
// metadata, WAL state, sidecars, segment data).
bool is_unowned_temp(std::string_view name);

// Removes the orphaned temporaries of a data directory, listing, describing
// and removing through `fs`. The caller holds the process lock "write" (with
// kAll, nobody else can be replacing a file). Logs "orphan_temps_removed" at
// INFO when anything was removed.
OrphanSweep remove_orphan_temps(FileSystem& fs, const std::string& data_dir, const std::string& segments_dir,
                                OrphanScope scope);

}  // namespace zr
