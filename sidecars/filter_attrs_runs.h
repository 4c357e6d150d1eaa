// External sort of posting entries for saving the filter index. The builder
// collects (field, value, span key) entries, and whenever their estimated
// size reaches the run budget it sorts them and spills one run file; the
// merge reads every run back as one ascending stream of posting groups. So a
// save holds about one run budget of entries in memory however many postings
// the index has. Run files live next to the snapshot and are deleted when the
// builder or the merge goes away.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "sidecars/filter_attrs_disk.h"

namespace zr {

// One posting entry; orders by field, value, trace id, span id.
struct PostingEntry {
  std::string field;
  std::string value;
  SpanKey key;
  friend auto operator<=>(const PostingEntry&, const PostingEntry&) = default;
};

class RunReader;

// The merged stream of a finished builder.
class ExternalPostings : public PostingStream {
 public:
  ~ExternalPostings() override;
  ExternalPostings(const ExternalPostings&) = delete;
  ExternalPostings& operator=(const ExternalPostings&) = delete;

  // The next group, nothing after the last, or an error (reported once; the
  // stream then ends).
  Result<std::optional<PostingWrite>> next() override;

 private:
  friend class PostingRunBuilder;
  struct HeapEntry {
    PostingEntry entry;
    size_t run = 0;
  };

  ExternalPostings(FileSystem& fs, std::vector<std::string> paths);
  Status open_runs();
  // The next entry of the merge, nothing at the end.
  Result<std::optional<PostingEntry>> pop();

  FileSystem* fs_;
  std::vector<std::string> paths_;
  std::vector<std::unique_ptr<RunReader>> readers_;
  std::vector<HeapEntry> heap_;  // a min-heap by (entry, run)
  std::optional<PostingEntry> set_aside_;
  bool done_ = false;
};

class PostingRunBuilder {
 public:
  // Runs are named "{stem}.postings-{pid}-{nanos}.run-{n}" beside the
  // snapshot and written, read and removed through `fs` (not owned). The
  // run budget is read from ZR_FILTER_POSTING_RUN_BYTES now.
  PostingRunBuilder(FileSystem& fs, const std::string& snapshot_path);
  ~PostingRunBuilder();
  PostingRunBuilder(const PostingRunBuilder&) = delete;
  PostingRunBuilder& operator=(const PostingRunBuilder&) = delete;

  Status push(std::string_view field, std::string_view value, uint64_t trace_id, uint64_t span_id);
  // Spills the last run and opens the merge over every run. The builder is
  // spent afterwards; the merge owns the run files.
  Result<std::unique_ptr<ExternalPostings>> finish();

  uint64_t run_budget() const { return run_budget_; }
  size_t runs_written() const { return runs_.size(); }
  const std::string& base_path() const { return base_; }

 private:
  Status flush_run();

  FileSystem* fs_;
  std::string base_;
  std::vector<PostingEntry> entries_;
  std::vector<std::string> runs_;
  uint64_t run_budget_ = 0;
  uint64_t bytes_ = 0;
};

}  // namespace zr
