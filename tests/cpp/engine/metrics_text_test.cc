// The metrics text against the engine's own accessors: after ingests,
// flushes, reads that fill the fold cache and the key filters, and with a
// snapshot pinned, every sample line reports what the engine holds.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "engine/coordinator.h"
#include "metadata/metadata_store.h"
#include "segstore/seg_fold_cache.h"
#include "engine_test_util.h"

namespace zr {
namespace {

using testing_util::record;
using testing_util::TempDir;

// Sample lines (neither comments nor blank) as name -> value text.
std::map<std::string, std::string> samples(const std::string& text) {
  // Maps each metric name to its value text. The map is keyed by name, so a repeated name keeps
  // only its last value.
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The line is split at its first space: the name comes before it and the value text is
    // everything after. A line with no space gives npos, so the name is the whole line, and npos +
    // 1 wraps to 0, so the value is the whole line too.
    const size_t space = line.find(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

uint64_t num(const std::map<std::string, std::string>& m, const std::string& name) {
  auto it = m.find(name);
  // EXPECT_NE records a failure for a missing name but lets the test go on. Returning UINT64_MAX
  // then makes the caller's comparison fail too, instead of dereferencing end(). std::stoull
  // throws if the value text does not start with a number.
  EXPECT_NE(it, m.end()) << name;
  return it == m.end() ? UINT64_MAX : std::stoull(it->second);
}

TEST(MetricsText, ValuesMatchEngineState) {
  TempDir dir;
  auto opened = WriteCoordinator::open_durable_inner(dir.str(), std::chrono::seconds(5));
  ASSERT_TRUE(opened.is_ok()) << opened.message();
  std::shared_ptr<WriteCoordinator> engine = opened.value();
  ASSERT_TRUE(engine->recover().is_ok());

  // Three segments of 600 spans each (large candidate sets go through the
  // fold cache) and a memtable of 3 rows.
  for (uint64_t seg = 0; seg < 3; ++seg) {
    std::vector<WalRecord> batch;
    for (uint64_t i = 0; i < 600; ++i) {
      WalRecord r = record(seg + 1, i + 1, static_cast<int64_t>(1000 * seg + i));
      r.fields.tenant_id = 4;
      r.fields.attrs["project_id"] = "\"p\"";
      batch.push_back(std::move(r));
    }
    ASSERT_TRUE(engine->ingest(std::move(batch)).is_ok());
    ASSERT_TRUE(engine->flush_memtable().is_ok());
  }
  // These three rows stay unflushed, so they are what zr_memtable_rows reports. The indexed read
  // below expects 3 × 600 = 1800 spans, so these rows are not among its matches.
  ASSERT_TRUE(engine->ingest({record(9, 1, 5), record(9, 2, 6), record(9, 3, 7)}).is_ok());

  // The pinned snapshot is the single active reader checked below. Releasing it at the end must
  // bring zr_readers_active back to 0.
  SnapshotPtr pinned = engine->pin_snapshot().value();
  SearchFilter filter;
  filter.tenant_id = 4;
  filter.attrs["project_id"] = "\"p\"";
  auto [spans, stats] = engine->spans().read_spans_query_indexed(*pinned, SpanQuery{}, filter, kProjectAll).value();
  EXPECT_EQ(spans.size(), 1800u);

  const auto m = samples(engine->metrics());
  // Pinning the count catches a metric that is added to or dropped from the text without being
  // checked here.
  EXPECT_EQ(m.size(), 27u);
  EXPECT_EQ(num(m, "zr_manifest_version"), engine->current()->version());
  EXPECT_EQ(num(m, "zr_segments_live"), engine->current()->manifest()->segments.size());
  EXPECT_EQ(num(m, "zr_segments_live"), 3u);
  EXPECT_EQ(num(m, "zr_memtable_rows"), engine->memtable_len());
  EXPECT_EQ(num(m, "zr_memtable_rows"), 3u);
  EXPECT_EQ(num(m, "zr_segments_dead"), engine->dead_count());
  EXPECT_EQ(num(m, "zr_readers_active"), 1u);
  EXPECT_EQ(num(m, "zr_wal_committed_tail"), engine->current()->committed_tail());
  // 1803 = 3 segments × 600 rows + the 3 memtable rows, all committed.
  EXPECT_EQ(num(m, "zr_wal_committed_tail"), 1803u);
  EXPECT_EQ(num(m, "zr_fold_cache_entries"), engine->fold_cache().len());
  uint64_t blooms = 0;
  // Counts the live segments whose key bloom is loaded, which the indexed read above filled.
  for (const auto& [id, entry] : engine->current()->manifest()->segments) blooms += engine->key_blooms().get(id) ? 1 : 0;
  EXPECT_EQ(num(m, "zr_seg_bloom_count"), blooms);
  EXPECT_EQ(blooms, 3u);
  // The filter-index figures are compared inside the accessor's callback, because that is where
  // the index is reachable.
  engine->read_models().with_filter_index([&](FilterAttrsIndex& f) {
    EXPECT_EQ(num(m, "zr_filter_attrs"), f.row_count());
    EXPECT_EQ(num(m, "zr_filter_attr_postings"), f.posting_count());
    EXPECT_EQ(num(m, "zr_filter_attr_disabled_postings"), f.disabled_count());
    return 0;
  });
  // The filter index counts the 3 memtable rows as well as the 1800 flushed ones.
  EXPECT_EQ(num(m, "zr_filter_attrs"), 1803u);
  EXPECT_EQ(num(m, "zr_read_model_filter_ready"), 1u);
  EXPECT_EQ(num(m, "zr_datasets"), engine->metadata().counts().datasets);

  pinned.reset();
  // The metrics text is rendered anew on each call, so the released snapshot shows at once.
  EXPECT_EQ(num(samples(engine->metrics()), "zr_readers_active"), 0u);
}

}  // namespace
}  // namespace zr
