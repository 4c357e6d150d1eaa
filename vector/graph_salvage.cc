// Moving a damaged vector index aside and re-inserting what survives.
#include "vector/graph_salvage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <unordered_map>
#include <vector>

#include "util/file_system.h"
#include "util/file_util.h"
#include "core/ids.h"
#include "util/olog.h"
#include "vector/disk_graph_index.h"
#include "util/bytes.h"
#include "util/crc32.h"

namespace zr {
namespace {

constexpr const char* kMarker = "rebuild";
constexpr const char* kSourceSuffix = ".rebuild-source";

uint64_t size_of(FileSystem& fs, const std::string& path) { return file_length_or_zero(fs, path); }

// "{path}.damaged", or the first "{path}.damaged.N" not taken: files kept
// aside by an earlier rebuild are never overwritten.
std::string aside_name(FileSystem& fs, const std::string& path) {
  std::string name = path + ".damaged";
  for (int n = 1; file_exists(fs, name); ++n) name = path + ".damaged." + std::to_string(n);
  return name;
}

// The marker: dimension and m of the files being rebuilt, and a CRC.
std::string encode_marker(uint32_t dim, uint32_t m) {
  std::string out;
  put_u32(out, dim);
  put_u32(out, m);
  put_u32(out, crc32(out));
  return out;
}

bool load_marker(FileSystem& fs, const std::string& path, uint32_t& dim, uint32_t& m) {
  auto bytes = read_file(fs, path);
  if (!bytes.is_ok() || bytes->size() != 12) return false;
  if (crc32(std::string_view(*bytes).substr(0, 8)) != load_u32(bytes->data() + 8)) return false;
  dim = load_u32(bytes->data());
  m = load_u32(bytes->data() + 4);
  return true;
}

uint32_t record_size_for(uint32_t m) { return 20 + 4 * std::max<uint32_t>(2, 2 * m); }

// The dimension that makes the vectors file hold one vector per record (or
// one more: a crash between a vector and its record), or 0.
uint32_t infer_dim(uint64_t nodes_bytes, uint64_t vector_bytes, uint32_t m) {
  uint64_t n = nodes_bytes / record_size_for(m);
  if (n == 0 || vector_bytes % 4 != 0) return 0;
  uint64_t floats = vector_bytes / 4;
  for (uint64_t c : {n, n + 1}) {
    if (floats % c == 0 && floats / c > 0 && floats / c <= UINT32_MAX) return static_cast<uint32_t>(floats / c);
  }
  return 0;
}

class ReadFile {
 public:
  ReadFile(FileSystem& fs, const std::string& path) : fs_(&fs), path_(path) {
    if (Result<ScopedFd> fd = fs.open(path, OpenMode::kRead)) fd_ = std::move(fd).value();
  }
  bool read(char* out, size_t len, uint64_t offset) const {
    return fd_.valid() && pread_exact(*fs_, fd_.get(), out, len, offset, path_).is_ok();
  }

 private:
  FileSystem* fs_;
  std::string path_;
  ScopedFd fd_;
};

// Re-inserts every span's newest whole vector from the moved-aside files.
void reinsert(const std::string& dir, const GraphIndexConfig& config, const std::string& nodes_path,
              const std::string& vectors_path, uint32_t m, SalvageReport& report) {
  FileSystem& fs = graph_file_system(config);
  size_t rs = record_size_for(m);
  size_t vb = size_t{report.dim} * 4;
  uint64_t records = size_of(fs, nodes_path) / rs;
  uint64_t vectors = size_of(fs, vectors_path) / vb;
  report.records = records;
  report.vectors = vectors;
  report.unkeyed_vectors = vectors > records + 1 ? vectors - records : 0;
  ReadFile nodes(fs, nodes_path);
  ReadFile vecs(fs, vectors_path);

  // A span's newest record is the one that answers for it: earlier ones were
  // replaced (whatever their tombstone byte now says).
  std::vector<SpanKey> keys(records);
  std::unordered_map<SpanKey, uint32_t, SpanKeyHash> newest;
  std::string block;
  constexpr uint64_t kBlock = 4096;
  for (uint64_t first = 0; first < records; first += kBlock) {
    uint64_t take = std::min(kBlock, records - first);
    block.resize(take * rs);
    if (!nodes.read(block.data(), block.size(), first * rs)) {
      records = first;
      break;
    }
    for (uint64_t i = 0; i < take; ++i) {
      const char* p = block.data() + i * rs;
      keys[first + i] = SpanKey{load_u64(p), load_u64(p + 8)};
      newest[keys[first + i]] = static_cast<uint32_t>(first + i);
    }
  }
  if (newest.empty()) return;

  GraphIndexConfig fresh = config;
  fresh.m = m;
  auto index = DiskGraphIndex::open(dir, report.dim, fresh);
  if (!index.is_ok()) {
    report.lost = newest.size();
    return;
  }
  std::vector<float> v(report.dim);
  for (uint64_t id = 0; id < records; ++id) {
    auto it = newest.find(keys[id]);
    if (it->second != id) continue;
    bool whole = id < vectors && vecs.read(reinterpret_cast<char*>(v.data()), vb, id * vb);
    for (size_t i = 0; whole && i < v.size(); ++i) whole = std::isfinite(v[i]);
    if (!whole) {
      ++report.lost;
      continue;
    }
    if (!(*index)->index_embedding(keys[id], v).is_ok()) {
      ++report.lost;
      continue;
    }
    ++report.salvaged;
  }
  // A failed sync here is caught by the flush that acknowledges the next
  // embedding, which syncs the same files.
  (void)(*index)->flush();
}

}  // namespace

std::string graph_dir_damage(const std::string& dir, FileSystem& fs) {
  if (file_exists(fs, path_join(dir, kMarker))) return "a rebuild of the index was cut short";
  std::string meta = path_join(dir, "meta");
  if (load_graph_meta(meta, fs)) return {};
  if (size_of(fs, path_join(dir, "nodes")) == 0 && size_of(fs, path_join(dir, "vectors")) == 0) return {};
  return file_exists(fs, meta) ? "meta is unreadable beside nodes and vectors holding data"
                           : "meta is missing beside nodes and vectors holding data";
}

SalvageReport salvage_graph_dir(const std::string& dir, const GraphIndexConfig& config, const std::string& reason) {
  SalvageReport report;
  FileSystem& fs = graph_file_system(config);
  std::string marker = path_join(dir, kMarker);
  std::string meta_path = path_join(dir, "meta");
  std::string nodes = path_join(dir, "nodes"), vectors = path_join(dir, "vectors");
  std::string nodes_src = nodes + kSourceSuffix, vectors_src = vectors + kSourceSuffix;

  // 1. The dimension and m of the old files, fixed in the marker before
  // anything moves, so a second attempt after a crash reads the same ones.
  uint32_t dim = 0, m = config.m;
  bool resuming = load_marker(fs, marker, dim, m);
  if (!resuming) {
    if (auto meta = load_graph_meta(meta_path, fs)) {
      dim = meta->dim;
      m = meta->m;
    } else {
      dim = infer_dim(size_of(fs, nodes), size_of(fs, vectors), m);
    }
    Status st = write_file_atomic(fs, marker, encode_marker(dim, m), "", DirSync::kNo);
    if (!st.is_ok()) {
      olog::log(olog::ERROR, "vector_index_rebuild_failed", {{"path", dir}, {"error", st.message()}});
      return report;
    }
  }
  report.dim = dim;

  // 2. Move the sources aside. When resuming, a source already aside means
  // the earlier attempt got past this step, and what sits in its place is
  // that attempt's partial output. Otherwise it was left by an attempt that
  // finished all but its last renames: it is kept as a damaged file.
  for (const auto& [path, src] : {std::pair{vectors, vectors_src}, std::pair{nodes, nodes_src}}) {
    if (file_exists(fs, src) && resuming) {
      (void)fs.unlink(path);
      continue;
    }
    if (file_exists(fs, src)) (void)fs.rename(src, aside_name(fs, path));
    if (file_exists(fs, path)) (void)fs.rename(path, src);
  }
  for (const std::string& path : {meta_path, path_join(dir, "upper")}) {
    if (file_exists(fs, path)) (void)fs.rename(path, aside_name(fs, path));
  }

  // 3. Re-insert, 4. drop the marker, 5. keep the sources as damaged files.
  if (dim > 0) reinsert(dir, config, nodes_src, vectors_src, m, report);
  (void)fs.unlink(marker);
  std::string kept;
  for (const auto& [path, src] : {std::pair{nodes, nodes_src}, std::pair{vectors, vectors_src}}) {
    if (!file_exists(fs, src)) continue;
    std::string aside = aside_name(fs, path);
    if (fs.rename(src, aside).is_ok()) kept += (kept.empty() ? "" : ",") + aside;
  }
  olog::log(olog::ERROR, "vector_index_rebuilt",
            {{"path", dir},
             {"error", reason},
             {"dim", report.dim},
             {"records", report.records},
             {"vectors", report.vectors},
             {"salvaged", report.salvaged},
             {"lost", report.lost},
             {"unkeyed_vectors", report.unkeyed_vectors},
             {"kept_aside", kept}});
  return report;
}

}  // namespace zr
