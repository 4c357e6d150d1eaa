// WriteCoordinator::metrics: the engine's counters as the metrics text of
// GET /v1/metrics (Prometheus text exposition). Every value is read under
// its own lock, one lock at a time, or atomically; the text describes this
// process's in-memory view and never touches the directory.
#include <charconv>
#include <string>
#include <string_view>

#include "engine/coordinator.h"
#include "metadata/metadata_store.h"
#include "segstore/seg_fold_cache.h"
#include "manifest/manifest_format.h"

namespace zr {
namespace {

// Emits one metric as a HELP line, a TYPE line and a sample line. Each metric is followed by a
// blank line, except the one marked last, which ends the text with a single newline.
void append_metric(std::string& out, std::string_view name, std::string_view type, std::string_view help,
                   std::string_view value, bool last) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  out.append(name).append(" ").append(value).append(last ? "\n" : "\n\n");
}

// Integer overload; last defaults to false, so only the final call in metrics() passes true.
void append_metric(std::string& out, std::string_view name, std::string_view type, std::string_view help,
                   uint64_t value, bool last = false) {
  append_metric(out, name, type, help, std::to_string(value), last);
}

// The shortest decimal text that reads back as `value`, never in exponent
// form: 0 is "0", one and a half "1.5", a nanosecond "0.000000001".
std::string shortest_decimal(double value) {
  // Fixed notation of a large double can run to over 300 digits, hence the wide buffer. If
  // to_chars still fails, std::to_string is used instead, which prints six decimals.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::to_string(value);
}

}  // namespace

std::string WriteCoordinator::metrics() {
  // All values are gathered before any text is built. Because each is read separately, the numbers
  // may come from slightly different moments rather than one consistent state.
  const uint64_t version = current_->version();
  const uint64_t segments_live = current_->manifest()->segments.size();
  const uint64_t memtable_rows = memtable_len();
  const uint64_t segments_dead = dead_count();
  const uint64_t readers = current_->active_reader_count();
  const uint64_t committed_tail = current_->committed_tail();
  const bool rollup_ready = read_models_->is_rollup_ready();
  const bool filter_ready = read_models_->is_filter_ready();
  // Search counts as ready when the scan state is not stale.
  const bool search_ready = !read_models_->is_scan_stale();
  uint64_t filter_rows = 0, filter_postings = 0, filter_disabled = 0;
  // The three filter counts are read inside one callback, so they describe the same index state.
  read_models_->with_filter_index([&](const FilterAttrsIndex& index) {
    filter_rows = index.row_count();
    filter_postings = index.posting_count();
    filter_disabled = index.disabled_count();
  });
  const uint64_t fold_cache_entries = fold_cache_->len();
  const uint64_t blooms = key_blooms_->size();
  const uint64_t datasets = metadata_->counts().datasets;

  std::string out;
  out.reserve(2048);
  append_metric(out, "zr_manifest_version", "gauge", "Manifest 版本号（每次 commit +1）。", version);
  // FORMAT_VER is the format constant from manifest_format.h, not a value read from the directory.
  append_metric(out, "zr_format_version", "gauge", "数据格式版本（persist::FORMAT_VER，升级迁移用）。", FORMAT_VER);
  append_metric(out, "zr_segments_live", "gauge", "活跃段数（含 sealed/live/compacting）。", segments_live);
  append_metric(out, "zr_memtable_rows", "gauge", "活内存表行数。", memtable_rows);
  append_metric(out, "zr_segments_dead", "gauge", "待回收 dead 段数（compaction 摘下、等水位满足删）。", segments_dead);
  append_metric(out, "zr_readers_active", "gauge", "活跃快照读者数（pin 了某版本的）。", readers);
  append_metric(out, "zr_wal_committed_tail", "counter", "已确认的最大 WAL LSN。", committed_tail);
  append_metric(out, "zr_flush_threshold", "gauge", "内存表自动刷盘阈值（行数）。", kFlushThreshold);
  append_metric(out, "zr_read_model_rollup_ready", "gauge", "rollup 是否已加载到当前进程。", rollup_ready ? 1 : 0);
  append_metric(out, "zr_read_model_filter_ready", "gauge", "attrs 过滤索引是否已加载到当前进程。",
                filter_ready ? 1 : 0);
  append_metric(out, "zr_read_model_search_ready", "gauge", "BM25 和 bloom 是否已加载到当前进程。",
                search_ready ? 1 : 0);
  append_metric(out, "zr_filter_attrs", "gauge", "检索过滤属性边车条目数。", filter_rows);
  append_metric(out, "zr_filter_attr_postings", "gauge", "检索过滤属性 postings 条目数。", filter_postings);
  append_metric(out, "zr_filter_attr_disabled_postings", "gauge", "被预算禁用的过滤属性 postings 数。",
                filter_disabled);
  append_metric(out, "zr_fold_cache_entries", "gauge", "段折叠缓存条目数（解码后的段）。", fold_cache_entries);
  append_metric(out, "zr_seg_bloom_count", "gauge", "段级 key Bloom 条目数。", blooms);
  // Without a process lock manager the whole group of process-lock lines is left out of the
  // output, not written as zeros.
  if (process_locks_) {
    const ProcessLockMetrics& m = *process_locks_->metrics();
    // Relaxed loads suffice because each counter is reported on its own. The counters can
    // therefore disagree slightly with each other.
    auto get = [](const std::atomic<uint64_t>& v) { return v.load(std::memory_order_relaxed); };
    append_metric(out, "zr_process_lock_acquire_total", "counter", "embedded 进程锁 acquire 次数。",
                  get(m.acquire_count));
    append_metric(out, "zr_process_lock_try_acquire_total", "counter", "embedded 进程锁 try_acquire 次数。",
                  get(m.try_acquire_count));
    append_metric(out, "zr_process_lock_wait_total", "counter", "embedded 进程锁发生等待的次数。",
                  get(m.wait_count));
    append_metric(out, "zr_process_lock_active_waiters", "gauge", "当前正在等 embedded 进程锁的线程数。",
                  get(m.active_wait_count));
    // Nanoseconds are turned into seconds, e.g. 1500000000 ns gives "1.5". shortest_decimal keeps
    // the value out of exponent form.
    append_metric(out, "zr_process_lock_wait_seconds_total", "counter", "embedded 进程锁累计等待秒数。",
                  shortest_decimal(static_cast<double>(get(m.wait_ns)) / 1e9), false);
    append_metric(out, "zr_process_lock_timeout_total", "counter", "embedded 进程锁等待超时次数。",
                  get(m.timeout_count));
    append_metric(out, "zr_process_lock_try_busy_total", "counter", "try_acquire 发现锁正忙的次数。",
                  get(m.try_busy_count));
    append_metric(out, "zr_process_lock_stale_cleared_total", "counter", "清掉 stale 进程锁的次数。",
                  get(m.stale_lock_cleared_count));
    append_metric(out, "zr_process_reader_pin_total", "counter", "跨进程 reader pin 创建次数。",
                  get(m.reader_pin_count));
    append_metric(out, "zr_process_reader_stale_cleared_total", "counter", "清掉 stale reader pin 的次数。",
                  get(m.stale_reader_cleared_count));
  }
  // Must stay the final call: last=true drops the blank separator line, so any metric appended
  // after it would run straight on.
  append_metric(out, "zr_datasets", "gauge", "评测数据集数。", datasets, true);
  return out;
}

}  // namespace zr
