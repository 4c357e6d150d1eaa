// Builders for console tests: span events with a fluent field setter, and
// folding a list of events into spans the way reads do.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/fold.h"
#include "core/wal_record.h"

namespace zr::console_test {

// One span event. The event key defaults to "t{trace}.s{span}", so events
// of one span differ by seq and type only.
struct Ev {
  // The record being filled in. Each setter writes into it, and the conversion operator returns a
  // copy.
  WalRecord r;

  // The timestamp is derived from seq as seq*1000, so seq 2 gives ts 2000, and ts() can override
  // it. The key for trace 3, span 1 is "t3.s1".
  Ev(uint64_t trace, uint64_t span, uint64_t seq, EventType type) {
    r.trace_id = trace;
    r.span_id = span;
    r.seq = seq;
    r.ts = static_cast<int64_t>(seq) * 1000;
    r.event_type = type;
    r.ext_span_id.append("t").append(std::to_string(trace)).append(".s").append(std::to_string(span));
  }
  // start defaults to seq 1 and end to seq 2, so a start followed by an end of the same span is
  // ordered without passing seqs. patch always needs an explicit seq.
  static Ev start(uint64_t trace, uint64_t span, uint64_t seq = 1) { return Ev(trace, span, seq, EventType::start()); }
  static Ev end(uint64_t trace, uint64_t span, uint64_t seq = 2) { return Ev(trace, span, seq, EventType::end()); }
  static Ev patch(uint64_t trace, uint64_t span, uint64_t seq) { return Ev(trace, span, seq, EventType::from_input(3)); }

  // Each setter returns *this so that fields chain in one expression, such as Ev::start(1,
  // 1).session(7).in(10).
  Ev& session(uint64_t s) { r.fields.session_id = s; return *this; }
  Ev& ext_session(std::string s) { r.fields.external_session_id = std::move(s); return *this; }
  Ev& agent(std::string a) { r.fields.agent_name = std::move(a); return *this; }
  Ev& model(std::string m) { r.fields.model = std::move(m); return *this; }
  Ev& in(uint64_t n) { r.fields.input_tokens = n; return *this; }
  Ev& out(uint64_t n) { r.fields.output_tokens = n; return *this; }
  Ev& cache_read(uint64_t n) { r.fields.cache_read_tokens = n; return *this; }
  Ev& cache_write(uint64_t n) { r.fields.cache_write_tokens = n; return *this; }
  Ev& status(uint8_t s) { r.fields.status = s; return *this; }
  Ev& tenant(uint64_t t) { r.fields.tenant_id = t; return *this; }
  Ev& input_text(std::string t) { r.fields.input_text = std::move(t); return *this; }
  Ev& output_text(std::string t) { r.fields.output_text = std::move(t); return *this; }
  // log appends a line on each call, while attr overwrites an existing key.
  Ev& log(std::string line) { r.fields.logs.push_back(std::move(line)); return *this; }
  Ev& attr(std::string k, std::string v) { r.fields.attrs[std::move(k)] = std::move(v); return *this; }
  Ev& ts(int64_t t) { r.ts = t; return *this; }
  Ev& key(std::string k) { r.ext_span_id = std::move(k); return *this; }

  // Implicit so that Ev values can be placed directly in a std::vector<WalRecord> initializer list
  // or passed where a WalRecord is expected.
  operator WalRecord() const { return r; }  // NOLINT: builder
};

// Converts each record to a fold input in the given order, then folds them all at once. This gives
// the spans a rebuild would see for the same events.
inline std::vector<FoldedSpan> fold_records(const std::vector<WalRecord>& records) {
  std::vector<FoldInput> inputs;
  inputs.reserve(records.size());
  for (const WalRecord& r : records) inputs.push_back(r.to_fold_input());
  return fold_events(std::move(inputs));
}

}  // namespace zr::console_test
