// The report table, the test-file tree and the text renderers behind them.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "analyzer/fsutils/tree.h"
#include "analyzer/reporter/reporter.h"
#include "pkg/utils/terminal/table.h"
#include "pkg/utils/terminal/terminal.h"

namespace cindral::analyzer {
namespace {

// getline drops each newline, so a trailing newline adds no empty last line.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Lines that start a table row ("| " then a label), the header excepted.
std::vector<std::string> RowLabels(const std::string& table) {
  // The first five lines are skipped: the top border, the title, the border, the header and the
  // border under it.
  std::vector<std::string> labels;
  auto lines = SplitLines(table);
  for (size_t i = 5; i < lines.size(); ++i) {
    const auto& l = lines[i];
    if (l.rfind("| ", 0) != 0) continue;
    // The label runs from just after "| " to the first " |", and the cell's padding blanks are
    // trimmed afterwards.
    std::string label = l.substr(2, l.find(" |") - 2);
    while (!label.empty() && label.back() == ' ') label.pop_back();
    // Continuation lines of a wrapped value have an empty label cell and are skipped.
    if (!label.empty()) labels.push_back(label);
  }
  return labels;
}

class ReportTest : public ::testing::Test {
 protected:
  // Styling is forced off so the output holds no escape codes. TearDown clears the override again
  // for later tests.
  void SetUp() override { terminal::OverrideStylingForTesting(false); }
  void TearDown() override { terminal::OverrideStylingForTesting(std::nullopt); }

  // The result is taken by non-const reference because PrintReport writes N/A into the empty
  // fields of the caller's result.
  std::string Print(const std::string& language, core::AnalysisResult& result) {
    std::ostringstream out;
    reporter::NewWithOutput(nullptr, false, out)->PrintReport(language, result);
    return out.str();
  }
};

// The item column is 25 wide: "Package Manager Version", the longest JavaScript label at 23, plus
// two blanks. The value column is 15 wide from the 13 below. The whole line is 1+25+1+15+1 = 43.
TEST_F(ReportTest, DrawsTheBoxedTableWithCentredTitleAndHeader) {
  core::AnalysisResult r;
  r.Language = "JavaScript";
  // Each line of a multi-line value gets its own table line, the blank one included.
  r.RuntimeVersion = "v20.11.1\n\nEngine >=18";
  r.PackageManager = "yarn";
  r.PackageManagerVersion = "4.1.0-rc.1234";  // the widest value: 13 columns
  std::string out = Print("javascript", r);
  auto lines = SplitLines(out);
  ASSERT_GE(lines.size(), 12u) << out;
  // Each column as wide as its widest text plus a blank each side.
  EXPECT_EQ(lines[0], "+-----------------------------------------+");
  // "Cindral Analyzer" is 16 wide within an inner width of 41, which leaves 25 blanks: 12 go on
  // the left and the odd one goes right, giving 13.
  EXPECT_EQ(lines[1], "|            Cindral Analyzer             |");
  EXPECT_EQ(lines[2], "+-------------------------+---------------+");
  EXPECT_EQ(lines[3], "|          ITEM           |     VALUE     |");
  EXPECT_EQ(lines[4], "+-------------------------+---------------+");
  EXPECT_EQ(lines[5], "| Primary Language        | JavaScript    |");
  EXPECT_EQ(lines[6], "+-------------------------+---------------+");
  EXPECT_EQ(lines[7], "| Runtime Version         | v20.11.1      |");
  EXPECT_EQ(lines[8], "|                         |               |");
  EXPECT_EQ(lines[9], "|                         | Engine >=18   |");
  EXPECT_EQ(lines[10], "+-------------------------+---------------+");
  EXPECT_EQ(lines.back(), "+-------------------------+---------------+");
  EXPECT_EQ(out.back(), '\n');
  // Every line, borders and rows alike, has the same display width.
  for (const auto& l : lines) EXPECT_EQ(terminal::DisplayWidth(l), lines[0].size()) << l;
}

TEST_F(ReportTest, RowsFollowTheLanguage) {
  core::AnalysisResult r;
  r.Language = "Java";
  // Java rows are labelled as a build tool and a private repository. TypeScript rows use package
  // manager and private registry instead.
  EXPECT_EQ(RowLabels(Print("java", r)),
            (std::vector<std::string>{"Primary Language", "Runtime Version", "Build Tool", "Build Tool Version",
                                      "Test Frameworks", "Private Repository", "Private Endpoints",
                                      "Inaccessible URLs"}));
  // A non-empty reporter list adds a ninth row at the end.
  r.ExternalReporters = std::vector<std::string>{"allure"};
  auto labels = RowLabels(Print("java", r));
  ASSERT_EQ(labels.size(), 9u);
  EXPECT_EQ(labels.back(), "External Reporters");

  r.ExternalReporters = std::vector<std::string>{};  // set but empty: no row
  EXPECT_EQ(RowLabels(Print("typescript", r)),
            (std::vector<std::string>{"Primary Language", "Runtime Version", "Package Manager",
                                      "Package Manager Version", "Test Frameworks", "Private Registry",
                                      "Private Endpoints", "Inaccessible URLs"}));

  for (const char* language : {"c#", "groovy"}) {
    auto lines = SplitLines(Print(language, r));
    // Languages with no rows print only the five lines of title and header, still at the full
    // width.
    ASSERT_EQ(lines.size(), 5u) << language;  // title and header only
    EXPECT_NE(lines[1].find("Cindral Analyzer"), std::string::npos);
    EXPECT_NE(lines[3].find("ITEM"), std::string::npos);
    EXPECT_NE(lines[3].find("VALUE"), std::string::npos);
    for (const auto& l : lines) EXPECT_EQ(l.size(), lines[0].size()) << l;
  }
}

TEST_F(ReportTest, EmptyFieldsBecomeNotAvailableInTheCallersResult) {
  core::AnalysisResult r;
  r.Language = "JavaScript";
  r.RuntimeVersion = "v20";
  r.TestFrameworks = std::vector<std::string>{"jest@^29.7.0", "mocha@10"};
  std::string out = Print("javascript", r);
  // Empty package fields come back as N/A in the caller's result, while the runtime, which was
  // set, stays as it was.
  EXPECT_EQ(r.PackageManager, "N/A");
  EXPECT_EQ(r.PackageManagerVersion, "N/A");
  EXPECT_EQ(r.RuntimeVersion, "v20");
  // Framework entries are joined with ", " into one cell.
  EXPECT_NE(out.find("| jest@^29.7.0, mocha@10 |"), std::string::npos) << out;
  EXPECT_NE(out.find("| Private Endpoints       | N/A"), std::string::npos) << out;
}

TEST_F(ReportTest, LongValuesWrapInsideTheValueColumn) {
  core::AnalysisResult r;
  r.Language = "Java";
  std::vector<std::string> endpoints;
  for (int i = 0; i < 10; ++i) endpoints.push_back("host-" + std::to_string(i) + ".intranet.example");
  r.PrivateEndpoints = endpoints;  // about 250 characters joined
  r.InaccessibleURLs = std::vector<std::string>{std::string(100, 'x')};
  std::string out = Print("java", r);
  auto lines = SplitLines(out);
  // The value column is capped at 80. Adding 2 for "| ", 18 for "Private Repository", 3 for " | ",
  // then 80 and 2 for " |", gives at most 105.
  for (const auto& l : lines) EXPECT_LE(l.size(), 2 + 18 + 3 + 80 + 2u) << l;
  // Wrapped at blanks: every host name stays whole.
  for (const auto& e : endpoints) EXPECT_NE(out.find(e), std::string::npos) << e;
  // A word wider than the column is cut at 80.
  EXPECT_NE(out.find("| " + std::string(80, 'x') + " |"), std::string::npos) << out;
  // The 100-character word is cut into 80 characters, then 20 padded with 60 blanks.
  EXPECT_NE(out.find("| " + std::string(20, 'x') + std::string(60, ' ') + " |"), std::string::npos) << out;
}

TEST(TextTableTest, WidthIgnoresEscapesAndCountsCodePoints) {
  // Escape sequences count for nothing, both the style codes and the link form. é counts one
  // column and each character of 日本 counts two.
  EXPECT_EQ(terminal::DisplayWidth("\x1b[1mbold\x1b[22m"), 4u);
  EXPECT_EQ(terminal::DisplayWidth("\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\"), 4u);
  EXPECT_EQ(terminal::DisplayWidth("héllo"), 5u);
  EXPECT_EQ(terminal::DisplayWidth("日本"), 4u);

  terminal::Table t;
  t.SetTitle("\x1b[1mT\x1b[22m");
  t.SetHeader({"a", "b"});
  t.AppendRow({"ü", "日本"});
  auto lines = SplitLines(t.Render());
  // Seven lines: border, title, border, header, border, one row and the closing border.
  ASSERT_EQ(lines.size(), 7u);
  for (const auto& l : lines) EXPECT_EQ(terminal::DisplayWidth(l), terminal::DisplayWidth(lines[0])) << l;
  // The columns are 3 and 6 wide (ü or 日本, plus a blank on each side), so the title's inner width
  // is 3+1+6 = 10. T takes one column, which leaves 4 blanks on the left and 5 on the right.
  EXPECT_EQ(lines[1], "|    \x1b[1mT\x1b[22m     |");  // "日本" takes four columns
}

TEST(TextTableTest, WrapSoft) {
  struct Case {
    std::string text;
    size_t width;
    std::vector<std::string> want;
  } cases[] = {
      {"one two three", 7, {"one two", "three"}},
      {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"a\nb c", 10, {"a", "b c"}},
      {"ab 日本語", 4, {"ab", "日本", "語"}},
      {"x", 0, {"x"}},
      {"", 5, {""}},
  };
  // Words break at blanks, and a word wider than the limit is cut. A newline always breaks. Wide
  // characters count two. A width of zero leaves the text whole, and empty text gives one empty
  // line.
  for (const auto& c : cases) EXPECT_EQ(terminal::WrapSoft(c.text, c.width), c.want) << c.text;
}

TEST(TestTreeTest, TestFilesUnderOneFolderShareItsNodes) {
  // The repeated a_test.js becomes a single node.
  auto tree = fsutils::GetTestFileTree("C:\\work\\proj", {"src/test/a_test.js", "src/test/b_test.js",
                                                          "src/test/a_test.js"});
  EXPECT_EQ(tree.PrettyPrint(false, true),
            "C:\\work\\proj\n"
            "└── src\n"
            "    └── test\n"
            "        ├── a_test.js\n"
            "        └── b_test.js\n");
  // The root has exactly one child. Asking for an index past the end, or a negative one, gives
  // nullptr.
  ASSERT_EQ(tree.Root->GetChildCount(), 1);
  fsutils::Node* test = tree.Root->GetChild(0)->GetChild(0);
  ASSERT_NE(test, nullptr);
  EXPECT_EQ(test->GetChildCount(), 2);
  EXPECT_EQ(test->GetParent(), tree.Root->GetChild(0));
  EXPECT_EQ(tree.Root->GetChild(1), nullptr);
  EXPECT_EQ(tree.Root->GetChild(-1), nullptr);
  // Find locates a node by its stored value and gives nullptr for an unknown one.
  EXPECT_EQ(tree.Find(test->GetChild(1)->Value), test->GetChild(1));
  EXPECT_EQ(tree.Find("nowhere"), nullptr);
  // Without base names each node shows its whole value.
  EXPECT_NE(tree.PrettyPrint(false, false).find("└── C:\\work\\proj/src/test\n"), std::string::npos);
}

TEST(TestTreeTest, BranchesKeepTheirBarsUntilTheLastSibling) {
  // Backslashes split paths too, so a\z.js joins the folder a. Children stay in the order first
  // seen, not sorted.
  auto tree = fsutils::GetTestFileTree("/p", {"a/x.js", "a/b/y.js", "c.js", "a\\z.js"});
  // A bar continues under every branch that still has a later sibling.
  EXPECT_EQ(tree.PrettyPrint(false, true),
            "/p\n"
            "├── a\n"
            "│   ├── x.js\n"
            "│   ├── b\n"
            "│   │   └── y.js\n"
            "│   └── z.js\n"
            "└── c.js\n");
}

TEST(TestTreeTest, ThePrintedTreeHasItsTitleOnlyWithTestFiles) {
  std::ostringstream out;
  auto r = reporter::NewWithOutput(nullptr, false, out);
  r->PrintTestTree(fsutils::GetTestFileTree("/p", {}));
  // With no test files nothing is printed, not even the title.
  EXPECT_EQ(out.str(), "");
  r->PrintTestTree(fsutils::GetTestFileTree("/p", {"t.js"}));
  // Once there is a file, the title comes first, wrapped in its escape sequence and a reset,
  // followed by the tree.
  EXPECT_EQ(out.str(), "\x1b[1;4;91m\nTest Files Tree\n\x1b[0m\n/p\n└── t.js\n");
}

}  // namespace
}  // namespace cindral::analyzer
