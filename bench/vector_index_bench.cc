// Vector index benchmark tool: builds a disk graph index from raw f32 rows,
// then for each search beam times one query per call (caches cold: a freshly
// opened index; then warm: the same queries again) and reports recall@k
// against the given exact neighbours. One JSON line per beam on stdout.
//
//   vector_index_bench DIR BASE.f32 QUERIES.f32 DIM TRUTH.i32 K EF...
//
// BASE "-" searches an index already built in DIR, so the reported resident
// memory ("rss_mb", "peak_rss_mb") is the index's alone.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "vector/disk_graph_index.h"
#include "vector/simd.h"

namespace {

template <typename T>
std::vector<T> read_raw(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

// VmRSS and VmHWM of this process, in MiB.
std::pair<double, double> rss_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  double rss = 0, hwm = 0;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::strtod(line.c_str() + 6, nullptr) / 1024;
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::strtod(line.c_str() + 6, nullptr) / 1024;
  }
  return {rss, hwm};
}

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU time of this thread: on a shared machine it counts only the time the
// search itself ran, not the time other processes held the core.
double cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8) {
    std::fprintf(stderr, "usage: %s DIR BASE.f32 QUERIES.f32 DIM TRUTH.i32 K EF...\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  bool build = std::string(argv[2]) != "-";
  std::vector<float> base;
  if (build) base = read_raw<float>(argv[2]);
  auto queries = read_raw<float>(argv[3]);
  size_t dim = std::strtoul(argv[4], nullptr, 10);
  auto truth = read_raw<int32_t>(argv[5]);
  size_t k = std::strtoul(argv[6], nullptr, 10);
  size_t n = base.size() / dim, nq = queries.size() / dim;
  std::fprintf(stderr, "kernels: %s\n", zr::simd::detail::active_variant());

  double t0 = now_s();
  if (build) {
    auto g = zr::DiskGraphIndex::open(dir, static_cast<uint32_t>(dim), {});
    if (!g.is_ok()) {
      std::fprintf(stderr, "open failed: %s\n", g.message().c_str());
      return 1;
    }
    for (size_t i = 0; i < n; ++i) {
      zr::Status added =
          g.value()->index_embedding(zr::SpanKey{0, i}, std::vector<float>(base.begin() + i * dim, base.begin() + (i + 1) * dim));
      if (!added.is_ok()) {
        std::fprintf(stderr, "insert failed: %s\n", added.message().c_str());
        return 1;
      }
    }
    zr::Status flushed = g.value()->flush();
    if (!flushed.is_ok()) {
      std::fprintf(stderr, "flush failed: %s\n", flushed.message().c_str());
      return 1;
    }
  }
  double build_s = now_s() - t0;

  for (int a = 7; a < argc; ++a) {
    zr::GraphIndexConfig config;
    config.ef_search = static_cast<uint32_t>(std::strtoul(argv[a], nullptr, 10));
    auto g = zr::DiskGraphIndex::open(dir, static_cast<uint32_t>(dim), config);
    if (!g.is_ok()) return 1;
    double pass_us[2] = {0, 0}, pass_cpu_us[2] = {0, 0};
    size_t found = 0;
    for (int pass = 0; pass < 2; ++pass) {
      double start = now_s(), start_cpu = cpu_s();
      for (size_t q = 0; q < nq; ++q) {
        auto hits = g.value()->search(std::span<const float>(queries.data() + q * dim, dim), k, {});
        if (pass == 1) {
          std::set<int64_t> want(truth.begin() + q * k, truth.begin() + (q + 1) * k);
          for (const auto& h : hits) found += want.count(static_cast<int64_t>(h.key.span_id));
        }
      }
      pass_us[pass] = (now_s() - start) * 1e6 / static_cast<double>(nq);
      pass_cpu_us[pass] = (cpu_s() - start_cpu) * 1e6 / static_cast<double>(nq);
    }
    auto [rss, hwm] = rss_mb();
    std::printf(
        "{\"ef\":%s,\"recall\":%.4f,\"cold_us\":%.1f,\"warm_us\":%.1f,\"cold_cpu_us\":%.1f,\"warm_cpu_us\":%.1f,"
        "\"build_s\":%.1f,\"nodes\":%u,"
        "\"rss_mb\":%.0f,\"peak_rss_mb\":%.0f}\n",
        argv[a], static_cast<double>(found) / static_cast<double>(nq * k), pass_us[0], pass_us[1], pass_cpu_us[0],
        pass_cpu_us[1], build_s,
        g.value()->count(), rss, hwm);
    std::fflush(stdout);
  }
  return 0;
}
