// Bm25PartStore: catalog encoding, loading the parts a manifest can use,
// writing new parts, size-tiered merging and removal of unnamed files.
#include "text/bm25_part_store.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <set>

#include "util/file_util.h"
#include "util/olog.h"
#include "text/bm25_disk_format.h"
#include "text/bm25_snapshot_writer.h"
#include "util/crc32.h"

namespace zr {
namespace {

constexpr uint32_t kCatalogMagic = 0x5042525A;  // "ZRBP" on disk
constexpr uint32_t kCatalogVersion = 1;
constexpr size_t kMergeFactor = 4;
// Parts below this many tokens share the lowest size tier.
constexpr uint64_t kTierBase = 1 << 16;
// A merge does its work in step with ingest: for every event indexed it does
// this many times the work per event of its inputs. A merge of kMergeFactor
// parts of one tier then ends about when the next part of that tier is
// written, and the merges of all tiers together (each event is merged once
// per tier) keep up while there are fewer tiers than this.
constexpr uint64_t kMergePace = 4;

uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// Size tier of a part: each tier holds parts kMergeFactor times larger.
int tier_of(uint64_t tokens) {
  int tier = 0;
  for (uint64_t bound = kTierBase; tokens >= bound && tier < 40; bound *= kMergeFactor) ++tier;
  return tier;
}

// A random identity half: a part file written again under a number that a
// crashed process also used never passes for the other one.
uint64_t nonce() {
  static thread_local std::mt19937_64 rng(std::random_device{}() ^
                                          static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  return rng();
}

}  // namespace

std::string encode_bm25_catalog(const Bm25Catalog& c) {
  std::string out;
  put_u32(out, kCatalogMagic);
  put_u32(out, kCatalogVersion);
  put_u64(out, c.version);
  put_u64(out, c.watermark);
  put_u64(out, c.next_number);
  put_u64(out, c.segments.size());
  for (uint64_t id : c.segments) put_u64(out, id);
  put_u64(out, c.parts.size());
  for (const Bm25CatalogPart& p : c.parts) {
    put_u64(out, p.number);
    put_u64(out, p.ident_a);
    put_u64(out, p.ident_b);
    put_u64(out, p.first_lsn);
    put_u64(out, p.last_lsn);
  }
  put_u32(out, crc32(out));
  return out;
}

Result<Bm25Catalog> decode_bm25_catalog(std::string_view b) {
  auto rejected = [](const std::string& why) {
    return Result<Bm25Catalog>::error("the text index catalog " + why);
  };
  if (b.size() < 48) return rejected("is shorter than its header");
  const size_t body = b.size() - 4;
  if (load_u32(b.data() + body) != crc32(b.substr(0, body))) {
    return Result<Bm25Catalog>::error(StatusCode::kDataLoss, "the text index catalog does not match its checksum");
  }
  if (load_u32(b.data()) != kCatalogMagic) return rejected("has an unknown magic");
  if (load_u32(b.data() + 4) != kCatalogVersion) {
    return rejected("has the unsupported version " + std::to_string(load_u32(b.data() + 4)));
  }
  Bm25Catalog c;
  c.version = load_u64(b.data() + 8);
  c.watermark = load_u64(b.data() + 16);
  c.next_number = load_u64(b.data() + 24);
  Cur cur(b.substr(32, body - 32));
  uint64_t n = 0;
  if (!cur.u64(n) || n > cur.remaining() / 8) return rejected("lists more segments than it holds");
  c.segments.resize(n);
  for (uint64_t& id : c.segments) cur.u64(id);
  if (!cur.u64(n) || n > cur.remaining() / 40) return rejected("lists more parts than it holds");
  c.parts.resize(n);
  for (Bm25CatalogPart& p : c.parts) {
    cur.u64(p.number), cur.u64(p.ident_a), cur.u64(p.ident_b), cur.u64(p.first_lsn), cur.u64(p.last_lsn);
    if (p.number >= c.next_number) {
      return rejected("numbers part " + std::to_string(p.number) + " past its next number " +
                      std::to_string(c.next_number));
    }
  }
  if (!cur.at_end()) return rejected("has bytes after its last part");
  return c;
}

Bm25PartStore::Bm25PartStore(std::string data_dir, std::string legacy_path, FileSystem* fs)
    : data_dir_(std::move(data_dir)),
      dir_(path_join(data_dir_, "bm25")),
      fs_(fs ? fs : FileSystem::posix()),
      legacy_path_(std::move(legacy_path)) {}

std::string Bm25PartStore::part_path(uint64_t number) const {
  return path_join(dir_, "part-" + std::to_string(number) + ".dat");
}

std::string Bm25PartStore::catalog_path() const { return path_join(dir_, "parts"); }

uint64_t Bm25PartStore::take_number() { return next_number_++; }

Bm25PartStore::Loaded Bm25PartStore::load(Bm25TextIndex& index, uint64_t version, uint64_t watermark,
                                          const std::vector<Bm25SegmentRange>& segments) {
  merge_.reset();  // the index is about to be replaced
  Loaded out;
  auto bytes = read_file(*fs_, catalog_path());
  if (!bytes.is_ok()) {
    // No catalog: a whole snapshot of exactly this manifest is adopted as
    // the first part; anything else is rebuilt.
    Bm25PartInfo whole;
    whole.ident_a = version;
    whole.ident_b = watermark;
    whole.path = legacy_path_;
    whole.last_lsn = watermark;
    if (legacy_path_.empty() || !index.load_parts({whole}, &out.damage)) return out;
    if (!fs_->create_dirs(dir_).is_ok()) return out;
    // Numbers of parts a crashed process left unnamed must not be reused.
    next_number_ = std::max<uint64_t>(next_number_, 1);
    whole.number = take_number();
    whole.path = part_path(whole.number);
    if (!fs_->rename(legacy_path_, whole.path).is_ok()) return out;
    (void)fs_->sync_dir(dir_);
    (void)fs_->sync_dir(data_dir_);
    if (!index.load_parts({whole}, &out.damage)) return out;
    covered_ = watermark;
    std::vector<uint64_t> ids;
    for (const Bm25SegmentRange& s : segments) ids.push_back(s.id);
    if (!write_catalog(index, version, watermark, ids).is_ok()) return out;
    out.loaded = true;
    out.legacy = true;
    out.parts = 1;
    return out;
  }
  Result<Bm25Catalog> catalog = decode_bm25_catalog(bytes.value());
  if (!catalog) {
    // Damage is reported as such; any other reason only keeps the parts unused.
    if (catalog.code() == StatusCode::kDataLoss) out.damage = catalog.message();
    return out;
  }
  if (catalog->watermark > watermark) return out;
  if (catalog->version != version || catalog->watermark != watermark) {
    // The parts still describe this manifest if every segment they cover is
    // live and every other live segment holds only later records.
    std::set<uint64_t> covered(catalog->segments.begin(), catalog->segments.end());
    size_t live_covered = 0;
    for (const Bm25SegmentRange& s : segments) {
      if (covered.count(s.id) != 0) {
        ++live_covered;
      } else if (s.has_origin && s.first_lsn > catalog->watermark && s.first_lsn <= s.last_lsn) {
        out.uncovered.push_back(s.id);
      } else {
        return out;
      }
    }
    if (live_covered != covered.size()) return out;
  }
  std::vector<Bm25PartInfo> infos;
  for (const Bm25CatalogPart& p : catalog->parts) {
    Bm25PartInfo info;
    info.number = p.number;
    info.ident_a = p.ident_a;
    info.ident_b = p.ident_b;
    info.first_lsn = p.first_lsn;
    info.last_lsn = p.last_lsn;
    info.path = part_path(p.number);
    infos.push_back(info);
  }
  if (!index.load_parts(infos, &out.damage)) {
    out.uncovered.clear();
    return out;
  }
  std::sort(out.uncovered.begin(), out.uncovered.end());
  next_number_ = std::max(next_number_, catalog->next_number);
  covered_ = catalog->watermark;
  written_for_ = {catalog->version, catalog->watermark};
  out.loaded = true;
  out.parts = infos.size();
  return out;
}

Status Bm25PartStore::write_part(Bm25TextIndex& index, uint64_t last_lsn) {
  if (index.memory_empty()) return Status::ok();
  RETURN_IF_ERROR(fs_->create_dirs(dir_));
  const auto start = std::chrono::steady_clock::now();
  Bm25PartInfo info;
  info.number = take_number();
  info.ident_a = info.number;
  info.ident_b = nonce();
  info.first_lsn = covered_ + 1;
  info.last_lsn = std::max(last_lsn, covered_);
  info.path = part_path(info.number);
  auto written = index.write_memory_part(info);
  if (!written.is_ok()) {
    olog::log(olog::WARN, "bm25_part_write_failed", {{"part", info.number}, {"error", written.message()}});
    return written.status();
  }
  covered_ = info.last_lsn;
  written_for_.reset();
  olog::log(olog::INFO, "bm25_part_written",
            {{"part", info.number},
             {"first_lsn", info.first_lsn},
             {"last_lsn", info.last_lsn},
             {"documents", written->documents},
             {"events", written->events},
             {"terms", written->terms},
             {"parts", uint64_t{index.part_stats().size()}},
             {"duration_ms", elapsed_ms(start)}});
  return Status::ok();
}

bool Bm25PartStore::current_for(const Bm25TextIndex& index, uint64_t version, uint64_t watermark) const {
  return written_for_ == std::make_pair(version, watermark) && index.memory_empty();
}

Status Bm25PartStore::persist(Bm25TextIndex& index, uint64_t version, uint64_t watermark,
                              const std::vector<uint64_t>& segments) {
  if (current_for(index, version, watermark)) return Status::ok();
  RETURN_IF_ERROR(write_part(index, watermark));
  covered_ = std::max(covered_, watermark);
  maybe_start_merge(index);
  return write_catalog(index, version, watermark, segments);
}

void Bm25PartStore::maybe_start_merge(Bm25TextIndex& index) {
  if (merge_) return;
  const std::vector<Bm25PartStats> parts = index.part_stats();
  if (parts.size() < kMergeFactor) return;
  // The newest run of kMergeFactor consecutive parts in one tier; merged,
  // they move up a tier, where they wait for kMergeFactor - 1 more.
  size_t first = parts.size();
  for (size_t end = parts.size(); end >= kMergeFactor; --end) {
    const int tier = tier_of(parts[end - 1].total_tokens);
    bool same = true;
    for (size_t i = end - kMergeFactor; i < end && same; ++i) same = tier_of(parts[i].total_tokens) == tier;
    if (same) {
      first = end - kMergeFactor;
      break;
    }
  }
  if (first == parts.size()) return;
  auto merge = std::make_unique<Merge>();
  merge->started = std::chrono::steady_clock::now();
  Bm25PartInfo& info = merge->info;
  info.number = take_number();
  info.ident_a = info.number;
  info.ident_b = nonce();
  info.first_lsn = parts[first].info.first_lsn;
  info.last_lsn = parts[first + kMergeFactor - 1].info.last_lsn;
  info.path = part_path(info.number);
  for (size_t i = first; i < first + kMergeFactor; ++i) {
    if (!merge->inputs.empty()) merge->inputs += ",";
    merge->inputs += std::to_string(parts[i].info.number);
    merge->work += parts[i].documents + parts[i].events + parts[i].total_tokens;
    merge->input_events += parts[i].events;
  }
  auto writer = index.start_merge(first, kMergeFactor, info);
  if (!writer.is_ok()) {
    olog::log(olog::WARN, "bm25_parts_merge_failed", {{"part", info.number}, {"error", writer.message()}});
    return;
  }
  merge->writer = std::move(writer).value();
  merge_ = std::move(merge);
}

bool Bm25PartStore::advance_merge(Bm25TextIndex& index, uint64_t budget, uint64_t new_events) {
  if (!merge_) return false;
  Merge& m = *merge_;
  if (m.input_events > 0 && new_events > 0) {
    const unsigned __int128 paced =
        static_cast<unsigned __int128>(m.work) * new_events * kMergePace / m.input_events;
    budget = std::max<uint64_t>(budget, paced > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(paced));
  }
  auto done = index.step_merge(*m.writer, m.info, budget);
  if (!done.is_ok()) {
    olog::log(olog::WARN, "bm25_parts_merge_failed", {{"part", m.info.number}, {"error", done.message()}});
    (void)fs_->unlink(m.info.path);
    merge_.reset();
    return true;
  }
  if (!done.value()) return false;
  const Bm25PartStats& merged = *done.value();
  // The catalog on disk still names the inputs, which stay until the next
  // save names the merged part instead.
  written_for_.reset();
  olog::log(olog::INFO, "bm25_parts_merged",
            {{"part", m.info.number},
             {"inputs", m.inputs},
             {"documents", merged.documents},
             {"terms", merged.terms},
             {"parts", uint64_t{index.part_stats().size()}},
             {"steps", m.writer->steps()},
             {"postings", m.writer->work_done()},
             {"duration_ms", elapsed_ms(m.started)}});
  merge_.reset();
  maybe_start_merge(index);
  return true;
}

Status Bm25PartStore::write_catalog(const Bm25TextIndex& index, uint64_t version, uint64_t watermark,
                                    const std::vector<uint64_t>& segments) {
  Bm25Catalog c;
  c.version = version;
  c.watermark = watermark;
  c.next_number = next_number_;
  c.segments = segments;
  for (const Bm25PartStats& s : index.part_stats()) {
    c.parts.push_back(Bm25CatalogPart{s.info.number, s.info.ident_a, s.info.ident_b, s.info.first_lsn,
                                      s.info.last_lsn});
  }
  RETURN_IF_ERROR(fs_->create_dirs(dir_));
  // The directory is synced: the catalog names the part files renamed into
  // it before.
  Status st = write_file_atomic(*fs_, catalog_path(), encode_bm25_catalog(c), path_join(dir_, "parts.tmp"));
  if (!st.is_ok()) return st;
  written_for_ = {version, watermark};
  covered_ = watermark;
  remove_unnamed(c);
  // The whole snapshot of earlier versions is superseded by the parts.
  if (!legacy_path_.empty()) (void)fs_->unlink(legacy_path_);
  return Status::ok();
}

void Bm25PartStore::remove_unnamed(const Bm25Catalog& catalog) {
  std::set<std::string> named{"parts"};
  for (const Bm25CatalogPart& p : catalog.parts) named.insert("part-" + std::to_string(p.number) + ".dat");
  if (merge_) {
    // The merge in progress writes its temporary file meanwhile.
    const std::string tmp = Bm25SnapshotWriter::temp_path_for(merge_->info.path);
    named.insert(tmp.substr(tmp.rfind('/') + 1));
  }
  Result<std::vector<DirEntry>> entries = fs_->list_dir(dir_);
  if (!entries) return;
  for (const DirEntry& e : *entries) {
    if (named.count(e.name) != 0) continue;
    if (e.name.rfind("part-", 0) == 0 || e.name == "parts.tmp") (void)fs_->unlink(path_join(dir_, e.name));
  }
}

}  // namespace zr
