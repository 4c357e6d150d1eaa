// The engine driven through the fault-injecting file system: crashes between
// the steps of a flush, failed segment writes and manifest saves, data that
// was never synced, and a full disk. Whatever was acknowledged survives,
// exactly once; what failed is reported and leaves nothing half-visible.
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "api/api_handlers.h"
#include "engine/coordinator.h"
#include "api/engine_json_api.h"
#include "engine_test_util.h"
#include "tests/cpp/util/fault_file_system.h"
#include "wal/wal_format.h"

namespace zr {
namespace {

using testing_util::FaultFileSystem;
using testing_util::FaultOp;
using testing_util::FaultRule;
using testing_util::open_with;
using testing_util::record;
using testing_util::TempDir;

// Span ids the engine answers with; every span must hold exactly one event
// (a record replayed twice would fold into two).
std::set<uint64_t> visible_spans(WriteCoordinator& engine) {
  auto snap = engine.pin_snapshot();
  EXPECT_TRUE(snap.is_ok()) << snap.message();
  auto spans = engine.spans().read_spans_query(**snap, SpanQuery{});
  EXPECT_TRUE(spans.is_ok()) << spans.message();
  std::set<uint64_t> out;
  if (!spans.is_ok()) return out;
  for (const FoldedSpan& s : *spans) {
    EXPECT_EQ(s.event_count, 1u) << "span " << s.span_id;
    out.insert(s.span_id);
  }
  return out;
}

// One data directory on a fault-injecting file system, its engine, and the
// span ids the engine acknowledged.
struct Store {
  TempDir dir;
  FaultFileSystem fs;
  std::shared_ptr<WriteCoordinator> engine = open_with(dir, fs);
  std::set<uint64_t> acked;

  // Ingests `batches` batches of `per_batch` records with span ids from
  // `first`, noting the acknowledged ones.
  void ingest(uint64_t first, int batches, int per_batch) {
    uint64_t span = first;
    for (int b = 0; b < batches; ++b) {
      std::vector<WalRecord> batch;
      std::vector<uint64_t> ids;
      for (int i = 0; i < per_batch; ++i, ++span) {
        batch.push_back(record(7, span, static_cast<int64_t>(1000 + span)));
        ids.push_back(span);
      }
      if (engine->ingest(std::move(batch)).is_ok()) acked.insert(ids.begin(), ids.end());
    }
  }

  // Drops the engine as a crash would (the file system refuses every change
  // from now on), brings the disk back in its durable state and reopens.
  void crash_and_reopen() {
    fs.crash();
    engine.reset();
    fs.reboot();
    engine = open_with(dir, fs);
  }

  std::optional<WalState> wal_state() const { return load_wal_state(dir.file("wal.state")); }

  // Everything acknowledged is visible, once; then the store keeps working:
  // more rows, a flush, another reopen.
  void expect_all_acknowledged_and_working() {
    ASSERT_TRUE(engine);
    EXPECT_EQ(visible_spans(*engine), acked);
    ingest(10000, 3, 10);
    ASSERT_TRUE(engine->flush_memtable().is_ok());
    engine.reset();
    engine = open_with(dir, fs);
    ASSERT_TRUE(engine);
    EXPECT_EQ(visible_spans(*engine), acked);
  }
};

TEST(FaultFsEngine, CrashAtEachStepOfAFlushLosesNothingAcknowledged) {
  struct Case {
    const char* name;
    FaultRule crash_at;
  } cases[] = {
      {"while the segment data is renamed into place", {FaultOp::kRename, "segments/seg-", ".dat", 0, 1, EIO, true}},
      {"segment renamed, its directory not yet synced", {FaultOp::kSync, "", "/segments", 0, 1, EIO, true}},
      {"segment published, manifest not saved", {FaultOp::kRename, "manifest.tmp", "", 0, 1, EIO, true}},
      {"manifest saved, its directory not synced", {FaultOp::kSync, "", "", 0, 1, EIO, true}},
      {"manifest saved, WAL not checkpointed", {FaultOp::kRename, "wal.state.tmp", "", 0, 1, EIO, true}},
      {"WAL checkpoint renamed, directory not synced", {FaultOp::kSync, "", "", 1, 1, EIO, true}},
      {"after the flush", {FaultOp::kWrite, "no such file", "", 0, 0, EIO, true}},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    ASSERT_TRUE(s.engine);
    s.ingest(1, 2, 25);
    ASSERT_TRUE(s.engine->flush_memtable().is_ok());  // an earlier segment and checkpoint
    s.ingest(100, 4, 25);
    ASSERT_EQ(s.acked.size(), 150u);
    // The directory syncs of interest are those of the data directory itself
    // (manifest, then WAL state): name it exactly.
    if (c.crash_at.op == FaultOp::kSync && c.crash_at.path_ends_with.empty()) c.crash_at.path_ends_with = s.dir.str();
    const int rule = s.fs.add_fault(c.crash_at);
    (void)s.engine->flush_memtable();
    if (c.crash_at.count > 0) {
      EXPECT_EQ(s.fs.hits(rule), 1) << "the crash point was not reached";
    }
    s.crash_and_reopen();
    s.expect_all_acknowledged_and_working();
  }
}

TEST(FaultFsEngine, FailedSegmentWriteKeepsRowsAndALaterFlushSucceeds) {
  struct Case {
    const char* name;
    FaultRule fault;
  } cases[] = {
      {"no space for the data file", {FaultOp::kWrite, "segments/seg-", "", 0, 1, ENOSPC, false}},
      {"data file sync fails", {FaultOp::kSync, "segments/seg-", "", 0, 1, EIO, false}},
      {"rename into place fails", {FaultOp::kRename, "segments/seg-", ".dat", 0, 1, EIO, false}},
      {"directory sync fails", {FaultOp::kSync, "", "/segments", 0, 1, EIO, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    ASSERT_TRUE(s.engine);
    s.ingest(1, 3, 20);
    const uint64_t manifest_version = s.engine->current()->version();
    const int rule = s.fs.add_fault(c.fault);
    EXPECT_FALSE(s.engine->flush_memtable().is_ok());
    EXPECT_EQ(s.fs.hits(rule), 1);
    EXPECT_EQ(s.engine->current()->version(), manifest_version);  // nothing committed
    EXPECT_EQ(s.engine->memtable_len(), 60u);                      // nothing evicted
    EXPECT_EQ(visible_spans(*s.engine), s.acked);
    EXPECT_EQ(s.wal_state(), std::nullopt);  // nothing checkpointed

    ASSERT_TRUE(s.engine->flush_memtable().is_ok());
    EXPECT_EQ(s.engine->memtable_len(), 0u);
    EXPECT_EQ(visible_spans(*s.engine), s.acked);
    s.crash_and_reopen();
    s.expect_all_acknowledged_and_working();
  }
}

TEST(FaultFsEngine, FailedManifestSaveLeavesTheWalUncheckpointedAndARestartReplays) {
  struct Case {
    const char* name;
    FaultRule fault;
  } cases[] = {
      {"no space for the manifest", {FaultOp::kWrite, "manifest.tmp", "", 0, 1, ENOSPC, false}},
      {"manifest rename fails", {FaultOp::kRename, "manifest.tmp", "", 0, 1, EIO, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    ASSERT_TRUE(s.engine);
    s.ingest(1, 3, 20);
    const int rule = s.fs.add_fault(c.fault);
    EXPECT_FALSE(s.engine->flush_memtable().is_ok());  // the segment is not yet durable as such
    EXPECT_EQ(s.fs.hits(rule), 1);
    EXPECT_EQ(s.wal_state(), std::nullopt);
    EXPECT_FALSE(file_exists(s.dir.file("manifest.tmp")));
    EXPECT_EQ(visible_spans(*s.engine), s.acked);

    // A restart finds no manifest naming the segment and replays the WAL.
    s.crash_and_reopen();
    ASSERT_TRUE(s.engine);
    EXPECT_EQ(s.engine->memtable_len(), 60u);
    s.expect_all_acknowledged_and_working();
  }
}

TEST(FaultFsEngine, DataNeverSyncedIsLostButEverythingAcknowledgedSurvives) {
  // Crashes after unflushed tails, some after flushes, one after another:
  // each time only the synced state is left.
  Store s;
  ASSERT_TRUE(s.engine);
  uint64_t next = 1;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    s.ingest(next, 5, 30);
    next += 150;
    if (round % 2 == 0) {
      ASSERT_TRUE(s.engine->flush_memtable().is_ok());
    }
    s.ingest(next, 2, 7);
    next += 14;
    s.crash_and_reopen();
    ASSERT_TRUE(s.engine);
    EXPECT_EQ(visible_spans(*s.engine), s.acked);
  }
}

TEST(FaultFsEngine, NoSpaceOnIngestIsReportedAndLeavesNothingHalfVisible) {
  struct Case {
    const char* name;
    FaultRule fault;
    bool cut_fails_too;  // the torn frame cannot be cut off either
  } cases[] = {
      {"WAL write finds the disk full", {FaultOp::kWrite, "wal.log", "", 0, 1, ENOSPC, false}, false},
      {"WAL sync fails", {FaultOp::kSync, "wal.log", "", 0, 1, EIO, false}, false},
      {"disk full and the cut of the torn frame fails too", {FaultOp::kWrite, "wal.log", "", 0, 1, ENOSPC, false}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    ASSERT_TRUE(s.engine);
    s.ingest(1, 2, 10);
    const int rule = s.fs.add_fault(c.fault);
    if (c.cut_fails_too) s.fs.add_fault({FaultOp::kTruncate, "wal.log", "", 0, 1, EIO, false});
    Result<uint64_t> refused = s.engine->ingest({record(7, 500, 5), record(7, 501, 6)});
    EXPECT_EQ(s.fs.hits(rule), 1);
    ASSERT_FALSE(refused.is_ok());
    if (c.fault.error == ENOSPC) {
      EXPECT_NE(refused.message().find("No space left on device"), std::string::npos) << refused.message();
    }
    EXPECT_EQ(visible_spans(*s.engine), s.acked);
    EXPECT_EQ(s.engine->memtable_len(), 20u);

    s.ingest(600, 1, 5);  // the disk has room again
    EXPECT_EQ(s.acked.size(), 25u);
    EXPECT_EQ(visible_spans(*s.engine), s.acked);
    s.crash_and_reopen();
    s.expect_all_acknowledged_and_working();
  }
}

TEST(FaultFsEngine, FlushAfterAFailedManifestSaveSavesItBeforeReportingSuccess) {
  Store s;
  ASSERT_TRUE(s.engine);
  s.ingest(1, 3, 20);
  const int rule = s.fs.add_fault({FaultOp::kRename, "manifest.tmp", "", 0, 1, EIO, false});
  EXPECT_FALSE(s.engine->flush_memtable().is_ok());
  EXPECT_EQ(s.fs.hits(rule), 1);
  EXPECT_EQ(s.engine->memtable_len(), 0u);  // the rows are in the published segment
  EXPECT_FALSE(file_exists(s.dir.file("manifest.dat")));

  // Nothing is left to write, but the manifest is: the retry saves it.
  ASSERT_TRUE(s.engine->flush_memtable().is_ok());
  EXPECT_TRUE(file_exists(s.dir.file("manifest.dat")));
  s.crash_and_reopen();
  ASSERT_TRUE(s.engine);
  EXPECT_EQ(s.engine->memtable_len(), 0u);  // read from the segment, not replayed
  s.expect_all_acknowledged_and_working();
}

std::vector<std::string> annotation_labels(WriteCoordinator& engine) {
  std::vector<std::string> out;
  for (const TraceAnnotation& a : engine.metadata_access().annotations_newest_first({}, 0, 100).items) {
    out.push_back(a.label);
  }
  return out;
}

AnnotationInput annotation(std::string label) {
  AnnotationInput in;
  in.trace_id = 1;
  in.label = std::move(label);
  return in;
}

TEST(FaultFsEngine, FailedMetadataSaveIsReportedAndNothingOfTheChangeRemains) {
  struct Case {
    const char* name;
    FaultRule fault;
    bool crash;  // crash and reboot before the reopen
  } cases[] = {
      {"no space for the new file", {FaultOp::kWrite, "metadata.tmp", "", 0, 1, ENOSPC, false}, false},
      {"new file sync fails", {FaultOp::kSync, "metadata.tmp", "", 0, 1, EIO, false}, false},
      {"rename into place fails", {FaultOp::kRename, "metadata.tmp", "", 0, 1, EIO, false}, false},
      {"rename fails, then a crash", {FaultOp::kRename, "metadata.tmp", "", 0, 1, EIO, false}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    ASSERT_TRUE(s.engine);
    auto first = s.engine->metadata_access().add_annotation(annotation("first"), std::nullopt);
    ASSERT_TRUE(first.is_ok()) << first.message();
    DatasetAssociationInput link;
    link.dataset_id = "d";
    link.trace_id = 1;

    const int rule = s.fs.add_fault(c.fault);
    auto refused = s.engine->metadata_access().add_annotation(annotation("refused"), std::nullopt);
    EXPECT_EQ(s.fs.hits(rule), 1);
    ASSERT_FALSE(refused.is_ok());
    EXPECT_EQ(refused.code(), StatusCode::kInternal);
    s.fs.add_fault(c.fault);
    AnnotationPatch relabel;
    relabel.label = "relabelled";
    EXPECT_FALSE(s.engine->metadata_access().update_annotation(first->annotation_id, std::nullopt, relabel).is_ok());
    s.fs.add_fault(c.fault);
    EXPECT_FALSE(s.engine->metadata_access().add_dataset_association(link, std::nullopt).is_ok());
    EXPECT_EQ(annotation_labels(*s.engine), std::vector<std::string>{"first"});
    EXPECT_EQ(s.engine->metadata_access().dataset_associations_newest_first({}, 0, 10).total, 0u);

    if (c.crash) {
      s.crash_and_reopen();
    } else {
      s.engine.reset();
      s.engine = open_with(s.dir, s.fs);
    }
    ASSERT_TRUE(s.engine);
    EXPECT_EQ(annotation_labels(*s.engine), std::vector<std::string>{"first"});

    // The disk works again: the next write succeeds and takes the next id.
    auto second = s.engine->metadata_access().add_annotation(annotation("second"), std::nullopt);
    ASSERT_TRUE(second.is_ok()) << second.message();
    EXPECT_EQ(second->annotation_id, first->annotation_id + 1);
    ASSERT_TRUE(s.engine->metadata_access().add_dataset_association(link, std::nullopt).is_ok());
    s.crash_and_reopen();
    ASSERT_TRUE(s.engine);
    EXPECT_EQ(annotation_labels(*s.engine), (std::vector<std::string>{"second", "first"}));
    EXPECT_EQ(s.engine->metadata_access().dataset_associations_newest_first({}, 0, 10).total, 1u);
  }
}

TEST(FaultFsEngine, MetadataRouteAnswers500WhenTheSaveFails) {
  Store s;
  ASSERT_TRUE(s.engine);
  auto api = make_engine_api(s.engine);
  const char* body = R"({"trace_id":1,"label":"x"})";
  s.fs.add_fault({FaultOp::kSync, "metadata.tmp", "", 0, 1, EIO, false});
  const RouteResponse failed = api->route_with_tenant("POST", "/v1/annotations", body, std::nullopt);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body.rfind(R"({"error":)", 0), 0u) << failed.body;
  EXPECT_EQ(api->route_with_tenant("GET", "/v1/annotations", "", std::nullopt).body.find(R"("label":"x")"),
            std::string::npos);
  const RouteResponse saved = api->route_with_tenant("POST", "/v1/annotations", body, std::nullopt);
  EXPECT_EQ(saved.status, 200) << saved.body;
}

}  // namespace
}  // namespace zr
