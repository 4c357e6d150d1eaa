// Batch payloads: the current form (magic, version 2, count, records with a
// length-prefixed span-fields blob) is written; the current and the legacy
// form (count first, span fields inline) are read. Also locates records in a
// current-form batch without decoding them (segment index building).
#include "wal/record_codec.h"

#include <algorithm>

namespace zr {
namespace {

constexpr size_t kBatchHeaderLen = 24;
// trace_id, span_id, ts, text length, seq, event type, blob length.
constexpr size_t kMinRecordLen = 8 * 4 + 8 + 1 + 8;

// The stored byte of an event type: 1..5 for the named kinds, 0x80 | c else.
inline uint8_t event_code(EventType t) { return EventType::from_code(t.code).code; }

std::optional<WalRecord> decode_legacy_record(Cur& c) {
  WalRecord r;
  uint64_t ts;
  uint8_t code;
  if (!c.u64(r.trace_id) || !c.u64(r.span_id) || !c.u64(ts) || !c.string(r.ext_span_id) || !c.u64(r.seq) ||
      !c.u8(code))
    return std::nullopt;
  r.ts = static_cast<int64_t>(ts);
  r.event_type = EventType::from_code(code);
  auto fields = decode_span_fields_legacy_from(c);
  if (!fields) return std::nullopt;
  r.fields = std::move(*fields);
  return r;
}

}  // namespace

void encode_record_into(const WalRecord& r, std::string& out) {
  put_u64(out, r.trace_id);
  put_u64(out, r.span_id);
  put_u64(out, static_cast<uint64_t>(r.ts));
  put_text(out, r.ext_span_id);
  put_u64(out, r.seq);
  put_u8(out, event_code(r.event_type));
  // The blob goes straight into the buffer; its length is patched in after.
  const size_t len_pos = out.size();
  put_u64(out, 0);
  encode_span_fields_into(r.fields, out);
  patch_u64(out, len_pos, out.size() - len_pos - 8);
}

void encode_batch_into(std::span<const WalRecord> records, std::string& out) {
  put_u64(out, kBatchMagic);
  put_u64(out, kBatchVersion);
  put_u64(out, records.size());
  for (const auto& r : records) encode_record_into(r, out);
}

std::string encode_batch(std::span<const WalRecord> records) {
  std::string out;
  encode_batch_into(records, out);
  return out;
}

namespace {

std::optional<WalRecord> decode_record_v2_with(Cur& c, std::optional<SpanFields> (*fields_of)(std::string_view)) {
  WalRecord r;
  uint64_t ts;
  uint8_t code;
  std::string_view blob;
  if (!c.u64(r.trace_id) || !c.u64(r.span_id) || !c.u64(ts) || !c.string(r.ext_span_id) || !c.u64(r.seq) ||
      !c.u8(code) || !c.bytes(blob))
    return std::nullopt;
  r.ts = static_cast<int64_t>(ts);
  r.event_type = EventType::from_code(code);
  auto fields = fields_of(blob);
  if (!fields) return std::nullopt;
  r.fields = std::move(*fields);
  return r;
}

}  // namespace

std::optional<std::vector<WalRecord>> decode_batch_summary(std::string_view bytes) {
  if (bytes.size() < kBatchHeaderLen || load_u64(bytes.data()) != kBatchMagic ||
      load_u64(bytes.data() + 8) != kBatchVersion)
    return std::nullopt;
  Cur c(bytes.substr(16));
  uint64_t count;
  if (!c.u64(count)) return std::nullopt;
  std::vector<WalRecord> out;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(count, c.remaining() / kMinRecordLen)));
  for (uint64_t i = 0; i < count; ++i) {
    auto r = decode_record_v2_with(c, &decode_span_fields_summary);
    if (!r) return std::nullopt;
    out.push_back(std::move(*r));
  }
  return out;
}

std::optional<WalRecord> decode_record_v2_from(Cur& c) { return decode_record_v2_with(c, &decode_span_fields); }

std::optional<WalRecord> decode_record(std::string_view bytes) {
  Cur c(bytes);
  auto r = decode_record_v2_from(c);
  if (!r || !c.at_end()) return std::nullopt;
  return r;
}

std::optional<WalRecord> decode_record_without_texts(std::string_view bytes) {
  Cur c(bytes);
  auto r = decode_record_v2_with(c, &decode_span_fields_without_texts);
  if (!r || !c.at_end()) return std::nullopt;
  return r;
}

std::optional<std::vector<WalRecord>> decode_batch(std::string_view bytes) {
  if (bytes.size() < 8) return std::nullopt;
  const bool current = load_u64(bytes.data()) == kBatchMagic;
  uint64_t count;
  Cur c(bytes);
  if (current) {
    if (bytes.size() < kBatchHeaderLen || load_u64(bytes.data() + 8) != kBatchVersion) return std::nullopt;
    c = Cur(bytes.substr(16));
  }
  if (!c.u64(count)) return std::nullopt;
  std::vector<WalRecord> out;
  // The count comes from the data: reserve no more than the bytes can hold.
  out.reserve(static_cast<size_t>(std::min<uint64_t>(count, c.remaining() / kMinRecordLen)));
  for (uint64_t i = 0; i < count; ++i) {
    auto r = current ? decode_record_v2_from(c) : decode_legacy_record(c);
    if (!r) return std::nullopt;
    out.push_back(std::move(*r));
  }
  return out;  // bytes after the last record are ignored
}

std::optional<std::vector<EncodedRecordRange>> encoded_record_ranges(std::string_view bytes) {
  const uint64_t n = bytes.size();
  if (n < kBatchHeaderLen || load_u64(bytes.data()) != kBatchMagic || load_u64(bytes.data() + 8) != kBatchVersion)
    return std::nullopt;
  const uint64_t count = load_u64(bytes.data() + 16);
  std::vector<EncodedRecordRange> out;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(count, (n - kBatchHeaderLen) / kMinRecordLen)));
  uint64_t pos = kBatchHeaderLen;
  for (uint64_t i = 0; i < count; ++i) {
    if (n - pos < 32) return std::nullopt;
    const char* p = bytes.data() + pos;
    const uint64_t text_len = load_u64(p + 24);
    // Compare against what is left rather than adding, so huge lengths cannot wrap.
    if (text_len > n - pos - 32) return std::nullopt;
    const uint64_t g = pos + 32 + text_len;
    if (n - g < 17) return std::nullopt;
    const uint64_t blob_len = load_u64(bytes.data() + g + 9);
    if (blob_len > n - g - 17) return std::nullopt;
    const uint64_t end = g + 17 + blob_len;
    if (end - pos > UINT32_MAX) return std::nullopt;
    out.push_back(EncodedRecordRange{load_u64(p), load_u64(p + 8), pos, static_cast<uint32_t>(end - pos)});
    pos = end;
  }
  if (pos != n) return std::nullopt;
  return out;
}

}  // namespace zr
