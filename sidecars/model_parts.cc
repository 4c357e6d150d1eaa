// Catalog and key files of the read-model parts.
#include "sidecars/model_parts.h"

#include <algorithm>
#include <set>

#include <sys/stat.h>

#include "util/file_util.h"
#include "sidecars/filter_attrs_bytes.h"
#include "util/crc32.h"

namespace zr::model_parts {

namespace {

constexpr uint32_t kCatalogMagic = 0x4350525A;  // "ZRPC" on disk
constexpr uint32_t kKeysMagic = 0x4B50525A;     // "ZRPK" on disk
constexpr uint32_t kVersion = 1;

// Appends the CRC-32 of everything written so far, so it must be the last write to `out`.
void seal(std::string& out) { put_u32(out, crc32(out)); }

// Rejections of the file `what`: damage (a checksum that does not match) or
// anything else that keeps it from being used.
Status damaged(const std::string& what) {
  // A checksum mismatch is the only rejection given kDataLoss; every other rejection goes through
  // rejected().
  return Status::error(StatusCode::kDataLoss, what + ": the file does not match its checksum");
}
Status rejected(const std::string& what, const std::string& why) { return Status::error(what + ": " + why); }

// The bytes before the trailing CRC-32 when it matches.
Result<std::string_view> unseal(std::string_view bytes, const std::string& what) {
  // 12 bytes is the magic, the version and the checksum; anything shorter cannot hold even those.
  if (bytes.size() < 12) return rejected(what, "shorter than a header and a checksum");
  std::string_view body = bytes.substr(0, bytes.size() - 4);
  if (crc32(body) != load_u32(bytes.data() + body.size())) return damaged(what);
  return body;
}

// The whole file, or why it cannot be read (kNotFound when it is missing).
Result<std::string> read_whole(FileSystem& fs, const std::string& path, const std::string& what) {
  // The stat comes first, so a missing file reports kNotFound instead of the read's own error.
  Result<struct stat> st = fs.stat(path);
  if (!st) return Status::error(StatusCode::kNotFound, what + " missing");
  Result<std::string> bytes = read_file(fs, path);
  if (!bytes) return rejected(what, "unreadable: " + bytes.message());
  return bytes;
}

void put_key(std::string& out, SpanKey k) {
  put_u64(out, k.trace_id);
  put_u64(out, k.span_id);
}

bool read_keys(Cur& r, uint64_t n, std::vector<SpanKey>& out) {
  // Each key takes 16 bytes. Bounding n by the bytes left keeps a corrupt count from forcing a
  // huge reserve.
  if (n > r.remaining() / 16) return false;
  out.reserve(static_cast<size_t>(n));
  for (uint64_t i = 0; i < n; ++i) {
    SpanKey k;
    if (!r.u64(k.trace_id) || !r.u64(k.span_id)) return false;
    // Keys must rise strictly, so a repeated key fails as well as a key out of order.
    if (!out.empty() && !(out.back() < k)) return false;
    out.push_back(k);
  }
  return true;
}

}  // namespace

std::string catalog_path(const std::string& dir) { return path_join(dir, "catalog.dat"); }
std::string part_path(const std::string& dir, uint64_t n) { return path_join(dir, "part-" + std::to_string(n) + ".dat"); }
std::string keys_path(const std::string& dir, uint64_t n) { return path_join(dir, "part-" + std::to_string(n) + ".keys"); }

std::string encode_catalog(const ModelPartCatalog& c) {
  using namespace sidecar;
  std::string out;
  put_u32(out, kCatalogMagic);
  put_u32(out, kVersion);
  // The field order here must match decode_catalog's reads exactly.
  put_u64(out, c.next_number);
  put_u64(out, c.covered_lsn);
  put_u64(out, c.segment_signature);
  put_u64(out, c.parts.size());
  for (const ModelPartInfo& p : c.parts) {
    put_u64(out, p.number);
    put_u64(out, p.first_lsn);
    put_u64(out, p.last_lsn);
    put_u64(out, p.rows);
  }
  seal(out);
  return out;
}

Result<ModelPartCatalog> decode_catalog(std::string_view bytes) {
  const std::string what = "catalog.dat";
  ASSIGN_OR_RETURN(std::string_view body, unseal(bytes, what));
  Cur r = sidecar::strict_cursor(body);
  uint32_t magic = 0, version = 0;
  uint64_t count = 0;
  ModelPartCatalog c;
  if (!r.u32(magic) || magic != kCatalogMagic) return rejected(what, "unknown magic");
  if (!r.u32(version) || version != kVersion) return rejected(what, "unsupported version " + std::to_string(version));
  if (!r.u64(c.next_number) || !r.u64(c.covered_lsn) || !r.u64(c.segment_signature) || !r.u64(count)) {
    return rejected(what, "header does not decode");
  }
  // Each entry is 32 bytes (four u64). The count is bounded by the remaining bytes before the loop
  // runs.
  if (count > r.remaining() / 32) return rejected(what, "lists more parts than it holds");
  for (uint64_t i = 0; i < count; ++i) {
    ModelPartInfo p;
    if (!r.u64(p.number) || !r.u64(p.first_lsn) || !r.u64(p.last_lsn) || !r.u64(p.rows)) {
      return rejected(what, "entry " + std::to_string(i) + " does not decode");
    }
    const std::string part = "part " + std::to_string(p.number);
    // Parts are listed oldest first, covering WAL ranges that follow each
    // other. Numbers are unique but not in age order: a merge's part takes
    // a new number and the place of the parts it replaces.
    if (p.number >= c.next_number) return rejected(what, part + " is numbered past the next number");
    // first_lsn == last_lsn + 1 is allowed and means an empty range; for example, 11..10 passes,
    // while 12..10 is rejected.
    if (p.first_lsn > p.last_lsn + 1) return rejected(what, part + " covers an empty range backwards");
    // Ranges must chain: after a part covering 1..10, the next part must start at 11.
    if (!c.parts.empty() && p.first_lsn != c.parts.back().last_lsn + 1) {
      return rejected(what, part + " does not follow the part before it");
    }
    // Each new number is compared with every part already accepted, so duplicates are found
    // whatever their position.
    for (const ModelPartInfo& q : c.parts) {
      if (q.number == p.number) return rejected(what, part + " is listed twice");
    }
    c.parts.push_back(p);
  }
  if (!r.at_end()) return rejected(what, "bytes follow the last part");
  // The last part must end exactly at covered_lsn. A catalog with no parts leaves covered_lsn
  // unchecked.
  if (!c.parts.empty() && c.parts.back().last_lsn != c.covered_lsn) {
    return rejected(what, "the last part does not end at the covered LSN");
  }
  return c;
}

Result<ModelPartCatalog> load_catalog(FileSystem& fs, const std::string& dir) {
  ASSIGN_OR_RETURN(std::string bytes, read_whole(fs, catalog_path(dir), "catalog.dat"));
  return decode_catalog(bytes);
}

Status save_catalog(FileSystem& fs, const std::string& dir, const ModelPartCatalog& c) {
  // The directory may not exist on a first save, and write_file_atomic needs it.
  RETURN_IF_ERROR(fs.create_dirs(dir));
  // The directory is synced: the catalog names part files renamed into it.
  return write_file_atomic(fs, catalog_path(dir), encode_catalog(c));
}

Status save_keys(FileSystem& fs, const std::string& dir, uint64_t number, const ModelPartKeys& keys) {
  using namespace sidecar;
  RETURN_IF_ERROR(fs.create_dirs(dir));
  std::string out;
  // 28 bytes is the 24-byte header plus the 4-byte CRC, and each key adds 16.
  out.reserve(28 + 16 * (keys.keys.size() + keys.shadows.size()));
  put_u32(out, kKeysMagic);
  put_u32(out, kVersion);
  put_u64(out, keys.keys.size());
  put_u64(out, keys.shadows.size());
  for (SpanKey k : keys.keys) put_key(out, k);
  // The shadows follow all the keys, in the same order in which load_keys reads the two lists
  // back.
  for (SpanKey k : keys.shadows) put_key(out, k);
  seal(out);
  // Derived like the part it describes: a lost rename costs a rebuild.
  return write_file_atomic(fs, keys_path(dir, number), out, "", DirSync::kNo);
}

Result<ModelPartKeys> load_keys(FileSystem& fs, const std::string& dir, uint64_t number) {
  const std::string what = "part-" + std::to_string(number) + ".keys";
  ASSIGN_OR_RETURN(std::string bytes, read_whole(fs, keys_path(dir, number), what));
  ASSIGN_OR_RETURN(std::string_view body, unseal(bytes, what));
  Cur r = sidecar::strict_cursor(body);
  uint32_t magic = 0, version = 0;
  uint64_t n = 0, s = 0;
  if (!r.u32(magic) || magic != kKeysMagic) return rejected(what, "unknown magic");
  if (!r.u32(version) || version != kVersion) return rejected(what, "unsupported version " + std::to_string(version));
  if (!r.u64(n) || !r.u64(s)) return rejected(what, "header does not decode");
  ModelPartKeys out;
  if (!read_keys(r, n, out.keys)) return rejected(what, "keys do not decode or do not rise");
  if (!read_keys(r, s, out.shadows)) return rejected(what, "shadow keys do not decode or do not rise");
  if (!r.at_end()) return rejected(what, "bytes follow the last key");
  return out;
}

void remove_unlisted(FileSystem& fs, const std::string& dir, const ModelPartCatalog& keep, uint64_t merging) {
  // Names are built the same way as in part_path and keys_path, so they compare against bare
  // directory entries.
  std::set<std::string> listed;
  for (const ModelPartInfo& p : keep.parts) {
    listed.insert("part-" + std::to_string(p.number) + ".dat");
    listed.insert("part-" + std::to_string(p.number) + ".keys");
  }
  // Only the .tmp file of part `merging` is spared in addition to the listed parts.
  if (merging != 0) listed.insert("part-" + std::to_string(merging) + ".tmp");
  Result<std::vector<DirEntry>> entries = fs.list_dir(dir);
  // A directory that cannot be listed leaves everything in place; the function reports nothing.
  if (!entries) return;
  for (const DirEntry& e : *entries) {
    // Only names starting with "part-" are candidates, so catalog.dat and any other file is never
    // removed.
    if (e.name.rfind("part-", 0) != 0 || listed.count(e.name)) continue;
    (void)fs.unlink(path_join(dir, e.name));
  }
}

std::optional<ModelPartCatalog> with_merged(const ModelPartCatalog& c, const std::vector<uint64_t>& inputs,
                                            const ModelPartInfo& merged) {
  if (inputs.empty()) return std::nullopt;
  // If the first input is absent, `first` is end(). The size check below then fails, because zero
  // parts remain for at least one input.
  auto first = std::find_if(c.parts.begin(), c.parts.end(),
                            [&](const ModelPartInfo& p) { return p.number == inputs.front(); });
  // This check keeps the following loop from indexing past the last part.
  if (static_cast<size_t>(c.parts.end() - first) < inputs.size()) return std::nullopt;
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (first[static_cast<std::ptrdiff_t>(i)].number != inputs[i]) return std::nullopt;
  }
  ModelPartCatalog out = c;
  // `first` points into `c`, so its offset is carried over to find the same place in the copy.
  const auto at = out.parts.begin() + (first - c.parts.begin());
  const auto after = out.parts.erase(at, at + static_cast<std::ptrdiff_t>(inputs.size()));
  // Inserting where the erase returned puts the merged part in the inputs' place, keeping the list
  // in age order.
  out.parts.insert(after, merged);
  // Raising next_number keeps a later part from reusing the merged part's number.
  out.next_number = std::max(out.next_number, merged.number + 1);
  return out;
}

}  // namespace zr::model_parts
