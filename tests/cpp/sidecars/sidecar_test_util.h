// Shared helpers of the sidecar tests: a seeded random corpus of span events
// with a small vocabulary (so filters hit), a reference fold of that corpus
// written independently of the indexes, random filters, a temporary
// directory and an environment-variable guard.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/wal_record.h"
#include "sidecars/filter_attrs_search.h"
#include "util/file_system.h"

namespace zr {
inline void PrintTo(const SpanKey& k, std::ostream* os) { *os << "(" << k.trace_id << "," << k.span_id << ")"; }
}  // namespace zr

namespace zr::testing {

// The file system the sidecar files of these tests go through.
inline FileSystem& posix_fs() { return *FileSystem::posix(); }

// A directory removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zr-sidecars-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets (or unsets, with nullptr) a variable for the lifetime of the guard.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline const std::vector<std::string> kAgents = {"planner", "coder", "代理"};
inline const std::vector<std::string> kTools = {"search", "shell"};
inline const std::vector<std::string> kModels = {"gpt-x", "claude-y", ""};
inline const std::vector<std::string> kAttrKeys = {"mode", "project_id", "phase", "custom_key"};
inline const std::vector<std::string> kAttrValues = {"\"a\"", "\"b\"", "3"};

template <typename T>
const T& pick(std::mt19937_64& rng, const std::vector<T>& v) {
  return v[rng() % v.size()];
}

// Events of `spans` spans over `traces` traces, 1-4 events each, fields set at
// random; about a third of all fields are present on any event.
inline std::vector<WalRecord> random_corpus(uint64_t seed, int traces, int spans) {
  std::mt19937_64 rng(seed);
  std::vector<WalRecord> out;
  for (int s = 0; s < spans; ++s) {
    const uint64_t trace = 1000 + rng() % traces;
    const uint64_t span = 1 + rng() % 1000000;
    const int events = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < events; ++e) {
      WalRecord r;
      r.trace_id = trace;
      r.span_id = span;
      r.ts = static_cast<int64_t>(rng() % 10000) - 2000;
      r.seq = static_cast<uint64_t>(e);
      r.event_type = EventType::from_input(1 + rng() % 3);
      SpanFields& f = r.fields;
      auto maybe = [&] { return rng() % 3 == 0; };
      if (maybe()) f.tenant_id = 1 + rng() % 3;
      if (maybe()) f.status = static_cast<uint8_t>(rng() % 3);
      if (maybe()) f.agent_name = pick(rng, kAgents);
      if (maybe()) f.tool_name = pick(rng, kTools);
      if (maybe()) f.model = pick(rng, kModels);
      if (maybe()) f.external_trace_id = "ext-" + std::to_string(trace % 7);
      if (maybe()) f.session_id = 1 + rng() % 6;
      if (maybe()) f.external_session_id = "sess-" + std::to_string(rng() % 3);
      if (maybe()) f.input_tokens = rng() % 100;
      if (maybe()) f.output_tokens = rng() % 100;
      if (maybe()) f.cache_read_tokens = rng() % 50;
      if (maybe()) f.cache_write_tokens = rng() % 50;
      if (maybe()) f.duration_ns = rng() % 1000;
      if (maybe()) f.span_name = "step";
      if (maybe()) f.parent_span_id = rng() % 5;
      if (maybe()) f.input_text = "hello";
      if (maybe()) f.logs.push_back("log line");
      const int attrs = static_cast<int>(rng() % 3);
      for (int a = 0; a < attrs; ++a) f.attrs[pick(rng, kAttrKeys)] = pick(rng, kAttrValues);
      out.push_back(std::move(r));
    }
  }
  // Interleave spans, as concurrent agents would.
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

// A random filter over the corpus vocabulary; `traces` as in random_corpus.
inline SearchFilter random_filter(std::mt19937_64& rng, int traces) {
  SearchFilter f;
  auto maybe = [&](int one_in) { return rng() % one_in == 0; };
  if (maybe(6)) f.trace_id = 1000 + rng() % (traces + 1);  // sometimes a trace that does not exist
  if (maybe(5)) f.from = static_cast<int64_t>(rng() % 10000) - 2000;
  if (maybe(5)) f.to = static_cast<int64_t>(rng() % 10000) - 2000;
  if (maybe(3)) f.tenant_id = 1 + rng() % 3;
  if (maybe(6)) f.external_trace_id = "ext-" + std::to_string(rng() % 8);
  if (maybe(4)) f.agent_name = pick(rng, kAgents);
  if (maybe(5)) f.tool_name = pick(rng, kTools);
  if (maybe(5)) f.model = pick(rng, kModels);
  if (maybe(5)) f.status = static_cast<uint8_t>(rng() % 3);
  if (maybe(3)) f.attrs[pick(rng, kAttrKeys)] = pick(rng, kAttrValues);
  return f;
}

// The reference fold: per span, every field as last carried, all attributes,
// the time range, the event count and the lifecycle flags. Written without
// the indexes' code so that both can be checked against it.
struct RefSpan {
  SpanFields fields;
  int64_t first_ts = 0;
  int64_t last_ts = 0;
  uint64_t events = 0;
  bool has_start = false;
  bool has_end = false;
};

inline std::map<SpanKey, RefSpan> reference_fold(const std::vector<WalRecord>& records) {
  std::map<SpanKey, RefSpan> out;
  for (const WalRecord& r : records) {
    auto [it, fresh] = out.try_emplace(r.key());
    RefSpan& s = it->second;
    if (fresh) s.first_ts = s.last_ts = r.ts;
    s.first_ts = std::min(s.first_ts, r.ts);
    s.last_ts = std::max(s.last_ts, r.ts);
    ++s.events;
    s.has_start |= r.event_type.is_start();
    s.has_end |= r.event_type.is_end();
    SpanFields patch = r.fields;
    patch.logs.clear();
    s.fields.merge_from(patch);
  }
  return out;
}

// Brute-force filter semantics over a reference span.
inline bool ref_matches(const SearchFilter& f, SpanKey key, const RefSpan& s, bool only_filter_attr_keys) {
  const SpanFields& x = s.fields;
  if (f.trace_id && *f.trace_id != key.trace_id) return false;
  if (f.tenant_id && x.tenant_id != f.tenant_id) return false;
  if (f.external_trace_id && x.external_trace_id != f.external_trace_id) return false;
  if (f.agent_name && x.agent_name != f.agent_name) return false;
  if (f.tool_name && x.tool_name != f.tool_name) return false;
  if (f.model && x.model != f.model) return false;
  if (f.status && x.status != f.status) return false;
  if (f.from && s.last_ts < *f.from) return false;
  if (f.to && s.first_ts > *f.to) return false;
  for (const auto& [k, v] : f.attrs) {
    if (only_filter_attr_keys && !is_filter_attr_key(k)) return false;
    auto it = x.attrs.find(k);
    if (it == x.attrs.end() || it->second != v) return false;
  }
  return true;
}

inline std::vector<SpanKey> ref_candidates(const std::map<SpanKey, RefSpan>& spans, const SearchFilter& f,
                                           bool only_filter_attr_keys) {
  std::vector<SpanKey> out;
  for (const auto& [key, s] : spans) {
    if (ref_matches(f, key, s, only_filter_attr_keys)) out.push_back(key);
  }
  return out;
}

// Checks an index's posting-only candidates for `f` against the exact
// answer `want` (with every attribute key, as the rollup re-checks them):
// nothing, or an ascending, unique superset of it; with a zero key limit,
// nothing or empty. Returns whether an answer came without a limit.
template <typename Index>
bool expect_posting_superset(Index& index, const SearchFilter& f, const std::vector<SpanKey>& want) {
  std::optional<std::vector<SpanKey>> got = index.posting_candidates(f, UINT64_MAX);
  if (got) {
    EXPECT_TRUE(std::adjacent_find(got->begin(), got->end(),
                                   [](const SpanKey& a, const SpanKey& b) { return !(a < b); }) == got->end());
    EXPECT_TRUE(std::includes(got->begin(), got->end(), want.begin(), want.end()));
  }
  std::optional<std::vector<SpanKey>> limited = index.posting_candidates(f, 0);
  EXPECT_TRUE(!limited || limited->empty());
  return got.has_value();
}

}  // namespace zr::testing
