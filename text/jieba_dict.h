// Access to the base dictionary text that is compiled into the program
// (jieba_dict.S): one "word frequency tag" line per entry, UTF-8, LF-ended.
#pragma once

#include <string_view>

extern "C" {
extern const char zr_jieba_dict_begin[];
extern const char zr_jieba_dict_end[];
}

namespace zr {

inline std::string_view jieba_base_dict_text() {
  return std::string_view(zr_jieba_dict_begin,
                          static_cast<size_t>(zr_jieba_dict_end - zr_jieba_dict_begin));
}

}  // namespace zr
