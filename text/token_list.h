// TokenList: the terms of one text as views into a single byte buffer. The
// tokenizer writes each term's bytes straight into the buffer and closes it;
// nothing is allocated per term, and a list that is cleared and reused keeps
// its capacity, so indexing text after text allocates nothing once warm.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zr {

class TokenList {
 public:
  TokenList() = default;
  TokenList(const TokenList&) = delete;
  TokenList& operator=(const TokenList&) = delete;

  void clear() {
    size_ = 0;
    ends_.clear();
  }
  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }

  // Term `i`; valid until the list is next changed.
  std::string_view operator[](size_t i) const {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_.get() + begin, ends_[i] - begin);
  }

  void push(std::string_view term) {
    if (!term.empty()) {
      std::memcpy(grow(term.size()), term.data(), term.size());
      size_ += term.size();
    }
    close_term();
  }

  // Producers that write a term in place: grow(n) returns room for n more
  // bytes, commit(k) keeps the first k of them, and close_term() ends the
  // term with everything committed since the previous one.
  char* grow(size_t n) {
    if (n > capacity_ - size_) reallocate(std::max(size_ + n, 2 * capacity_));
    return bytes_.get() + size_;
  }
  void commit(size_t n) { size_ += n; }
  void close_term() { ends_.push_back(size_); }
  // Bytes written so far; truncate() drops those after `size` (the open
  // term's bytes only).
  size_t byte_size() const { return size_; }
  void truncate(size_t size) { size_ = size; }

  std::vector<std::string> to_strings() const {
    std::vector<std::string> out;
    out.reserve(size());
    for (size_t i = 0; i < size(); ++i) out.emplace_back((*this)[i]);
    return out;
  }

  // Heap bytes held, so that long-lived scratch lists can give back what
  // one huge text made them grow to.
  size_t capacity_bytes() const { return capacity_ + ends_.capacity() * sizeof(size_t); }
  void release() {
    bytes_.reset();
    size_ = capacity_ = 0;
    std::vector<size_t>().swap(ends_);
  }

 private:
  void reallocate(size_t capacity) {
    std::unique_ptr<char[]> bytes(new char[capacity]);
    if (size_ > 0) std::memcpy(bytes.get(), bytes_.get(), size_);
    bytes_ = std::move(bytes);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> bytes_;
  size_t size_ = 0;
  size_t capacity_ = 0;
  std::vector<size_t> ends_;  // end offset of each term in bytes_
};

}  // namespace zr
