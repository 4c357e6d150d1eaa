// Sweeping the temporaries of killed saves out of a data directory.
#include "engine/orphan_temps.h"

#include <sys/stat.h>

#include <vector>

#include "util/file_util.h"
#include "core/ids.h"
#include "util/olog.h"
#include "process_lock/process_lock.h"

namespace zr {
namespace {

// Splits off the leading run of decimal digits of `s` (no sign).
std::optional<uint64_t> take_number(std::string_view& s) {
  // Counts the leading digits. With none, `s` is left untouched and nullopt is returned. Once
  // digits are found they are consumed whatever parse_u64_decimal returns.
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  if (n == 0) return std::nullopt;
  auto v = parse_u64_decimal(s.substr(0, n));
  s.remove_prefix(n);
  return v;
}

// Consumes `lit` only on a match; on a mismatch `s` is unchanged.
bool take(std::string_view& s, std::string_view lit) {
  if (!s.starts_with(lit)) return false;
  s.remove_prefix(lit.size());
  return true;
}

std::optional<uint32_t> as_pid(std::optional<uint64_t> v) {
  // Values that do not fit 32 bits, such as 4294967296, are no pid.
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

// "{stem}.postings-{pid}-{ns}.run-{n}" (the filter index's external sort).
std::optional<uint32_t> posting_run_pid(std::string_view name) {
  // The last occurrence is used, so a stem that itself contains ".postings-" still parses. For
  // "a.postings-123-456.run-7" the tail after the 10-character marker is "123-456.run-7", and the
  // pid is 123.
  size_t at = name.rfind(".postings-");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view s = name.substr(at + 10);
  auto pid = take_number(s);
  if (!take(s, "-") || !take_number(s) || !take(s, ".run-") || !take_number(s) || !s.empty()) return std::nullopt;
  return as_pid(pid);
}

// "seg-{id}.{pid}.{n}.idx.tmp" (a segment key index being written).
std::optional<uint32_t> index_tmp_pid(std::string_view name) {
  std::string_view s = name;
  if (!take(s, "seg-") || !take_number(s) || !take(s, ".")) return std::nullopt;
  auto pid = take_number(s);
  // The name must end exactly in ".idx.tmp". "seg-5.4242.0.idx.tmp" gives pid 4242, while
  // "seg-5.4242.idx.tmp" fails because its third number is missing.
  if (!take(s, ".") || !take_number(s) || s != ".idx.tmp") return std::nullopt;
  return as_pid(pid);
}

// The stat is taken once at listing; the removal decision and the byte count both use this
// snapshot.
struct Entry {
  std::string path;
  bool is_dir = false;
  struct stat st;
};

// Calls fn(name, entry) for every entry of `dir` that can be described.
template <typename Fn>
void for_each_entry(FileSystem& fs, const std::string& dir, Fn&& fn) {
  Result<std::vector<DirEntry>> entries = fs.list_dir(dir);
  // An unlistable directory is skipped without error.
  if (!entries) return;
  for (const DirEntry& e : *entries) {
    Entry entry{path_join(dir, e.name), e.is_dir, {}};
    Result<struct stat> st = fs.stat(entry.path);
    // Entries that are gone or unreadable since the listing are skipped.
    if (!st) continue;
    entry.st = *st;
    fn(std::string_view(e.name), entry);
  }
}

uint64_t mtime_ns(const struct stat& st) {
  // Times before the epoch count as 0.
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);
}

void remove_entry(FileSystem& fs, const Entry& e, OrphanSweep& out) {
  // A removed directory counts once and adds no bytes.
  if (e.is_dir) {
    if (fs.remove_all(e.path).is_ok()) ++out.removed;
  } else if (fs.unlink(e.path).is_ok()) {
    ++out.removed;
    out.bytes += static_cast<uint64_t>(e.st.st_size);
  }
}

void sweep_dir(FileSystem& fs, const std::string& dir, bool unowned_too, uint64_t now, OrphanSweep& out) {
  for_each_entry(fs, dir, [&](std::string_view name, const Entry& e) {
    // Pid-carrying names never reach the unowned test below, whatever their age.
    if (auto pid = temp_owner_pid(name)) {
      // Only what a live process may still be writing is kept: a file of
      // this pid older than this process came from an earlier process.
      if (!ProcessLockManager::owner_may_be_alive(*pid, mtime_ns(e.st))) remove_entry(fs, e, out);
      return;
    }
    if (unowned_too && !e.is_dir && S_ISREG(e.st.st_mode) && is_unowned_temp(name)) {
      const uint64_t m = mtime_ns(e.st);
      // The now > m check keeps a file whose mtime is in the future instead of underflowing the
      // subtraction. Otherwise a file qualifies at one hour of age.
      if (now > m && now - m >= kUnownedTempAgeNs) remove_entry(fs, e, out);
    }
  });
}

}  // namespace

std::optional<uint32_t> temp_owner_pid(std::string_view name) {
  // Checked in this order. Any match makes is_unowned_temp reject the name, so
  // "seg-{id}.{pid}.{n}.idx.tmp" is never swept by age.
  if (auto pid = posting_run_pid(name)) return pid;
  if (auto pid = index_tmp_pid(name)) return pid;
  return ProcessLockManager::aside_owner_pid(name);
}

bool is_unowned_temp(std::string_view name) {
  // The size test rejects a name that is only ".tmp".
  return name.size() > 4 && name.ends_with(".tmp") && !temp_owner_pid(name);
}

OrphanSweep remove_orphan_temps(FileSystem& fs, const std::string& data_dir, const std::string& segments_dir,
                                OrphanScope scope) {
  OrphanSweep out;
  const uint64_t now = unix_now_ns();
  const bool all = scope == OrphanScope::kAll;
  // The data directory is always swept for pid-named temporaries; fixed names only with kAll.
  sweep_dir(fs, data_dir, all, now, out);
  if (all && !segments_dir.empty()) sweep_dir(fs, segments_dir, true, now, out);
  if (out.removed > 0) {
    olog::log(olog::INFO, "orphan_temps_removed", {{"files", out.removed}, {"bytes", out.bytes}});
  }
  return out;
}

}  // namespace zr
