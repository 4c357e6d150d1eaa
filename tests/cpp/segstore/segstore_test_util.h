// Shared fixtures of the segment-store tests: a private temporary directory
// per test, record builders and raw file edits for corruption cases.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "util/file_util.h"
#include "core/wal_record.h"
#include "segstore/file_segment_store.h"
#include "segstore/segment_format.h"
#include "util/crc32.h"
#include "wal/record_codec.h"

namespace zr::testing {

inline WalRecord make_record(uint64_t trace, uint64_t span, uint64_t seq, std::string ext = "e") {
  WalRecord r;
  r.trace_id = trace;
  r.span_id = span;
  r.ts = static_cast<int64_t>(1'700'000'000'000'000'000LL + seq);
  r.ext_span_id = std::move(ext);
  r.seq = seq;
  r.event_type = seq == 0 ? EventType::start() : EventType::from_input(seq % 7);
  r.fields.span_name = "span-" + std::to_string(span);
  r.fields.input_tokens = seq * 3;
  r.fields.logs = {"line " + std::to_string(seq)};
  r.fields.attrs = {{"k", std::to_string(trace)}};
  return r;
}

// Length of one record as the batch payload stores it.
inline uint64_t encoded_len(const WalRecord& r) {
  std::string one;
  encode_record_into(r, one);
  return one.size();
}

inline std::string read_bytes(const std::string& path) {
  Result<std::string> r = read_file(path);
  EXPECT_TRUE(r.is_ok()) << r.message();
  return r.is_ok() ? *r : std::string();
}

// Replaces the file's content in place (no rename), as a bad disk would.
inline void overwrite(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(f.good());
}

inline void flip_byte(const std::string& path, size_t pos) {
  std::string b = read_bytes(path);
  ASSERT_LT(pos, b.size());
  b[pos] = static_cast<char>(b[pos] ^ 0x5A);
  overwrite(path, b);
}

// Recomputes an index file's trailer after an edit so that only the edited
// field, not the index's own checksum, is wrong.
inline void reseal_index(std::string& idx) {
  ASSERT_GE(idx.size(), 4u);
  const size_t body = idx.size() - 4;
  store_u32(idx.data() + body, crc32(std::string_view(idx).substr(0, body)));
}

class SegstoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zr_segstore_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = path_join(root_, "segments");
    store_ = open_store();
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // A second store on the same directory: nothing cached, as in a fresh process.
  std::shared_ptr<FileSegmentStore> open_store() {
    auto s = FileSegmentStore::open(dir_);
    EXPECT_TRUE(s.is_ok()) << s.message();
    return s.is_ok() ? *s : nullptr;
  }

  std::vector<std::string> dir_entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string root_;
  std::string dir_;
  std::shared_ptr<FileSegmentStore> store_;
};

}  // namespace zr::testing
