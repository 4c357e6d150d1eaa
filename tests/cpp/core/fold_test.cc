// Folding events into spans and the merge rule.
#include <gtest/gtest.h>

#include "core/fold.h"

namespace zr {
namespace {

// Every input built here gets key "k" unless one is passed, so two calls with the same seq and
// type carry the same identity (key, seq, type) and count as duplicates.
FoldInput ev(uint64_t trace, uint64_t span, uint64_t seq, EventType t, SpanFields f = {},
             std::string key = "k") {
  return FoldInput{std::move(f), EventIdentity{std::move(key), seq, t}, trace, span};
}

SpanFields with_model(std::string m) {
  SpanFields f;
  f.model = std::move(m);
  return f;
}

// Both inputs share key, seq 1 and start type, so they have one identity. The span counts one
// event and keeps model "a", so the second input is dropped rather than merged.
TEST(Fold, DuplicatesKeepFirst) {
  std::vector<FoldInput> in;
  in.push_back(ev(1, 1, 1, EventType::start(), with_model("a")));
  in.push_back(ev(1, 1, 1, EventType::start(), with_model("b")));
  auto out = fold_events(std::move(in));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].event_count, 1u);
  EXPECT_EQ(out[0].fields.model, "a");
}

// Both arrival orders must give the same span. The start contributes the model and the end
// contributes status 2 and duration 500. Seeing both start and end yields "completed".
TEST(Fold, StartEndInEitherOrder) {
  for (bool end_first : {false, true}) {
    SpanFields end;
    end.status = 2;
    end.duration_ns = 500;
    std::vector<FoldInput> in;
    FoldInput s = ev(1, 2, 1, EventType::start(), with_model("gpt"));
    FoldInput e = ev(1, 2, 2, EventType::end(), end);
    if (end_first) {
      in.push_back(std::move(e));
      in.push_back(std::move(s));
    } else {
      in.push_back(std::move(s));
      in.push_back(std::move(e));
    }
    auto out = fold_events(std::move(in));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].fields.model, "gpt");
    EXPECT_EQ(out[0].fields.status, 2);
    EXPECT_EQ(out[0].fields.duration_ns, 500u);
    EXPECT_STREQ(out[0].lifecycle(), "completed");
    EXPECT_EQ(out[0].event_count, 2u);
  }
}

// Distinct keys give three identities, so nothing is dropped. Among equal seq 3, the later input
// "second" wins over "first". Seq 1 "early" loses even though it arrives last, so merging goes by
// seq first and by input order second. Type 3 is neither start nor end, so the lifecycle is
// "incomplete".
TEST(Fold, SameSeqLaterInputWins) {
  std::vector<FoldInput> in;
  in.push_back(ev(1, 1, 3, EventType::from_input(3), with_model("first"), "a"));
  in.push_back(ev(1, 1, 3, EventType::from_input(3), with_model("second"), "b"));
  in.push_back(ev(1, 1, 1, EventType::from_input(3), with_model("early"), "c"));
  auto out = fold_events(std::move(in));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].fields.model, "second");
  EXPECT_STREQ(out[0].lifecycle(), "incomplete");
}

// Logs append in first-seen order and drop repeats, so "b" appears once. Attrs merge per key: the
// seq-2 event overwrites "k" with "2" and leaves "x" as it was.
TEST(Fold, LogsDedupAndAttrsOverwrite) {
  SpanFields a, b;
  a.logs = {"a", "b"};
  a.attrs = {{"k", "1"}, {"x", "y"}};
  b.logs = {"b", "c"};
  b.attrs = {{"k", "2"}};
  std::vector<FoldInput> in;
  in.push_back(ev(1, 1, 1, EventType::start(), a));
  in.push_back(ev(1, 1, 2, EventType::end(), b));
  auto out = fold_events(std::move(in));
  EXPECT_EQ(out[0].fields.logs, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(out[0].fields.attrs, (AttrMap{{"k", "2"}, {"x", "y"}}));
}

// Output is sorted by (trace, span), not by input order. A start alone is "running", an end alone
// is "orphan_end", and neither is "incomplete". An empty input gives an empty result.
TEST(Fold, LifecyclesAndOrdering) {
  std::vector<FoldInput> in;
  in.push_back(ev(9, 1, 1, EventType::end(), {}, "a"));
  in.push_back(ev(2, 5, 1, EventType::start(), {}, "b"));
  in.push_back(ev(2, 3, 1, EventType::from_input(0), {}, "c"));
  auto out = fold_events(std::move(in));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].key(), (SpanKey{2, 3}));
  EXPECT_EQ(out[1].key(), (SpanKey{2, 5}));
  EXPECT_EQ(out[2].key(), (SpanKey{9, 1}));
  EXPECT_STREQ(out[0].lifecycle(), "incomplete");
  EXPECT_STREQ(out[1].lifecycle(), "running");
  EXPECT_STREQ(out[2].lifecycle(), "orphan_end");
  EXPECT_TRUE(fold_events({}).empty());
}

// A later patch overwrites only the members it sets. The end sets just output_tokens, so
// input_tokens 10 and tool_name from the start survive.
TEST(Fold, AbsentMembersKeepEarlierValues) {
  SpanFields a, b;
  a.input_tokens = 10;
  a.tool_name = "search";
  b.output_tokens = 4;
  std::vector<FoldInput> in;
  in.push_back(ev(1, 1, 1, EventType::start(), a));
  in.push_back(ev(1, 1, 2, EventType::end(), b));
  auto out = fold_events(std::move(in));
  EXPECT_EQ(out[0].fields.input_tokens, 10u);
  EXPECT_EQ(out[0].fields.output_tokens, 4u);
  EXPECT_EQ(out[0].fields.tool_name, "search");
}

// apply_patch merges fields only and leaves event_count and has_start untouched. Applying the same
// log twice still leaves one entry because logs are deduplicated.
TEST(Fold, ApplyPatchKeepsFlags) {
  FoldedSpan s;
  s.span_id = 1;
  s.event_count = 2;
  s.has_start = true;
  SpanFields p;
  p.model = "m";
  p.logs = {"x"};
  s.apply_patch(p);
  s.apply_patch(p);
  EXPECT_EQ(s.fields.model, "m");
  EXPECT_EQ(s.fields.logs.size(), 1u);
  EXPECT_EQ(s.event_count, 2u);
  EXPECT_TRUE(s.has_start);
}

// The name is chosen in this order: tool_name, then agent_name, then model, then the first log,
// then "span-<id>". An empty tool_name still wins, so whether a member is set decides, not whether
// it is empty.
TEST(FoldedName, Precedence) {
  FoldedSpan s;
  s.span_id = 7;
  EXPECT_EQ(folded_name(s), "span-7");
  s.fields.logs = {"first", "second"};
  EXPECT_EQ(folded_name(s), "first");
  s.fields.model = "gpt";
  EXPECT_EQ(folded_name(s), "gpt");
  s.fields.agent_name = "planner";
  EXPECT_EQ(folded_name(s), "planner");
  s.fields.tool_name = "";
  EXPECT_EQ(folded_name(s), "");
}

}  // namespace
}  // namespace zr
