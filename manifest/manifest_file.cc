// Encoder, decoder, atomic save and checked load of "manifest.dat". The
// decoder reads through the shared bounds-checked cursor (`Cur`): every field
// must lie inside the body, and counts read from the file never drive an
// allocation larger than the remaining bytes can fill. Tag bytes other than 1
// read as "absent" for optional values, as the other encodings do.
#include "manifest/manifest_file.h"

#include <utility>
#include <vector>

#include "util/file_system.h"
#include "util/file_util.h"
#include "util/olog.h"
#include "manifest/manifest_format.h"
#include "util/bytes.h"
#include "util/crc32.h"
#include "wal/record_codec.h"

namespace zr {
namespace {

// Fixed-size bytes of one entry without patches (words and blobs excluded).
constexpr size_t kEntryFixedSize = 8 + 1 + 1 + 8 + 8 + 8 + 9 + 8 + 8 + 1 + 9 + 8;

void encode_entry(const SegmentEntry& e, std::string& out) {
  put_u64(out, e.id);
  put_u8(out, e.level);
  put_u8(out, e.flag ? 1 : 0);
  put_u64(out, e.min_ts);
  put_u64(out, e.max_ts);
  put_u64(out, e.aux_seq);
  const DeletionVec& del = e.deletions ? *e.deletions : *empty_deletion_vec();
  put_opt_u64(out, del.version);
  put_u64(out, del.bits.size());
  for (uint64_t w : del.bits) put_u64(out, w);
  put_u64(out, e.delete_seq);
  if (!e.chunk) {
    put_u8(out, kManifestTagAbsent);
    return;
  }
  put_u8(out, kManifestTagPresent);
  put_opt_u64(out, e.chunk->chunk_id);
  put_u64(out, e.chunk->patches.size());
  for (const auto& [key, fields] : e.chunk->patches) {
    put_u64(out, key.trace_id);
    put_u64(out, key.span_id);
    size_t len_pos = out.size();
    put_u64(out, 0);  // blob length, filled in once the blob is written
    encode_span_fields_into(fields, out);
    patch_u64(out, len_pos, out.size() - len_pos - 8);
  }
}

bool decode_chunk(Cur& cur, UpgradeColChunk& chunk) {
  uint64_t count = 0;
  if (!cur.opt_u64(chunk.chunk_id) || !cur.u64(count)) return false;
  for (uint64_t i = 0; i < count; ++i) {
    SpanKey key;
    std::string_view blob;
    if (!cur.u64(key.trace_id) || !cur.u64(key.span_id) || !cur.bytes(blob)) return false;
    std::optional<SpanFields> fields = decode_span_fields(blob);
    if (!fields) return false;
    chunk.patches.insert_or_assign(key, std::move(*fields));
  }
  return true;
}

bool decode_entry(Cur& cur, SegmentEntry& e) {
  uint8_t flag = 0;
  uint8_t chunk_tag = 0;
  uint64_t words = 0;
  DeletionVec del;
  if (!cur.u64(e.id) || !cur.u8(e.level) || !cur.u8(flag) || !cur.u64(e.min_ts) || !cur.u64(e.max_ts) ||
      !cur.u64(e.aux_seq) || !cur.opt_u64(del.version) || !cur.u64(words)) {
    return false;
  }
  // The word count comes from the file: check it against the bytes left
  // before reserving anything.
  if (words > cur.remaining() / 8) return false;
  del.bits.resize(static_cast<size_t>(words));
  for (uint64_t& w : del.bits) cur.u64(w);
  if (!cur.u64(e.delete_seq) || !cur.u8(chunk_tag)) return false;
  e.flag = flag != 0;
  e.deletions = del.version || !del.bits.empty() ? std::make_shared<const DeletionVec>(std::move(del))
                                                 : empty_deletion_vec();
  if (chunk_tag == 0) {
    e.chunk = nullptr;
    return true;
  }
  auto chunk = std::make_shared<UpgradeColChunk>();
  if (!decode_chunk(cur, *chunk)) return false;
  e.chunk = std::move(chunk);
  return true;
}

void encode_origins(const Manifest& m, std::string& out) {
  uint64_t count = 0;
  for (const auto& [id, e] : m.segments) count += e.origin ? 1 : 0;
  if (count == 0) return;
  out.append(kManifestOriginsMagic);
  put_u64(out, count);
  for (const auto& [id, e] : m.segments) {
    if (!e.origin) continue;
    put_u64(out, id);
    put_u64(out, e.origin->first_lsn);
    put_u64(out, e.origin->last_lsn);
    put_u64(out, e.origin->data_len);
    put_u32(out, e.origin->data_crc);
  }
}

// The origins block after the entries, all or nothing: a damaged block must
// not attach a wrong origin to a segment.
void decode_origins(Cur& cur, Manifest& m) {
  uint32_t magic = 0;
  if (!cur.u32(magic) || magic != load_u32(kManifestOriginsMagic.data())) return;
  uint64_t count = 0;
  if (!cur.u64(count) || count > cur.remaining() / kManifestOriginSize) return;
  std::vector<std::pair<uint64_t, SegmentOrigin>> origins(static_cast<size_t>(count));
  for (auto& [id, o] : origins) {
    cur.u64(id);
    cur.u64(o.first_lsn);
    cur.u64(o.last_lsn);
    cur.u64(o.data_len);
    cur.u32(o.data_crc);
    if (!m.segments.contains(id)) return;
  }
  for (auto& [id, o] : origins) m.segments[id].origin = o;
}

ManifestLoad failed(ManifestLoadStatus status) { return ManifestLoad{status, std::nullopt}; }

}  // namespace

std::string_view manifest_load_status_name(ManifestLoadStatus status) {
  switch (status) {
    case ManifestLoadStatus::kLoaded: return "loaded";
    case ManifestLoadStatus::kMissing: return "missing";
    case ManifestLoadStatus::kUnreadable: return "unreadable";
    case ManifestLoadStatus::kTooShort: return "too_short";
    case ManifestLoadStatus::kChecksumMismatch: return "checksum_mismatch";
    case ManifestLoadStatus::kBadMagic: return "bad_magic";
    case ManifestLoadStatus::kOldFormat: return "old_format";
    case ManifestLoadStatus::kFutureFormat: return "future_format";
    case ManifestLoadStatus::kCorrupt: return "corrupt";
  }
  return "unknown";
}

std::string ManifestFile::encode(const PersistedManifest& stored) {
  const Manifest& m = stored.manifest;
  size_t estimate = kManifestEmptyFileSize;
  for (const auto& [id, e] : m.segments) {
    estimate += kEntryFixedSize;
    if (e.deletions) estimate += 8 * e.deletions->bits.size();
    if (e.chunk) estimate += e.chunk->patches.size() * (24 + 64);
    if (e.origin) estimate += kManifestOriginSize;
  }
  std::string out;
  out.reserve(estimate);
  put_u32(out, 0);  // CRC, filled in last
  out.append(kManifestMagic);
  put_u32(out, kManifestFormatVersion);
  put_u64(out, m.version);
  put_u64(out, m.memtable_watermark);
  put_u64(out, m.commit_seq);
  put_u64(out, stored.next_segment_id);
  put_u64(out, stored.next_chunk_id);
  put_u64(out, m.segments.size());
  for (const auto& [id, e] : m.segments) {
    // The map key is the segment id; an entry whose own id disagrees would
    // not survive a round trip, so the key is what gets written.
    if (e.id == id) {
      encode_entry(e, out);
    } else {
      SegmentEntry keyed = e;
      keyed.id = id;
      encode_entry(keyed, out);
    }
  }
  encode_origins(m, out);
  uint32_t crc = crc32(std::string_view(out).substr(kManifestCrcSize));
  patch_u32(out, 0, crc);
  return out;
}

Status ManifestFile::save(const std::string& path, const PersistedManifest& stored, FileSystem& fs) {
  // The directory is synced: the WAL is checkpointed right after a save,
  // and a manifest whose rename a crash undid must not be relied on.
  return write_file_atomic(fs, path, encode(stored), with_extension(path, "tmp"), DirSync::kYes);
}

ManifestLoad ManifestFile::load(const std::string& path, FileSystem& fs) {
  Result<std::string> bytes = read_file(fs, path);
  if (!bytes.is_ok()) {
    return failed(file_exists(fs, path) ? ManifestLoadStatus::kUnreadable : ManifestLoadStatus::kMissing);
  }
  std::string_view all = bytes.value();
  if (all.size() < kManifestCrcSize) return failed(ManifestLoadStatus::kTooShort);
  std::string_view body = all.substr(kManifestCrcSize);
  if (load_u32(all.data()) != crc32(body)) return failed(ManifestLoadStatus::kChecksumMismatch);
  return decode(body);
}

ManifestLoad ManifestFile::decode(std::string_view body) {
  if (body.size() < 8) return failed(ManifestLoadStatus::kCorrupt);
  if (body.substr(0, 4) != kManifestMagic) {
    olog::log(olog::ERROR, "manifest_decode", {{"reason", "bad magic"}});
    return failed(ManifestLoadStatus::kBadMagic);
  }
  uint32_t format = load_u32(body.data() + 4);
  if (format == 0) {
    olog::log(olog::WARN, "manifest_decode",
              {{"reason", "old version needs migration"}, {"found", format}, {"current", kManifestFormatVersion}});
    return failed(ManifestLoadStatus::kOldFormat);
  }
  if (format > kManifestFormatVersion) {
    olog::log(olog::ERROR, "manifest_decode",
              {{"reason", "future version needs newer engine"}, {"found", format}, {"supported", kManifestFormatVersion}});
    return failed(ManifestLoadStatus::kFutureFormat);
  }
  if (body.size() < kManifestBodyHeaderSize) return failed(ManifestLoadStatus::kCorrupt);

  Cur cur(body.substr(8));
  PersistedManifest stored;
  Manifest& m = stored.manifest;
  uint64_t count = 0;
  // The header size was checked above, so these reads cannot fail.
  cur.u64(m.version);
  cur.u64(m.memtable_watermark);
  cur.u64(m.commit_seq);
  cur.u64(stored.next_segment_id);
  cur.u64(stored.next_chunk_id);
  cur.u64(count);
  for (uint64_t i = 0; i < count; ++i) {
    SegmentEntry e;
    if (!decode_entry(cur, e)) return failed(ManifestLoadStatus::kCorrupt);
    uint64_t id = e.id;
    m.segments.insert_or_assign(id, std::move(e));
  }
  decode_origins(cur, m);
  return ManifestLoad{ManifestLoadStatus::kLoaded, std::move(stored)};
}

}  // namespace zr
