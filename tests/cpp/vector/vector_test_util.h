// Helpers of the vector index tests: a scratch directory, random vectors and
// an exact nearest-neighbour reference.
#pragma once

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/ids.h"

namespace zr::vector_test {

class TempDir {
 public:
  // Each instance gets its own path. The process id keeps processes apart, and the static counter
  // keeps instances within one process apart. The constructor only picks and clears the path;
  // callers create the directory.
  TempDir() {
    static int n = 0;
    path_ = (std::filesystem::temp_directory_path() /
             ("zr_vec_" + std::to_string(::getpid()) + "_" + std::to_string(n++)))
                .string();
    // Removes anything an earlier process with the same pid may have left at this path.
    std::filesystem::remove_all(path_);
  }
  // Deletes the whole tree when the object goes out of scope.
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// n vectors of dim standard-normal components; the same seed always gives the same data.
inline std::vector<std::vector<float>> random_vectors(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (auto& v : out)
    for (float& x : v) x = g(rng);
  return out;
}

// Returns the squared distance with no square root, looping over a's length, so b must be at least
// that long.
inline float exact_l2(const std::vector<float>& a, const std::vector<float>& b) {
  float s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
  return s;
}

// Ids (positions) of the k nearest by squared L2.
inline std::vector<size_t> exact_knn(const std::vector<std::vector<float>>& data, const std::vector<float>& q,
                                     size_t k) {
  std::vector<std::pair<float, size_t>> d;
  for (size_t i = 0; i < data.size(); ++i) d.emplace_back(exact_l2(data[i], q), i);
  // Pairs sort by distance first and then by position, so tied distances rank the lower id first.
  std::sort(d.begin(), d.end());
  std::vector<size_t> out;
  // Returns fewer than k ids when data holds fewer than k vectors.
  for (size_t i = 0; i < std::min(k, d.size()); ++i) out.push_back(d[i].second);
  return out;
}

// Every 7 consecutive indices share one first component (0–6 → 1000, 7 → 1001). The second
// component, i itself, keeps every key unique.
inline SpanKey key_of(size_t i) { return SpanKey{1000 + i / 7, i}; }

}  // namespace zr::vector_test
