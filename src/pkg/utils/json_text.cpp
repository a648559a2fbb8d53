#include "pkg/utils/json_text.h"

#include <algorithm>

namespace cindral::utils {

void RefuseJsonNul(std::string_view text) {
  const std::size_t at = text.find('\0');
  if (at == std::string_view::npos) return;
  // Where the library would place a stray byte: lines from 1, the column of
  // the byte itself.
  const std::string_view before = text.substr(0, at);
  const std::size_t newline = before.rfind('\n');
  const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  nlohmann::detail::position_t pos;
  pos.chars_read_total = at + 1;
  pos.chars_read_current_line = at - line_start + 1;
  pos.lines_read = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  throw nlohmann::json::parse_error::create(
      101, pos, "syntax error while parsing value - invalid literal; last read: '<U+0000>'; expected end of input",
      nullptr);
}

}  // namespace cindral::utils
