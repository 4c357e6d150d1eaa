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
#include "wal/bytes.h"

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
// One current-form record at the cursor; advances it past the record.
std::optional<WalRecord> decode_record_v2_from(Cur& cur);
// The legacy span-field form (no magic, no attrs) read at the cursor.
std::optional<SpanFields> decode_span_fields_legacy_from(Cur& cur);
std::optional<std::vector<EncodedRecordRange>> encoded_record_ranges(std::string_view bytes);

}  // namespace zr
