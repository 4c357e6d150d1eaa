// Wire batch: the JSON array of span events accepted by POST /v1/ingest, and
// WireRecord, one parsed event before it becomes a WalRecord. The OTLP reader
// produces the same WireRecords. Parsing is all or nothing: the first bad
// element fails the whole batch with a message naming its index and key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "core/span_fields.h"
#include "core/wal_record.h"

namespace zr {

// One ingested event. The event members are held directly; the optional span
// members (parent, session, status, duration, counters, tenant, external ids,
// names, texts, logs, attrs) are held in `fields` in their final form, so the
// conversion to a WalRecord moves them without copying. `aux_code` and
// `aux_text` are never set by the ingest formats.
struct WireRecord {
  uint64_t trace_id = 0;
  uint64_t span_id = 0;
  int64_t ts = 0;
  uint64_t seq = 0;
  uint8_t event_type = 0;  // raw input byte; mapped to EventType on conversion
  std::string ext_span_id;
  SpanFields fields;

  // Event type byte n becomes Start..Kind5 for 1..5 and Other(n & 0x7F)
  // otherwise; all other members are carried over unchanged.
  WalRecord into_wal_record() &&;
  WalRecord into_wal_record() const&;

  bool operator==(const WireRecord&) const = default;
};

// Parses a wire batch body: a JSON array of event objects. Returns the
// records in array order, or the first failure's message; no partial result.
Result<std::vector<WireRecord>> parse_wire_batch(std::string_view body);

// The request's tenant replaces every record's tenant_id, also when the
// request has none, so a tenant carried inside a record never survives.
void stamp_tenant(std::vector<WireRecord>& records, std::optional<uint64_t> tenant);

// Converts records in order, moving their texts.
std::vector<WalRecord> into_wal_records(std::vector<WireRecord>&& records);

// The body turned into the events to ingest: parsed, stamped with the
// request's tenant and converted, in order; the parser's message on failure.
Result<std::vector<WalRecord>> wire_wal_records_for_tenant(std::string_view body, std::optional<uint64_t> tenant);

}  // namespace zr
