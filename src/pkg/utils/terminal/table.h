// Text tables and tree lists for the console. Widths are counted in display
// columns, so styled (escape-sequence) and non-ASCII texts line up.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cindral::terminal {

// Columns text takes on a terminal: escape sequences none, a combining mark
// none, a wide (East Asian) character two, any other code point one.
std::size_t DisplayWidth(std::string_view text);

// text cut into lines of at most width columns: at blanks where possible,
// inside a word when the word alone is wider. Line feeds always start a new
// line. width 0 leaves the lines as they are.
std::vector<std::string> WrapSoft(std::string_view text, std::size_t width);

// A boxed table:
//   +----------------+
//   |     Title      |
//   +------+---------+
//   | ITEM |  VALUE  |
//   +------+---------+
//   | a    | b       |
//   +------+---------+
// The title is centred over the whole table (it may carry styling), header
// cells are shown in capitals and centred, body cells left-aligned with one
// blank on each side; a separator follows every row.
class Table {
 public:
  void SetTitle(std::string title) { title_ = std::move(title); }
  void SetHeader(std::vector<std::string> header) { header_ = std::move(header); }
  void AppendRow(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  // Cells of the column are wrapped to at most width columns (0: no limit).
  void SetColumnMaxWidth(std::size_t column, std::size_t width);

  std::size_t RowCount() const { return rows_.size(); }
  // The drawing, lines joined by line feeds, without a final one.
  std::string Render() const;

 private:
  std::string title_;
  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
  std::vector<std::size_t> maxWidths_;
};

// One entry of a tree list: its depth (0 for the root) and its text.
struct TreeItem {
  int level = 0;
  std::string text;
};

// Draws a list of entries in depth-first order with light connecting lines:
//   root
//   ├── a
//   │   └── b
//   └── c
// Each line ends with a line feed.
std::string RenderTree(const std::vector<TreeItem>& items);

}  // namespace cindral::terminal
