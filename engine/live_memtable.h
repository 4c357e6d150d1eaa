// LiveMemTable: the memtable of an open engine and the mutex readers copy
// rows under. Only the holder of the engine's write lock changes it (append,
// evict, reset), so that holder may also read it without the mutex
// (`writer_view`); the mutex is held for nothing but linking rows in or out
// and copying them, never while a batch is indexed.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "core/wal_record.h"
#include "memtable/memtable.h"

namespace zr {

class LiveMemTable {
 public:
  // Runs f(memtable) under the mutex; f must copy what it keeps.
  template <typename F>
  auto read(F&& f) const {
    std::lock_guard<std::mutex> lock(mu_);
    return f(static_cast<const MemTable&>(memtable_));
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return memtable_.size();
  }
  // Copies the rows with after < LSN <= upto, ascending.
  std::vector<MemRow> rows(uint64_t after, uint64_t upto) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<MemRow> out;
    for (const MemRow& row : memtable_.read_range(after, upto)) out.push_back(row);
    return out;
  }

  // ---- Writer side: the caller holds the engine's write lock.
  // Links record i in under lsns[i].
  void append(std::vector<WalRecord>&& records, std::span<const uint64_t> lsns) {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < records.size(); ++i) memtable_.append(MemRow::from_record(std::move(records[i]), lsns[i]));
  }
  void evict_up_to(uint64_t lsn) {
    std::lock_guard<std::mutex> lock(mu_);
    memtable_.evict_up_to(lsn);
  }
  void reset() {
    std::lock_guard<std::mutex> lock(mu_);
    memtable_ = MemTable();
  }
  // The memtable without the mutex: nothing else changes it meanwhile.
  const MemTable& writer_view() const { return memtable_; }

 private:
  mutable std::mutex mu_;
  MemTable memtable_;  // guarded by mu_ (changes also need the write lock)
};

}  // namespace zr
