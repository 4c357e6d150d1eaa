// Helpers shared by the WAL tests: a scratch directory removed at the end,
// sample records with every kind of member, and raw file manipulation used
// to damage logs the way crashes and bad disks do.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/wal_record.h"

namespace zr::testing_util {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = ::testing::TempDir() + "zr_wal_XXXXXX";
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// "prefix{n}", built without operator+ (which trips a GCC 12 false warning).
inline std::string numbered(const char* prefix, uint64_t n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

// Record `i` of a test batch; odd records carry many members, even ones few.
inline WalRecord sample_record(uint64_t i) {
  WalRecord r;
  r.trace_id = 1000 + i / 3;
  r.span_id = 7 + i;
  r.ts = -5 + static_cast<int64_t>(i) * 1'000'000'007LL;
  r.ext_span_id = numbered("ext-", i);
  r.seq = i * 2;
  r.event_type = EventType::from_input(i % 7);
  if (i % 2 == 1) {
    r.fields.status = static_cast<uint8_t>(i);
    r.fields.duration_ns = i * 11;
    r.fields.cache_read_tokens = i + 3;
    r.fields.model = numbered("model-", i);
    r.fields.input_text = std::string(i % 50, 'x') + "\xE4\xBD\xA0\xE5\xA5\xBD";
    r.fields.logs = {"line a", "line b"};
    r.fields.attrs = {{numbered("k", i), "v"}, {"a", "b"}};
    r.fields.aux_code = static_cast<uint32_t>(i);
  } else {
    r.fields.tenant_id = i;
  }
  return r;
}

inline std::vector<WalRecord> sample_records(uint64_t first, size_t n) {
  std::vector<WalRecord> out;
  for (size_t k = 0; k < n; ++k) out.push_back(sample_record(first + k));
  return out;
}

inline std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_all(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline uint64_t file_size(const std::string& path) { return std::filesystem::file_size(path); }

inline void truncate_file(const std::string& path, uint64_t len) { std::filesystem::resize_file(path, len); }

}  // namespace zr::testing_util
