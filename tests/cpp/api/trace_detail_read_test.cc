// The one-pass trace detail read against the separate span and log-event
// reads it replaces: on a directory with several segments, memtable rows,
// log lines (repeated event ids included), several tenants and a deleted
// row, GET /v1/traces/{id} must answer byte for byte what the spans-then-
// log-events reads render, and fall back to them when a segment cannot be
// read through its key index.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "api/handlers/console_reads.h"
#include "api/handlers/trace_detail_json.h"
#include "api/handlers/trace_detail_read.h"
#include "api/handlers/trace_detail_routes.h"
#include "util/file_util.h"
#include "segstore/segment_format.h"
#include "tests/cpp/engine/trace_detail_test_util.h"

namespace zr {
namespace {

using trace_detail_testing::event;
using trace_detail_testing::open_engine;

class TraceDetailReadTest : public trace_detail_testing::EngineTest {
 protected:
  // What the route answered before the one-pass read: the spans, then the
  // log events of their keys, rendered.
  std::string separate_reads(uint64_t trace, OptU64 tenant) {
    SnapshotPtr s = engine_->pin_snapshot().value();
    std::vector<ConsoleSpan> spans = console_trace_spans_for_tenant(*engine_, *s, trace, tenant).value();
    if (spans.empty()) return "404";
    std::vector<SpanKey> keys;
    for (const ConsoleSpan& c : spans) keys.push_back({trace, c.span_id});
    auto [events, plan] = log_events_for_trace_keys_with_stats(*engine_, *s, trace, keys, tenant).value();
    return render_trace_json(trace, spans, events);
  }

  std::string route(uint64_t trace, OptU64 tenant) {
    RouteResponse r = trace_json(*engine_, std::to_string(trace), tenant);
    return r.status == 404 ? "404" : r.body;
  }

  bool one_pass_answers(uint64_t trace, OptU64 tenant) {
    SnapshotPtr s = engine_->pin_snapshot().value();
    std::optional<TraceDetailRead> read = read_trace_detail(*engine_, *s, trace, tenant);
    if (!read) return false;
    for (const ConsoleSpan& c : read->spans) {
      EXPECT_FALSE(c.input_text || c.output_text) << "texts are never read for the trace view";
    }
    return true;
  }

  // Marks the row of segment `seg` whose first log line is `line` deleted.
  void delete_row_with_line(const std::string& line) {
    Manifest next = engine_->current()->cow_next();
    for (auto& [seg, entry] : next.segments) {
      auto records = trace_detail_testing::stored_segment_records(*engine_, seg);
      ASSERT_TRUE(records.is_ok());
      for (size_t i = 0; i < records->size(); ++i) {
        if (!(*records)[i].fields.logs.empty() && (*records)[i].fields.logs[0] == line) {
          entry.deletions = std::make_shared<const DeletionVec>(entry.deletions->with_deleted(i, next.version));
          entry.delete_seq += 1;
        }
      }
    }
    engine_->current()->commit(std::move(next));
  }
};

WalRecord with_text(WalRecord r, uint64_t duration_ms, const char* model, uint64_t parent = 0) {
  r.fields.duration_ns = duration_ms * 1000000;
  if (model) r.fields.model = model;
  r.fields.input_tokens = duration_ms;
  if (parent) r.fields.parent_span_id = parent;
  r.fields.attrs["k"] = "\"v" + std::to_string(duration_ms) + "\"";
  r.fields.input_text = "question " + std::to_string(duration_ms);
  r.fields.output_text = "answer";
  return r;
}

TEST_F(TraceDetailReadTest, AnswersWhatTheSeparateReadsAnswer) {
  // Segment 1: traces 1 and 2, tenant 5 and no tenant.
  ingest({with_text(event(1, 1, 100, 1, 1, {"root starts", "second line"}, 5), 7, "m1"),
          with_text(event(1, 2, 110, 1, 1, {"child starts"}, 5), 3, nullptr, 1),
          with_text(event(1, 3, 120, 1, 1, {"no tenant"}), 2, "m3"),
          event(2, 1, 130, 1, 1, {"other trace"}, 5)},
         true);
  // Segment 2: trace 3 only (its key range excludes trace 1).
  ingest({event(3, 1, 140, 1, 1, {"trace three"})}, true);
  // Segment 3: ends, a repeated event id, a line to delete, tenant 6 on
  // tenant 5's key.
  ingest({event(1, 1, 300, 1, 2, {"root ends"}, 5),
          event(1, 2, 310, 2, 2, {}, 5),
          event(1, 1, 999, 1, 1, {"root starts again"}, 5),  // same event id as the first
          event(1, 2, 320, 3, 3, {"to delete"}, 5),
          event(1, 1, 330, 4, 3, {"tenant six line"}, 6)},
         true);
  // Memtable: more events, one repeating a segment event id.
  ingest({with_text(event(1, 3, 400, 2, 2, {"mem end"}), 4, nullptr),
          event(1, 2, 410, 1, 1, {"mem duplicate of child start"}, 5),
          event(1, 4, 420, 1, 1, {}, 5),
          event(2, 1, 430, 2, 2, {"other trace end"}, 5)},
         false);
  delete_row_with_line("to delete");

  for (uint64_t trace : {1u, 2u, 3u, 4u}) {
    for (OptU64 tenant : {OptU64{}, OptU64{5}, OptU64{6}, OptU64{7}}) {
      SCOPED_TRACE("trace " + std::to_string(trace) + " tenant " + (tenant ? std::to_string(*tenant) : "none"));
      const std::string want = separate_reads(trace, tenant);
      EXPECT_EQ(route(trace, tenant), want);
    }
  }
  // The fast path is what answered, and it shows the lines it should.
  EXPECT_TRUE(one_pass_answers(1, std::nullopt));
  EXPECT_TRUE(one_pass_answers(1, 5));
  const std::string five = route(1, 5);
  EXPECT_NE(five.find("child starts"), std::string::npos);
  EXPECT_EQ(five.find("to delete"), std::string::npos);
  EXPECT_EQ(five.find("mem duplicate"), std::string::npos);  // the segment's copy of the event wins
  EXPECT_EQ(five.find("tenant six line"), std::string::npos);
  const std::string all = route(1, std::nullopt);
  EXPECT_NE(all.find("root starts"), std::string::npos);
  EXPECT_EQ(all.find("root starts again"), std::string::npos);
  EXPECT_NE(all.find("mem end"), std::string::npos);
  EXPECT_EQ(route(9, std::nullopt), "404");
}

TEST_F(TraceDetailReadTest, FallsBackWhenAPointReadCannotAnswer) {
  ingest({event(1, 1, 100, 1, 1, {"first"}), event(1, 2, 110, 1, 1, {"second"})}, true);
  ingest({event(1, 1, 200, 2, 2, {"end"})}, true);
  const std::string before = route(1, std::nullopt);
  ASSERT_TRUE(one_pass_answers(1, std::nullopt));

  // Damage the first segment's data file: its point read declines, the
  // one-pass read steps aside, and the separate reads scan the segment, find
  // it unreadable and fail: the route answers 500, never the other
  // segment's spans as if the damaged rows did not exist.
  const SegmentId first = engine_->current()->manifest()->segments.begin()->first;
  const std::string path = path_join(engine_->paths().segments, segfmt::data_file_name(first));
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  char byte = 0;
  ASSERT_EQ(::pread(fd, &byte, 1, st.st_size - 2), 1);
  byte = static_cast<char>(byte ^ 0x5A);
  ASSERT_EQ(::pwrite(fd, &byte, 1, st.st_size - 2), 1);
  ::close(fd);

  EXPECT_FALSE(one_pass_answers(1, std::nullopt));
  RouteResponse after = trace_json(*engine_, "1", std::nullopt);
  EXPECT_EQ(after.status, 500);
  EXPECT_EQ(after.body, "{\"error\":\"segment " + std::to_string(first) +
                            " unreadable: data file checksum mismatch\"}");
  SnapshotPtr s = engine_->pin_snapshot().value();
  EXPECT_FALSE(console_trace_spans_for_tenant(*engine_, *s, 1, std::nullopt).is_ok());
  EXPECT_NE(before, "404");
}

TEST_F(TraceDetailReadTest, TracesTooLargeForAPointReadUseTheSeparateReads) {
  std::vector<WalRecord> records;
  for (uint64_t span = 1; span <= 4100; ++span) {
    std::vector<std::string> logs;
    if (span % 1000 == 0) logs.push_back("line " + std::to_string(span));
    records.push_back(event(1, span, static_cast<int64_t>(span), 1, 1, std::move(logs)));
  }
  ingest(records, true);
  EXPECT_FALSE(one_pass_answers(1, std::nullopt));
  EXPECT_EQ(route(1, std::nullopt), separate_reads(1, std::nullopt));
}

}  // namespace
}  // namespace zr
