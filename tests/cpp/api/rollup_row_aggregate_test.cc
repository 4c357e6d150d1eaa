// The aggregate read from rollup row views: search conditions, group values
// and bucket counters from a view agree with those of the row's span.
#include <gtest/gtest.h>

#include "api/handlers/aggregate_buckets.h"
#include "api/handlers/group_key.h"
#include "api/handlers/trace_search_match.h"
#include "sidecars/trace_rollup_row.h"
#include "sidecars/trace_rollup_view.h"

namespace zr {
namespace {

// Every field is set, including a quoted non-ASCII agent name, JSON-text attribute values and a
// tenant, so each condition below has something to match.
TraceAggregateRollupRow full_row() {
  TraceAggregateRollupRow r;
  r.trace_id = 11;
  r.span_id = 22;
  r.parent_span_id = 7;
  r.session_id = 33;
  r.tenant_id = 4;
  r.external_trace_id = "ext-t";
  r.external_span_id = "ext-s";
  r.external_parent_span_id = "ext-p";
  r.external_session_id = "ext-sess";
  r.status = 2;
  r.duration_ns = 1500;
  r.input_tokens = 10;
  r.output_tokens = 20;
  r.agent_name = "规划\"器";
  r.tool_name = "grep";
  r.model = "gpt";
  r.first_ts = 100;
  r.last_ts = 200;
  r.event_count = 3;
  r.attrs = {{"custom", "\"c\""}, {"loop_id", "5"}, {"project_id", "\"p1\""}};
  r.span_name = "call";
  r.display_name = "Call";
  r.cache_read_tokens = 6;
  r.has_start = true;
  r.has_end = true;
  return r;
}

// Leaves the optional texts, the tenant and the attributes unset, so each check also meets absent
// values.
TraceAggregateRollupRow bare_row() {
  TraceAggregateRollupRow r;
  r.trace_id = 12;
  r.span_id = 1;
  r.first_ts = r.last_ts = 5;
  return r;
}

// Runs check(view, span) on the view and the span of each sample row.
template <typename Check>
void for_each_row(Check check) {
  for (const TraceAggregateRollupRow& row : {full_row(), bare_row()}) {
    // The scratch string is declared outside the callback and outlives the `visit_rollup_row`
    // call.
    std::string scratch;
    // A row that `visit_rollup_row` never hands to the callback would otherwise pass with no
    // checks made.
    bool visited = false;
    visit_rollup_row(row, scratch, [&](const RollupRowView& view) {
      visited = true;
      // The folded span is the reference: the view must answer each check as the span does.
      check(view, row.to_folded_span());
    });
    ASSERT_TRUE(visited);
  }
}

TEST(RollupRowAggregateTest, SearchConditionsAgreeWithTheSpan) {
  struct Case {
    const char* name;
    void (*set)(TraceSearchSpec&);
  } cases[] = {
      {"none", [](TraceSearchSpec&) {}},
      {"session", [](TraceSearchSpec& p) { p.session_id = 33; }},
      {"session other", [](TraceSearchSpec& p) { p.session_id = 34; }},
      {"span", [](TraceSearchSpec& p) { p.span_id = 22; }},
      {"span other", [](TraceSearchSpec& p) { p.span_id = 1; }},
      {"trace", [](TraceSearchSpec& p) { p.trace_id = "ext-t"; }},
      {"trace by id", [](TraceSearchSpec& p) { p.trace_id = "11"; }},
      {"ext span", [](TraceSearchSpec& p) { p.external_span_id = "ext-s"; }},
      {"ext session", [](TraceSearchSpec& p) { p.external_session_id = "ext-sess"; }},
      {"ext session other", [](TraceSearchSpec& p) { p.external_session_id = "ext-s"; }},
      {"agent", [](TraceSearchSpec& p) { p.agent_name = "规划\"器"; }},
      {"tool prefix", [](TraceSearchSpec& p) { p.tool_name = "gre"; }},
      {"model", [](TraceSearchSpec& p) { p.model = "gpt"; }},
      {"model empty", [](TraceSearchSpec& p) { p.model = ""; }},
      {"status", [](TraceSearchSpec& p) { p.status = 2; }},
      {"status zero", [](TraceSearchSpec& p) { p.status = 0; }},
      {"text", [](TraceSearchSpec& p) { p.text = "gpt"; }},
      {"empty text", [](TraceSearchSpec& p) { p.text = ""; }},
      {"attrs", [](TraceSearchSpec& p) { p.attrs = {{"custom", "\"c\""}, {"project_id", "\"p1\""}}; }},
      {"attr bare text", [](TraceSearchSpec& p) { p.attrs = {{"project_id", "p1"}}; }},
      {"attr missing", [](TraceSearchSpec& p) { p.attrs = {{"mode", "\"x\""}}; }},
      {"attr before every key", [](TraceSearchSpec& p) { p.attrs = {{"a", "1"}}; }},
      {"attr after every key", [](TraceSearchSpec& p) { p.attrs = {{"zz", "1"}}; }},
  };
  // Counts the cases where the span matches, over both rows.
  int matched = 0;
  for_each_row([&](const RollupRowView& view, const FoldedSpan& span) {
    for (const Case& c : cases) {
      TraceSearchSpec spec;
      c.set(spec);
      const bool want = trace_search_matches(span, spec);
      EXPECT_EQ(trace_search_matches(view, spec), want) << c.name << ", span " << span.span_id;
      matched += want;
    }
    // No tenant, the full row's tenant 4, and another tenant 5; the bare row has none set.
    for (OptU64 tenant : {OptU64(), OptU64(4), OptU64(5)}) {
      EXPECT_EQ(span_in_tenant(view, tenant), span_in_tenant(span, tenant));
    }
  });
  // A table of only misses would pass even if view matching always returned false.
  EXPECT_GT(matched, 10) << "the table holds matches, not only misses";
}

TEST(RollupRowAggregateTest, GroupValuesAndBucketsAgreeWithTheSpan) {
  // Besides the span fields, this list names two attribute keys the full row holds, one it lacks,
  // and keys that sort before ("a") and after ("zz") all of its keys.
  const std::vector<GroupField> fields =
      resolve_group_fields({"model", "tool_name", "agent_name", "status", "span_id", "trace_id", "session_id",
                            "project_id", "loop_id", "absent_attr", "a", "zz"});
  // Both groupers get the same rows, one through views and one through spans, so their buckets
  // must serialize identically.
  AggregateGrouper from_views(fields), from_spans(fields);
  for_each_row([&](const RollupRowView& view, const FoldedSpan& span) {
    for (const GroupField& field : fields) {
      std::string got, want;
      field.append_value(got, view);
      field.append_value(want, span);
      EXPECT_EQ(got, want) << field.name() << ", span " << span.span_id;
    }
    // Adding each row twice doubles the sums: the full row's 1500 ns gives durationSumNs 3000 and
    // its 6 cache-read tokens give 12.
    for (int i = 0; i < 2; ++i) {
      from_views.add(view);
      from_spans.add(span);
    }
  });
  std::string got, want;
  JsonWriter got_writer(got), want_writer(want);
  // Each grouper is given up to `sorted_buckets` through `std::move` and is not used afterwards.
  for (const TraceAggregateBucket& b : std::move(from_views).sorted_buckets()) b.write_json(got_writer, fields);
  for (const TraceAggregateBucket& b : std::move(from_spans).sorted_buckets()) b.write_json(want_writer, fields);
  EXPECT_EQ(got, want);
  EXPECT_NE(want.find("\"durationSumNs\":\"3000\""), std::string::npos) << want;
  EXPECT_NE(want.find("\"cacheReadTokens\":12"), std::string::npos) << want;
}

TEST(RollupRowAggregateTest, TextsValidAcceptsExactlyWhatTheFullDecodeAccepts) {
  // Each case spoils one text of an encoded row with a byte that is not
  // UTF-8; the structure still parses, but the row must not be kept.
  struct Case {
    const char* name;
    void (*spoil)(TraceAggregateRollupRow&);
  } cases[] = {
      {"intact", [](TraceAggregateRollupRow&) {}},
      {"model", [](TraceAggregateRollupRow& r) { r.model = "g\xFFpt"; }},
      {"external parent", [](TraceAggregateRollupRow& r) { r.external_parent_span_id.emplace(1, '\xC3'); }},
      {"attribute key", [](TraceAggregateRollupRow& r) { r.attrs.emplace("k\xE4\xB8", "1"); }},
      {"attribute value", [](TraceAggregateRollupRow& r) { r.attrs["custom"] = "\"\x80\""; }},
      {"long attribute value", [](TraceAggregateRollupRow& r) { r.attrs["custom"] = std::string(300, 'a').append("\xFE"); }},
      {"display name", [](TraceAggregateRollupRow& r) { r.display_name = "ok \xF8\x88\x80\x80\x80"; }},
      {"non-ASCII but valid", [](TraceAggregateRollupRow& r) { r.attrs["custom"] = std::string("\"中文\"").append(200, 'x'); }},
  };
  for (const Case& c : cases) {
    TraceAggregateRollupRow row = full_row();
    c.spoil(row);
    std::string bytes;
    row.encode(bytes);
    RollupRowView view;
    // Spoiled text bytes leave the layout intact, so parsing the structure still succeeds.
    ASSERT_TRUE(RollupRowView::parse(bytes, 5, view)) << c.name;
    // The view must account for every encoded byte, so a view never stops early at a spoiled text.
    EXPECT_EQ(view.size, bytes.size()) << c.name;
    size_t used = 0;
    // The full decode gives the answer `texts_valid` must reproduce for every case.
    const bool decodes = TraceAggregateRollupRow::decode(bytes, 5, &used).has_value();
    EXPECT_EQ(view.texts_valid(), decodes) << c.name;
  }
}

}  // namespace
}  // namespace zr
