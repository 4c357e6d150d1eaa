// EnginePaths: the files and folders of one data directory.
#pragma once

#include <string>

namespace zr {

struct EnginePaths {
  std::string dir;
  std::string segments;
  std::string wal;
  std::string manifest;
  std::string metadata;
  std::string gc_log;
  std::string vecindex;
  std::string bm25;
  std::string filter_attrs;
  std::string trace_rollup;
  std::string segment_bloom;

  static EnginePaths for_dir(const std::string& dir);
};

}  // namespace zr
