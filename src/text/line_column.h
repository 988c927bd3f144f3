#pragma once
// The one line/column routine for error positions.
#include <cstddef>
#include <string_view>

namespace tovik::text {

// 1-based line and column.
struct LineColumn {
  size_t line;
  size_t column;
};

// Position of the byte at index `pos` (0-based; a `pos` at or past the end names the place just
// after the last byte). Lines end after each '\n'.
inline LineColumn line_column(std::string_view text, size_t pos) {
  if (pos > text.size()) pos = text.size();
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < pos; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, pos - line_start + 1};
}

}  // namespace tovik::text
