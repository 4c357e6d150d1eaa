// Byte encodings of WalRecord batches and SpanFields blobs. The batch payload
// is the body of a WAL frame and of a segment file; the span-fields blob is
// also stored in the manifest. Readers accept every older form, writers
// produce the newest. Decoders never fail loudly: they return nullopt.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/span_fields.h"
#include "core/wal_record.h"
#include "util/bytes.h"

namespace zr {

inline constexpr uint64_t kBatchMagic = 0x3254425957414C59ULL;  // "YLAWYBT2"
inline constexpr uint64_t kBatchVersion = 2;
inline constexpr char kSpanFieldsMagic[8] = {'R', 'Z', 'Z', 'R', 'F', 'L', 'D', '2'};
inline constexpr uint64_t kSpanFieldsVersion = 4;

struct EncodedRecordRange {
  uint64_t trace_id = 0;
  uint64_t span_id = 0;
  uint64_t offset = 0;  // from the start of the batch payload
  uint32_t len = 0;
};

// Batch payload (current form) of `records`; appends to `out`.
void encode_batch_into(std::span<const WalRecord> records, std::string& out);
std::string encode_batch(std::span<const WalRecord> records);
inline std::string encode_records(std::span<const WalRecord> records) { return encode_batch(records); }

// One current-form record (the bytes that encoded_record_ranges locates).
void encode_record_into(const WalRecord& record, std::string& out);

// Span-fields blob, version 4.
void encode_span_fields_into(const SpanFields& fields, std::string& out);
std::string encode_span_fields(const SpanFields& fields);
void put_opt_str(std::string& out, const std::optional<std::string>& value);

std::optional<std::vector<WalRecord>> decode_batch(std::string_view bytes);
inline std::optional<std::vector<WalRecord>> decode_records(std::string_view bytes) { return decode_batch(bytes); }
// Exactly one current-form record occupying the whole slice.
std::optional<WalRecord> decode_record(std::string_view bytes);
std::optional<SpanFields> decode_span_fields(std::string_view bytes);
// The summary members only (status, duration, parent, the token counters,
// session, tenant, external trace id, model, aux code); every other text is
// skipped without being read. Fails exactly when decode_span_fields fails.
std::optional<SpanFields> decode_span_fields_summary(std::string_view bytes);
// Every member but the input and output texts, which are skipped unread
// (views that never show them need not copy them).
std::optional<SpanFields> decode_span_fields_without_texts(std::string_view bytes);
std::optional<WalRecord> decode_record_without_texts(std::string_view bytes);
// A current-form batch whose records carry summary span fields.
std::optional<std::vector<WalRecord>> decode_batch_summary(std::string_view bytes);
// The members of one record that trace summaries read, decoded without
// building the record. Texts are the raw bytes in the batch; decode them
// with append_utf8_lossy, as Cur::string does, before comparing or keeping.
struct RecordSummaryView {
  uint64_t trace_id = 0;
  uint64_t span_id = 0;
  int64_t ts = 0;
  std::string_view ext_span_id;
  uint64_t seq = 0;
  uint8_t event_code = 0;
  std::optional<uint8_t> status;
  OptU64 duration_ns;
  OptU64 parent_span_id;
  OptU64 input_tokens;
  OptU64 output_tokens;
  OptU64 cache_read_tokens;
  OptU64 cache_write_tokens;
  OptU64 session_id;
  OptU64 tenant_id;
  std::optional<std::string_view> external_trace_id;
  std::optional<std::string_view> model;
  std::optional<uint32_t> aux_code;
};
// Summary members of a span-fields blob, as decode_span_fields_summary reads
// them (and failing exactly when it fails). A legacy blob is decoded whole
// into `legacy`, which the views then borrow from.
bool decode_span_fields_summary_view(std::string_view bytes, RecordSummaryView& out, SpanFields& legacy);
// Calls `fn` for every record of a current-form batch, in order, with what
// decode_batch_summary would decode; false when the bytes are not such a
// batch (after calls for the records before the fault).
template <typename Fn>
bool for_each_record_summary(std::string_view bytes, Fn&& fn);
// One current-form record at the cursor; advances it past the record.
std::optional<WalRecord> decode_record_v2_from(Cur& cur);
// The legacy span-field form (no magic, no attrs) read at the cursor.
std::optional<SpanFields> decode_span_fields_legacy_from(Cur& cur);
std::optional<std::vector<EncodedRecordRange>> encoded_record_ranges(std::string_view bytes);

template <typename Fn>
bool for_each_record_summary(std::string_view bytes, Fn&& fn) {
  if (bytes.size() < 24 || load_u64(bytes.data()) != kBatchMagic || load_u64(bytes.data() + 8) != kBatchVersion) {
    return false;
  }
  Cur c(bytes.substr(16));
  uint64_t count;
  if (!c.u64(count)) return false;
  RecordSummaryView view;
  SpanFields legacy;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t ts;
    std::string_view blob;
    if (!c.u64(view.trace_id) || !c.u64(view.span_id) || !c.u64(ts) || !c.bytes(view.ext_span_id) ||
        !c.u64(view.seq) || !c.u8(view.event_code) || !c.bytes(blob)) {
      return false;
    }
    view.ts = static_cast<int64_t>(ts);
    if (!decode_span_fields_summary_view(blob, view, legacy)) return false;
    fn(static_cast<const RecordSummaryView&>(view));
  }
  return true;
}

}  // namespace zr
