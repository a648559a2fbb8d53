/*
 * Measures how many terminal columns UTF-8 text with escape sequences takes, wraps text to a
 * column count, and draws boxed tables and tree lists from those measures. NextUnit is the single
 * step everything builds on: it splits off one escape sequence or one code point with its width,
 * and DisplayWidth, the word cutter in WrapLine and, through them, padding and centring all walk
 * text unit by unit. Table::Render wraps every cell first and then sizes columns from the wrapped
 * lines, so the widths and the drawing agree.
 */
#include "pkg/utils/terminal/table.h"

#include <algorithm>

namespace cindral::terminal {

namespace {

// One piece of text that is never split: an escape sequence or a code point.
struct Unit {
  std::size_t size;   // bytes
  std::size_t width;  // display columns
};

bool InRanges(char32_t c, std::initializer_list<std::pair<char32_t, char32_t>> ranges) {
  for (const auto& [lo, hi] : ranges)
    if (c >= lo && c <= hi) return true;
  return false;
}

std::size_t CodePointWidth(char32_t c) {
  // C0 and C1 control codes take no column.
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
  if (InRanges(c, {{0x0300, 0x036F}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x20D0, 0x20FF},
                   {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}}))
    return 0;
  if (InRanges(c, {{0x1100, 0x115F}, {0x2E80, 0x303E}, {0x3040, 0xA4CF}, {0xAC00, 0xD7A3}, {0xF900, 0xFAFF},
                   {0xFE30, 0xFE4F}, {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF},
                   {0x20000, 0x3FFFD}}))
    return 2;
  return 1;
}

// The unit at the start of s (s not empty).
Unit NextUnit(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // A lone ESC as the last byte is not a sequence; it falls through to the code-point path, where
  // its width is zero.
  if (byte(0) == 0x1B && s.size() > 1) {
    if (s[1] == '[') {  // control sequence: parameters, then one final byte
      // Parameters run until a byte in 0x40–0x7E; a sequence cut off before its final byte takes
      // the rest of the text.
      std::size_t i = 2;
      while (i < s.size() && !(byte(i) >= 0x40 && byte(i) <= 0x7E)) ++i;
      return {std::min(i + 1, s.size()), 0};
    }
    if (s[1] == ']') {  // operating-system command (links): ends at BEL or ESC backslash
      for (std::size_t i = 2; i < s.size(); ++i) {
        if (byte(i) == 0x07) return {i + 1, 0};
        if (byte(i) == 0x1B && i + 1 < s.size() && s[i + 1] == '\\') return {i + 2, 0};
      }
      return {s.size(), 0};
    }
    // Any other escape is taken as ESC plus one byte.
    return {2, 0};
  }
  unsigned char b = byte(0);
  // The lead byte gives the length: 110xxxxx two, 1110xxxx three, 11110xxx four; a continuation
  // byte or other lead stands alone.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text is taken as its lead byte alone.
  if (len > s.size()) len = 1;
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths two to four.
  char32_t c = len == 1 ? b : b & (0x3F >> (len - 1));
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {1, 1};  // a stray byte counts as one column
    c = (c << 6) | (byte(i) & 0x3F);
  }
  return {len, CodePointWidth(c)};
}

std::string Repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

std::string PadRight(const std::string& text, std::size_t width) {
  std::size_t w = DisplayWidth(text);
  // Text already as wide as width or wider comes back unchanged, never cut.
  return w >= width ? text : text + std::string(width - w, ' ');
}

std::string Centre(const std::string& text, std::size_t width) {
  std::size_t w = DisplayWidth(text);
  if (w >= width) return text;
  // Odd space goes to the right: a 4-column text in width 7 gets 1 blank left and 2 right.
  std::size_t left = (width - w) / 2;
  return std::string(left, ' ') + text + std::string(width - w - left, ' ');
}

// Only the ASCII letters a–z change; every other byte is left as it is.
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Wraps one line (no line feed) into out.
void WrapLine(std::string_view line, std::size_t width, std::vector<std::string>& out) {
  std::string current;
  std::size_t currentWidth = 0;
  bool started = false;
  std::size_t pos = 0;
  while (true) {
    std::size_t blank = line.find(' ', pos);
    std::string_view word = line.substr(pos, blank == std::string_view::npos ? std::string_view::npos : blank - pos);
    std::size_t wordWidth = DisplayWidth(word);
    // started is false only for the first word, so nothing is emitted before it; later words join
    // the current line when they fit with one blank in front.
    if (started && currentWidth + 1 + wordWidth <= width) {
      current += ' ';
      current += word;
      currentWidth += 1 + wordWidth;
    } else {
      // With width 5, "ab cdefghij" emits "ab", then the cut piece "cdefg", and "hij" starts the
      // next line.
      if (started) out.push_back(std::move(current));
      current.clear();
      currentWidth = 0;
      // A word wider than the column is cut; every piece holds at least one
      // unit, so a character wider than the column cannot stall the loop.
      while (wordWidth > width) {
        std::size_t taken = 0, takenWidth = 0;
        while (taken < word.size()) {
          Unit u = NextUnit(word.substr(taken));
          // taken > 0 lets the first unit through even when it alone is wider than the column.
          if (takenWidth + u.width > width && taken > 0) break;
          taken += u.size;
          takenWidth += u.width;
        }
        out.emplace_back(word.substr(0, taken));
        word.remove_prefix(taken);
        wordWidth -= takenWidth;
      }
      current = std::string(word);
      currentWidth = wordWidth;
      started = true;
    }
    if (blank == std::string_view::npos) break;
    pos = blank + 1;
  }
  // The last line is always emitted.
  out.push_back(std::move(current));
}

}  // namespace

std::size_t DisplayWidth(std::string_view text) {
  std::size_t width = 0;
  while (!text.empty()) {
    Unit u = NextUnit(text);
    width += u.width;
    text.remove_prefix(u.size);
  }
  return width;
}

std::vector<std::string> WrapSoft(std::string_view text, std::size_t width) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (true) {
    std::size_t lf = text.find('\n', pos);
    std::string_view line = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    // Lines that fit, and every line when width is 0, are copied whole; a trailing line feed gives
    // a final empty line, and empty text gives one empty line.
    if (width == 0 || DisplayWidth(line) <= width) out.emplace_back(line);
    else WrapLine(line, width, out);
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  return out;
}

void Table::SetColumnMaxWidth(std::size_t column, std::size_t width) {
  // Columns skipped by the resize get 0, which means no limit.
  if (maxWidths_.size() <= column) maxWidths_.resize(column + 1, 0);
  maxWidths_[column] = width;
}

std::string Table::Render() const {
  std::size_t columns = header_.size();
  for (const auto& row : rows_) columns = std::max(columns, row.size());
  // Rows may be shorter than the header or each other; the widest decides the column count and
  // missing cells are empty. With no header and no rows one empty column is still drawn.
  if (columns == 0) columns = 1;
  auto limit = [&](std::size_t c) { return c < maxWidths_.size() ? maxWidths_[c] : 0; };

  // Every cell as its lines, wrapped to its column's limit.
  auto cellLines = [&](const std::vector<std::string>& row, std::size_t c, bool upper) {
    std::string text = c < row.size() ? row[c] : std::string();
    // Header text is capitalised before wrapping, so the measured widths match what is printed.
    return WrapSoft(upper ? Upper(text) : text, limit(c));
  };
  std::vector<std::vector<std::string>> header;
  for (std::size_t c = 0; c < columns; ++c) header.push_back(cellLines(header_, c, true));
  std::vector<std::vector<std::vector<std::string>>> body;
  for (const auto& row : rows_) {
    auto& cells = body.emplace_back();
    for (std::size_t c = 0; c < columns; ++c) cells.push_back(cellLines(row, c, false));
  }

  std::vector<std::size_t> widths(columns, 0);
  auto widen = [&](const std::vector<std::vector<std::string>>& cells) {
    for (std::size_t c = 0; c < columns; ++c)
      for (const auto& line : cells[c]) widths[c] = std::max(widths[c], DisplayWidth(line));
  };
  widen(header);
  for (const auto& cells : body) widen(cells);

  // The title spans every column with their separators; a wide title widens
  // the last column.
  std::size_t inner = columns - 1;
  // inner is the width between the outer bars: each column with its two blanks plus one bar
  // between neighbours. Widths 4 and 5 give 6 + 7 + 1 = 14; a 20-column title needs 22, so the
  // last column grows by 8.
  for (std::size_t w : widths) inner += w + 2;
  std::size_t titleWidth = DisplayWidth(title_);
  if (!title_.empty() && titleWidth + 2 > inner) {
    widths.back() += titleWidth + 2 - inner;
    inner = titleWidth + 2;
  }

  std::string separator = "+";
  for (std::size_t w : widths) separator += Repeat("-", w + 2) + "+";

  std::vector<std::string> lines;
  if (!title_.empty()) {
    lines.push_back("+" + Repeat("-", inner) + "+");
    lines.push_back("|" + Centre(title_, inner) + "|");
  }
  auto drawRow = [&](const std::vector<std::vector<std::string>>& cells, bool centred) {
    // A row is as tall as its tallest cell and at least one line; shorter cells are filled with
    // empty lines.
    std::size_t height = 1;
    for (const auto& cell : cells) height = std::max(height, cell.size());
    for (std::size_t i = 0; i < height; ++i) {
      std::string line = "|";
      for (std::size_t c = 0; c < columns; ++c) {
        std::string text = i < cells[c].size() ? cells[c][i] : std::string();
        line += " " + (centred ? Centre(text, widths[c]) : PadRight(text, widths[c])) + " |";
      }
      lines.push_back(std::move(line));
    }
    lines.push_back(separator);
  };
  lines.push_back(separator);
  // Header lines are always built and count toward column widths, but are drawn only when a header
  // was set.
  if (!header_.empty()) drawRow(header, true);
  for (const auto& cells : body) drawRow(cells, false);

  std::string out;
  // Lines are joined without a final line feed.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string RenderTree(const std::vector<TreeItem>& items) {
  std::string out;
  // For each depth: whether the entry drawn last at that depth still has a
  // later sibling, which decides between a bar and blanks beneath it.
  std::vector<bool> open;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // A negative level counts as the root level, printed without any prefix.
    int level = std::max(items[i].level, 0);
    if (level == 0) {
      out += items[i].text + "\n";
      continue;
    }
    // A later entry at the same level is a sibling only when no shallower entry comes first, since
    // that entry closes this subtree.
    bool hasNextSibling = false;
    for (std::size_t j = i + 1; j < items.size(); ++j) {
      if (items[j].level < level) break;
      if (items[j].level == level) {
        hasNextSibling = true;
        break;
      }
    }
    open.resize(static_cast<std::size_t>(level) + 1, false);
    std::string prefix;
    // An ancestor depth gets a bar while that ancestor has a later sibling, blanks otherwise. For
    // root, a(1), b(2), c(1): a gets "├── " and sets open[1]; b gets "│   └── "; c gets "└── ".
    for (int d = 1; d < level; ++d) prefix += open[static_cast<std::size_t>(d)] ? "│   " : "    ";
    prefix += hasNextSibling ? "├── " : "└── ";
    open[static_cast<std::size_t>(level)] = hasNextSibling;
    out += prefix + items[i].text + "\n";
  }
  return out;
}

}  // namespace cindral::terminal
