// The version-3 tree operations: Clean, Parse into the summary lists, the
// filter-tree transform, and the summary's JSON form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>

#include "pkg/errs/errs.h"
#include "pkg/testdiscoverer/model/tree.h"
#include "pkg/testdiscoverer/tree_transform.h"
#include "support/address_space.h"
#include "support/files.h"
#include "unit/discovery/tree_outline.h"

namespace cindral {
namespace {

using testsupport::Outline;

// Parses the JSON text into a tree and records a non-fatal failure with the parser's error and the
// input text. On failure it returns an empty tree, so the calling test goes on and fails at its
// own expectation instead of crashing on a missing value.
model::DiscoverResultV3 TreeOf(const std::string& json) {
  auto tree = model::ParseDiscoverResultV3(json);
  EXPECT_TRUE(tree) << tree.error().Text() << "\n" << json;
  return tree ? *tree : model::DiscoverResultV3{};
}

// Package ids "P1", "P2", … in the order they are asked for.
testdiscoverer::PackageIDSource CountingIDs() {
  // The counter sits behind a shared_ptr, so every copy of the returned function advances one
  // count. Each call pre-increments, so the first call gives "P1" and the second "P2", which makes
  // package ids in the transform outlines predictable.
  auto next = std::make_shared<int>(0);
  return [next]() -> errs::Result<std::string> { return "P" + std::to_string(++*next); };
}

// Takes the tree by value, so the caller's tree is not cleaned. Clean runs before Parse, so the
// outlines show path-joined ids such as "p/c/m" rather than the raw ids. An empty list prints as
// nothing after its "=".
std::string Summary(model::DiscoverResultV3 tree) {
  tree.Clean();
  model::DiscoveryRespV3 r;
  tree.Parse(r.Suites, r.Classes, r.Methods, r.Files);
  return "suites=" + Outline(r.Suites) + " | classes=" + Outline(r.Classes) + " | methods=" + Outline(r.Methods) +
         " | files=" + Outline(r.Files);
}

// Picks which operation the Outline test applies to a row's parsed tree, and so how the row's
// "want" text is read.
enum class Op { kTransform, kClean, kSummary, kRunsOn };

// One table row: the name doubles as the gtest test name, the tree is the input JSON list, and
// want is the expected outline (for kRunsOn, the comma-joined OS names).
struct TreeCase {
  const char* name;
  Op op;
  const char* tree;
  const char* want;
};

// A suite "S" (id s, file s.xml) with the suite tests T (t) and U (u).
#define SUITE_S                                                                       \
  R"({"name":"S","type":"suite","file":"s.xml","requestId":"s","children":[)"         \
  R"({"name":"T","type":"test_function","requestId":"t"},)"                           \
  R"({"name":"U","type":"test_function","requestId":"u"}]})"

// In transform rows the top-level packages get ids from CountingIDs and their classes and methods
// become fileClass and fileMethod. Each method "suites" entry matching a suite's file and test
// name puts, under that suiteTest, a suiteClass copy named "package.class" holding a suiteMethod
// copy. Class copies keep the class's runnable flag, and show -r when it is unset; method copies
// are always -r. For example, in the first row method f points at s.xml/T, so T gets
// "suiteClass:C#c-r[suiteMethod:f#m-r[]]": the package "default" adds no prefix, and U gets
// nothing.
const TreeCase kTreeCases[] = {
    {"DefaultPackageNamesCopiesByClassAlone", Op::kTransform,
     R"([{"name":"default","type":"package","requestId":"p","children":[
          {"name":"C","type":"class","requestId":"c","children":[
            {"name":"f","type":"test_function","requestId":"m","suites":[{"file":"s.xml","testName":"T"}]}]}]},)" SUITE_S "]",
     "package:default#P1[fileClass:C#c[fileMethod:f#m]], "
     "suite:S#s[suiteTest:T#t[suiteClass:C#c-r[suiteMethod:f#m-r[]]], suiteTest:U#u]"},
    {"ClassesDifferingInCaseMergeIntoTheFirst", Op::kTransform,
     R"([{"name":"p","type":"package","requestId":"p","children":[
          {"name":"Login","type":"class","requestId":"c1","children":[
            {"name":"a","type":"test_function","requestId":"ma","suites":[{"file":"s.xml","testName":"T"}]}]},
          {"name":"LOGIN","type":"class","requestId":"c2","children":[
            {"name":"b","type":"test_function","requestId":"mb","suites":[{"file":"s.xml","testName":"T"}]}]}]},)" SUITE_S "]",
     "package:p#P1[fileClass:Login#c1[fileMethod:a#ma], fileClass:LOGIN#c2[fileMethod:b#mb]], "
     "suite:S#s[suiteTest:T#t[suiteClass:p.Login#c1-r[suiteMethod:a#ma-r[], suiteMethod:b#mb-r[]]], suiteTest:U#u]"},
    {"MethodListedTwiceForOneSuiteTestStandsOnce", Op::kTransform,
     R"([{"name":"p","type":"package","requestId":"p","children":[
          {"name":"C","type":"class","requestId":"c","children":[
            {"name":"a","type":"test_function","requestId":"ma",
             "suites":[{"file":"s.xml","testName":"T"},{"file":"s.xml","testName":"T"},{"file":"s.xml","testName":"U"}]}]}]},)" SUITE_S "]",
     "package:p#P1[fileClass:C#c[fileMethod:a#ma]], "
     "suite:S#s[suiteTest:T#t[suiteClass:p.C#c-r[suiteMethod:a#ma-r[]]], suiteTest:U#u[suiteClass:p.C#c-r[suiteMethod:a#ma-r[]]]]"},
    {"TwoSuitesWithOneFileOnlyTheLaterReceives", Op::kTransform,
     R"([{"name":"p","type":"package","requestId":"p","children":[
          {"name":"C","type":"class","requestId":"c","children":[
            {"name":"a","type":"test_function","requestId":"ma","suites":[{"file":"x.xml","testName":"T"}]}]}]},
         {"name":"S1","type":"suite","file":"x.xml","requestId":"s1","children":[{"name":"T","type":"test_function","requestId":"t1"}]},
         {"name":"S2","type":"suite","file":"x.xml","requestId":"s2","children":[{"name":"T","type":"test_function","requestId":"t2"}]}])",
     "package:p#P1[fileClass:C#c[fileMethod:a#ma]], suite:S1#s1[suiteTest:T#t1], "
     "suite:S2#s2[suiteTest:T#t2[suiteClass:p.C#c-r[suiteMethod:a#ma-r[]]]]"},
    {"UnknownSuiteTestOrFileCopiesNothing", Op::kTransform,
     R"([{"name":"p","type":"package","requestId":"p","children":[
          {"name":"C","type":"class","requestId":"c","children":[
            {"name":"a","type":"test_function","requestId":"ma","suites":[{"file":"s.xml","testName":"Nope"},{"file":"other.xml","testName":"T"}]},
            {"name":"b","type":"test_function","requestId":"mb"}]}]},)" SUITE_S "]",
     "package:p#P1[fileClass:C#c[fileMethod:a#ma, fileMethod:b#mb]], suite:S#s[suiteTest:T#t, suiteTest:U#u]"},
    {"TopLevelClassKeepsItsTypesAndGetsNoCopies", Op::kTransform,
     R"([{"name":"K","type":"class","requestId":"k","children":[
          {"name":"a","type":"test_function","requestId":"ma","suites":[{"file":"s.xml","testName":"T"}]}]},)" SUITE_S "]",
     "class:K#k[test_function:a#ma], suite:S#s[suiteTest:T#t, suiteTest:U#u]"},
    {"MethodCopiesNeverRunnableClassCopiesAsTheClass", Op::kTransform,
     R"([{"name":"p","type":"package","requestId":"p","children":[
          {"name":"C","type":"class","requestId":"c","runnable":true,"children":[
            {"name":"a","type":"test_function","requestId":"ma","runnable":true,"suites":[{"file":"s.xml","testName":"T"}]}]},
          {"name":"D","type":"class","requestId":"d","runnable":false,"children":[
            {"name":"b","type":"test_function","requestId":"mb","runnable":true,"suites":[{"file":"s.xml","testName":"U"}]}]}]},)" SUITE_S "]",
     "package:p#P1[fileClass:C#c+r[fileMethod:a#ma+r], fileClass:D#d-r[fileMethod:b#mb+r]], "
     "suite:S#s[suiteTest:T#t[suiteClass:p.C#c+r[suiteMethod:a#ma-r[]]], suiteTest:U#u[suiteClass:p.D#d-r[suiteMethod:b#mb-r[]]]]"},
    {"EachPackageGetsItsOwnIdAndNestedTypesRename", Op::kTransform,
     R"([{"name":"a","type":"package","requestId":"pa","children":[
          {"name":"inner","type":"package","requestId":"pi","children":[
            {"name":"C","type":"class","requestId":"c","children":[{"name":"f","type":"test_function","requestId":"m",
              "children":[{"name":"g","type":"test_function","requestId":"n"}]}]}]}]},
         {"name":"b","type":"package","requestId":"pb","children":[]}])",
     "package:a#P1[package:inner#pi[fileClass:C#c[fileMethod:f#m[test_function:g#n]]]], package:b#P2[]"},

    {"CleanJoinsIdsFromTheTopAndDropsEmptyBranches", Op::kClean,
     R"([{"name":"p","type":"package","requestId":"p","children":[
          {"name":"c","type":"class","requestId":"c","children":[
            {"name":"f","type":"test_function","requestId":"m"},
            {"name":"h","type":"test_function","requestId":"h","children":[{"name":"x","type":"other","requestId":"x"}]}]},
          {"name":"empty","type":"class","requestId":"e","children":[{"name":"x","type":"other","requestId":"x"}]},
          {"name":"noid","type":"class","children":[{"name":"g","type":"test_function","requestId":"n"}]}]},
         {"name":"lone","type":"package","requestId":"l"},
         {"name":"s","type":"suite","children":[{"name":"t","type":"test_function","requestId":"x"}]}])",
     "package:p#p[class:c#p/c[test_function:f#p/c/m, test_function:h#p/c/h], class:noid#p/[test_function:g#p//n]], "
     "suite:s#[test_function:t#x]"},
    {"RunnableTestFunctionsOnlyInFiles", Op::kSummary,
     R"([{"name":"p","type":"package","requestId":"p","children":[
          {"name":"c","type":"class","requestId":"c","children":[
            {"name":"yes","type":"test_function","requestId":"1","runnable":true},
            {"name":"no","type":"test_function","requestId":"2","runnable":false},
            {"name":"unset","type":"test_function","requestId":"3"}]},
          {"name":"none","type":"class","requestId":"d","children":[{"name":"n","type":"test_function","requestId":"4"}]}]}])",
     "suites= | classes= | methods= | files=class:c#p/c[test_function:yes#p/c/1+r]"},
    {"NodeHoldingASuiteNeverGivesFiles", Op::kSummary,
     R"([{"name":"p","type":"package","requestId":"p","children":[
          {"name":"c","type":"class","requestId":"c","children":[{"name":"f","type":"test_function","requestId":"m","runnable":true}]},
          {"name":"S","type":"suite","requestId":"s","children":[
            {"name":"T","type":"suiteTest","requestId":"t","children":[
              {"name":"p.c","type":"suiteClass","requestId":"c","children":[{"name":"f","type":"suiteMethod","requestId":"m"}]}]}]}]}])",
     "suites=package:p#p[class:c#p/c[test_function:f#p/c/m+r]] | "
     "classes=package:p#p[suite:S#p/s[suiteTest:T#p/s/t[suiteClass:p.c#p/s/t/c]]] | "
     "methods=package:p#p[suite:S#p/s[suiteTest:T#p/s/t[suiteClass:p.c#p/s/t/c[suiteMethod:f#p/s/t/c/m]]]] | files="},
    {"ListsAndChildrenSortStablyByLowerCasedName", Op::kSummary,
     R"([{"name":"p","type":"package","requestId":"p","children":[
          {"name":"b","type":"class","requestId":"1","children":[
            {"name":"Zed","type":"test_function","requestId":"z","runnable":true},
            {"name":"alpha","type":"test_function","requestId":"a","runnable":true}]},
          {"name":"A","type":"class","requestId":"2","children":[{"name":"f","type":"test_function","requestId":"f","runnable":true}]},
          {"name":"a","type":"class","requestId":"3","children":[{"name":"f","type":"test_function","requestId":"f","runnable":true}]},
          {"name":"\u00c4b","type":"class","requestId":"4","children":[{"name":"f","type":"test_function","requestId":"f","runnable":true}]},
          {"name":"\u00e4a","type":"class","requestId":"5","children":[{"name":"f","type":"test_function","requestId":"f","runnable":true}]}]}])",
     "suites= | classes= | methods= | files=class:A#p/2[test_function:f#p/2/f+r], class:a#p/3[test_function:f#p/3/f+r], "
     "class:b#p/1[test_function:alpha#p/1/a+r, test_function:Zed#p/1/z+r], "
     "class:\u00e4a#p/5[test_function:f#p/5/f+r], class:\u00c4b#p/4[test_function:f#p/4/f+r]"},

    {"RunsOnInTreeOrderWithoutRepeats", Op::kRunsOn,
     R"([{"name":"a","runson":[{"os":"linux"}],"children":[{"name":"b","runson":[{"os":"win"}]}]},{"name":"c","runson":[{"os":"linux"}]}])",
     "linux,win"},
};

#undef SUITE_S

// gtest finds this overload by argument-dependent lookup and uses it to print a parameter in
// failure messages as just its name instead of its raw bytes.
void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }

// Runs the Outline test body once for each row of kTreeCases; it needs no setup of its own.
class TreeTable : public ::testing::TestWithParam<TreeCase> {};

TEST_P(TreeTable, Outline) {
  const TreeCase& c = GetParam();
  // Each row parses its own input, so an operation that changes the tree in place cannot leak into
  // another row.
  model::DiscoverResultV3 tree = TreeOf(c.tree);
  std::string got;
  switch (c.op) {
    case Op::kTransform: {
      // The counting id source replaces random package ids, so the expected outline can name P1
      // and P2.
      auto out = testdiscoverer::transformTreeNodeStructure(tree, CountingIDs());
      // A failed transform would leave out empty, so the test stops here rather than outlining
      // nothing.
      ASSERT_TRUE(out) << out.error().Text();
      got = Outline(*out);
      break;
    }
    case Op::kClean:
      // Clean works in place; the outline is taken from the same tree afterwards.
      tree.Clean();
      got = Outline(tree);
      break;
    case Op::kSummary:
      // Summary receives a copy and cleans it before splitting it into the four lists.
      got = Summary(tree);
      break;
    case Op::kRunsOn:
      // Joins without a leading comma. The row expects "linux,win" from a, b, c: depth-first
      // order, with c's repeated linux left out.
      for (const auto& os : tree.GetAllRunsOnOS()) got += (got.empty() ? "" : ",") + os;
      break;
  }
  EXPECT_EQ(got, c.want);
}

// Names each instantiated test after its row. gtest requires these names to be unique and made
// only of letters, digits and underscores, so the row names have no spaces.
INSTANTIATE_TEST_SUITE_P(Cases, TreeTable, ::testing::ValuesIn(kTreeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TreeTransform, DeepCopiesCarryEmptyListsFirstCopyKeepsTheFunctionsOwn) {
  // testB reaches Smoke second, so it is deep-copied into the class copy that
  // testA's copy opened; testA's copy is the one made from the function.
  auto tree = TreeOf(testsupport::ReadFile(std::string(CINDRAL_FIXTURES) + "/discovery/v3_engine/output.json"));
  // CountingIDs keeps the package id fixed, although only the copies' contents are checked here.
  auto out = testdiscoverer::transformTreeNodeStructure(tree, CountingIDs());
  ASSERT_TRUE(out);
  // In the output, node 1 is the suite, its first child the Smoke suite test, and that child's
  // first child the class copy opened for testA.
  const model::TreeNode& smokeClass = out->at(1).Children->at(0).Children->at(0);
  ASSERT_EQ(smokeClass.Children->size(), 2u);
  const model::TreeNode& first = smokeClass.Children->at(0);
  const model::TreeNode& copied = smokeClass.Children->at(1);
  EXPECT_EQ(first.Name, "testA");
  EXPECT_EQ(copied.Name, "testB");
  // Neither copy carries the function's suites list on, even the one made from the function
  // itself.
  EXPECT_TRUE(first.Suites.empty());
  EXPECT_TRUE(copied.Suites.empty());
  // The deep copy keeps the original method's annotations and their arguments as well as its
  // enabled flag.
  EXPECT_EQ(copied.Annotations->at(0).AnnotationArgs->at(0).Value, "smoke");
  EXPECT_EQ(copied.Enabled, std::optional<bool>(true));
  // The input's suite nodes are not the ones returned: it was given by value.
  EXPECT_EQ(Outline(*tree[1].Children), "test_function:Smoke#t1, test_function:Full#t2");
}

TEST(TreeTransform, WorkedExampleMatchesTheExpectedFilterTree) {
  const std::string dir = std::string(CINDRAL_FIXTURES) + "/discovery/v3_engine/";
  auto tree = TreeOf(testsupport::ReadFile(dir + "output.json"));
  // Without an id source the package ids come from the default source; two runs on the same input
  // check that those ids differ.
  auto first = testdiscoverer::transformTreeNodeStructure(tree);
  auto second = testdiscoverer::transformTreeNodeStructure(tree);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  const std::string id = first->at(0).RequestID;
  // Checks the random-UUID layout: version nibble 4 and a variant nibble of 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << id;
  EXPECT_NE(second->at(0).RequestID, id);

  std::string text = model::ToJson(*first, 2);
  // Only the first occurrence is replaced, so any other copy of the random id would stay in the
  // text and break the comparison with the expected file.
  text.replace(text.find(id), id.size(), "<package-id>");
  EXPECT_EQ(text, testsupport::ReadFile(dir + "filter_output.expected.json"));
}

TEST(TreeTransform, FailingIdSourceIsAnError) {
  auto tree = TreeOf(R"([{"name":"p","type":"package","requestId":"p"}])");
  // The id source is asked for the one top-level package's id; its failure has to end the
  // transform.
  auto out = testdiscoverer::transformTreeNodeStructure(
      tree, []() -> errs::Result<std::string> { return errs::Fail(errs::New("no entropy")); });
  ASSERT_FALSE(out);
  // The source's error passes through with its own text, not wrapped in further context.
  EXPECT_EQ(out.error().Text(), "no entropy");
}

TEST(DiscoverySummary, JsonFormHasFourSingleKeyObjectsWithNullForEmpty) {
  model::DiscoveryRespV3 empty;
  // Each of the four lists sits in its own single-key object, in the order suites, classes,
  // methods, files. An empty list is written as null, and the indented text has no trailing
  // newline.
  EXPECT_EQ(model::ToJson(empty, 2),
            "[\n  {\n    \"suites\": null\n  },\n  {\n    \"classes\": null\n  },\n"
            "  {\n    \"methods\": null\n  },\n  {\n    \"files\": null\n  }\n]");

  model::DiscoveryRespV3 one;
  // A present but empty children list is written as [], while the unset annotations and runson are
  // written as null. The empty requestId is left out, and members come in the writer's order, not
  // sorted.
  one.Files = TreeOf(R"([{"name":"C","type":"class","children":[]}])");
  EXPECT_EQ(model::ToJson(one),
            R"([{"suites":null},{"classes":null},{"methods":null},)"
            R"({"files":[{"children":[],"name":"C","annotations":null,"type":"class","runson":null}]}])");
}

// The function's runnable flag is unset, and only functions with runnable true reach the files
// list, so all four lists stay empty.
TEST(DiscoverySummary, PackageWithoutRunnableFunctionsGivesFourNulls) {
  EXPECT_EQ(Summary(TreeOf(R"([{"name":"p","type":"package","requestId":"p","children":[
      {"name":"c","type":"class","requestId":"c","children":[{"name":"f","type":"test_function","requestId":"m"}]}]}])")),
            "suites= | classes= | methods= | files=");
}

TEST(TreeJson, WriterEscapesLikeTheDecoderReads) {
  // Quotes, controls, non-ASCII text and a byte that is not UTF-8 (written as
  // U+FFFD) survive a write and a read.
  model::DiscoverResultV3 tree(1);
  // Holds a quote, a backslash, a newline, a tab, control byte 0x01, a valid two-byte UTF-8
  // sequence and the byte 0xff, which starts no UTF-8 sequence.
  tree[0].Name = "a\"b\\c\n\t\x01 \xc3\xa4 \xff";
  tree[0].Type = "t";
  const std::string text = model::ToJson(tree, 2);
  EXPECT_NE(text.find(R"("a\"b\\c\n\t\u0001 )"), std::string::npos) << text;
  auto back = model::ParseDiscoverResultV3(text);
  ASSERT_TRUE(back);
  // Everything round-trips byte for byte except 0xff, which comes back as U+FFFD in its three-byte
  // UTF-8 form.
  EXPECT_EQ(back->at(0).Name, "a\"b\\c\n\t\x01 \xc3\xa4 \xef\xbf\xbd");
}

TEST(TreeJson, LargeListDecodesAsAWholeAndFailsWithTheSameError) {
  // Large enough to be decoded in slices; names hold the characters that
  // split and nest the list, escaped quotes and a backslash before a quote.
  model::DiscoverResultV3 tree;
  // There are 500 top-level nodes alternating suite (even i) and package (odd i), each with 20
  // functions, so the text is large enough to be read in slices.
  for (int i = 0; i < 500; ++i) {
    model::TreeNode pkg;
    pkg.Type = i % 2 ? "package" : "suite";
    // The name holds list and object brackets, a comma and a backslash before a quote. A reader
    // that split the list on raw characters instead of JSON tokens would cut inside this string.
    pkg.Name = "p" + std::to_string(i) + R"( ],{"x": [} \" )";
    pkg.Children.emplace();
    for (int k = 0; k < 20; ++k) {
      model::TreeNode fn;
      fn.Type = "test_function";
      // Each function name ends in a backslash, so in the JSON text it appears as an escaped
      // backslash right before the closing quote.
      fn.Name = "f" + std::to_string(k) + std::string(60, 'x') + "\\";
      fn.RunsOn = std::vector<model::RunConfig>{{"linux", "chrome", "1"}};
      pkg.Children->push_back(std::move(fn));
    }
    tree.push_back(std::move(pkg));
  }
  std::string text = model::ToJson(tree, 2);
  // 1u << 20 is 1,048,576 bytes; the text must exceed it to take the sliced path.
  ASSERT_GT(text.size(), 1u << 20);
  // The written text ends in "]" with no newline, so the null lands as the last element; the
  // expected tree gets a matching default node.
  text.insert(text.size() - 1, ", null");  // a null element is an empty node
  tree.emplace_back();
  auto back = model::ParseDiscoverResultV3(text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, tree);

  // A bad element late in the list: the error of a whole-text decode.
  const std::string bad = text.substr(0, text.size() - 1) + ", 7]";
  auto failed = model::ParseDiscoverResultV3(bad);
  ASSERT_FALSE(failed);
  // Gives the same words a small text would give, so the slicing is invisible in error messages.
  EXPECT_EQ(failed.error().Text(), "json: cannot unmarshal number into a test-tree node");
  // Broken syntax in a late element: the decoder's message with its offset.
  std::string broken = text;
  // rfind finds the last "runson" key, whose quoted form is 8 characters; appending " x" to it
  // breaks the syntax inside the list's last element.
  broken.replace(broken.rfind("\"runson\""), 8, "\"runson\" x");
  auto syntax = model::ParseDiscoverResultV3(broken);
  ASSERT_FALSE(syntax);
  // Only the library's message stem is checked; its line and column refer to the whole text.
  EXPECT_NE(syntax.error().Text().find("parse error at line"), std::string::npos) << syntax.error().Text();
}

// Texts read as the JSON library's plain tree read them before: a repeated
// name counts with its last value, members are checked in the model's order
// whatever their order in the text, and failures give the same words, for a
// small text read whole and for the same elements late in a list large
// enough to be read in slices; only a NUL byte after the list no longer ends
// the text.
TEST(TreeJson, ReadsAndRefusesAsTheLibrarysTreeDid) {
  // An empty error means the elements must read as same_as does; "syntax" means the expected text
  // is built from the library's own exception.
  struct Case {
    const char* name;
    std::string elements;  // of the list
    std::string error;     // "": it reads as same_as; "syntax": the library's own message
    std::string same_as{};
  };
  // 513 wrappers around the leaf give 514 nested node levels, past what the reader accepts.
  const std::string deep = [] {
    std::string node = R"({"name":"leaf"})";
    for (int i = 0; i < 513; ++i) node = R"({"children":[)" + node + "]}";
    return node;
  }();
  // In the second row, name 5 and runson "x" are overwritten by later values, so they are never
  // checked. A runson of null counts as absent, and a null child reads as an empty node. The
  // children-before-name row expects the children error although name comes first in the text. The
  // deeply nested unknown member reads fine, so skipped members are not held to the node bound.
  const Case cases[] = {
      {"a repeated name keeps its last value", R"({"name":"a","type":"t","name":"b"})", "", R"({"type":"t","name":"b"})"},
      {"a wrong first value of a repeated name is not seen", R"({"name":5,"name":"b","runson":"x","runson":null})", "",
       R"({"name":"b"})"},
      {"members of any order", R"({"type":"t","children":[null],"name":"n"})", "", R"({"name":"n","children":[{}],"type":"t"})"},
      {"a wrong last value of a repeated name", R"({"name":"b","name":5})",
       R"(json: cannot unmarshal number into string (key "name"))"},
      {"children are checked before the name", R"({"name":5,"children":7})",
       R"(json: cannot unmarshal number into a list (key "children"))"},
      {"a node that is no object", "null,[1]", "json: cannot unmarshal array into a test-tree node"},
      {"a list item that is no object", R"({"annotations":[{"annotation_name":"T"},3]})",
       R"(json: cannot unmarshal number into an object (key "annotations"))"},
      {"a flag that is no bool", R"({"suites":[{"enabled":"yes"}]})", R"(json: cannot unmarshal string into bool (key "enabled"))"},
      {"a group table that is no object", R"({"suites":[{"dependsOnGroups":[]}]})",
       R"(json: cannot unmarshal array into an object (key "dependsOnGroups"))"},
      {"nodes nested past the bound", deep, "json: test tree nested too deeply"},
      {"unknown members nested far past the bound", R"({"name":"n","x":)" + std::string(5000, '[') + std::string(5000, ']') + "}",
       "", R"({"name":"n"})"},
      {"broken syntax", R"({"name":"n",})", "syntax"},
      {"an unknown literal", R"({"name":nul})", "syntax"},
      {"a byte that is not UTF-8 in a text", "{\"name\":\"\xff\"}", "syntax"},
      {"a number past the float range", R"({"x":1e999})", "syntax"},
  };
  // Elements before the case's own, enough for the list to be read in slices.
  std::string filler;
  while (filler.size() <= (1u << 20)) filler += R"({"name":"filler","type":"test_function","runson":[{"os":"linux"}]},)";
  // Each case runs twice: as a small text read whole, and after more than 1 MiB of filler, where
  // it lands in a late slice.
  for (const auto& c : cases) {
    for (const bool sliced : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (sliced ? ", late in a large list" : ""));
      // The filler's elements each end with a comma, so the case's elements follow it as further
      // list items.
      const std::string text = "[" + (sliced ? filler : "") + c.elements + "]";
      auto got = model::ParseDiscoverResultV3(text);
      if (c.error.empty()) {
        ASSERT_TRUE(got) << got.error().Text();
        auto want = model::ParseDiscoverResultV3("[" + c.same_as + "]");
        ASSERT_TRUE(want) << want.error().Text();
        // The filler elements come first, so only the last want->size() elements of the result are
        // compared.
        ASSERT_GE(got->size(), want->size());
        // Builds a list from the tail iterator range; the cast gives the unsigned size the signed
        // type that iterator arithmetic takes.
        EXPECT_EQ(model::DiscoverResultV3(got->end() - static_cast<std::ptrdiff_t>(want->size()), got->end()), *want);
        continue;
      }
      ASSERT_FALSE(got);
      std::string error = c.error;
      // For syntax cases the expected text is "json: " plus the exception the library throws on
      // the same text. If the library throws nothing, it has read the text, and the EXPECT reports
      // that.
      if (error == "syntax") {
        try {
          EXPECT_TRUE(nlohmann::json::parse(text).is_discarded()) << "the library reads it";
        } catch (const nlohmann::json::exception& e) {
          error = std::string("json: ") + e.what();
        }
      }
      EXPECT_EQ(got.error().Text(), error);
    }
  }
  // Texts that are no list.
  for (const char* text : {"", "{}", "\"x\"", "[] x"}) {
    auto got = model::ParseDiscoverResultV3(text);
    ASSERT_FALSE(got) << text;
    std::string want;
    try {
      // Texts the library can read give the name of their type, such as "object"; texts it cannot
      // read throw, and then its message is expected.
      want = "json: cannot unmarshal " + std::string(nlohmann::json::parse(text).type_name()) +
             " into a list of test-tree nodes";
    } catch (const nlohmann::json::exception& e) {
      want = std::string("json: ") + e.what();
    }
    EXPECT_EQ(got.error().Text(), want) << text;
  }
  // A NUL byte after the list is refused as any other byte there, where the
  // library's reader took it for the end of the text.
  auto nul = model::ParseDiscoverResultV3(std::string_view("[]\0x", 4));
  ASSERT_FALSE(nul);
  // Column 3 is the NUL, the first byte after "[]".
  EXPECT_EQ(nul.error().Text(), "json: [json.exception.parse_error.101] parse error at line 1, column 3: syntax error "
                                "while parsing value - invalid literal; last read: '<U+0000>'; expected end of input");
}

// A suite's group table passes through as text in the form the library's
// plain tree wrote it (members sorted bytewise, a repeated name once with its
// last value, numbers and escapes as it writes them), and is written back
// from that text; it may nest as deep as the tree's bound.
TEST(TreeJson, GroupTablesKeepTheLibrarysCompactForm) {
  // Wraps the innermost value in the given number of {"g": ...} objects, so nested(2, "[]") is
  // {"g":{"g":[]}}.
  auto nested = [](int objects, const std::string& innermost) {
    std::string v = innermost;
    for (int i = 0; i < objects; ++i) v = R"({"g":)" + v + "}";
    return v;
  };
  // The first table is sorted bytewise into B, _, a, b, because 'B' (66) comes before '_' (95) and
  // '_' before 'a' (97). Repeated keys keep their last value. The numbers cover signed and
  // unsigned 64-bit extremes, floats and an integer too large for 64 bits. The last two tables sit
  // at the deepest nesting allowed.
  const std::string tables[] = {
      R"({"b":["y","x"],"a":["z"],"B":[],"_":{}})",
      R"({"g":1,"g":{"z":2,"a":3,"z":4},"f":[{"k":1,"k":2}]})",
      R"({"n":[0,-0,-1,18446744073709551615,-9223372036854775808,1.0,0.1,1e100,-2.5E-7,123456789012345678901234567890]})",
      R"({"s":["\u0000\b\f\n\r\t\u001f","\"\\\/","\u00e4\u20ac\ud83d\ude00","\u007f"],"t":[true,false,null]})",
      "{\"\xc3\xa4\":1,\"z\":2,\"\xe2\x82\xac\":3,\"\\u0001\":4}",
      nested(511, "[1]"),
      nested(512, "[]"),
  };
  for (const auto& table : tables) {
    SCOPED_TRACE(table.substr(0, 80));
    auto tree = model::ParseDiscoverResultV3(R"([{"name":"s","suites":[{"dependsOnGroups":)" + table + "}]}]");
    ASSERT_TRUE(tree) << tree.error().Text();
    ASSERT_EQ(tree->at(0).Suites.size(), 1u);
    const std::string kept = tree->at(0).Suites[0].DependsOnGroups;
    // The kept text is exactly the library's compact dump of the parsed table, with no indentation
    // or spaces.
    EXPECT_EQ(kept, nlohmann::json::parse(table).dump());
    // Written as it was kept, and read back the same.
    for (const int indent : {-1, 2}) {
      auto again = model::ParseDiscoverResultV3(model::ToJson(*tree, indent));
      ASSERT_TRUE(again) << again.error().Text();
      EXPECT_EQ(*again, *tree);
    }
    // In compact output the kept text follows the key verbatim, not re-read or re-indented.
    EXPECT_NE(model::ToJson(*tree).find(R"("dependsOnGroups":)" + kept), std::string::npos);
  }
  // One level deeper than the bound allows, counted from the node.
  for (const auto& table : {nested(512, "[1]"), nested(513, "[]")}) {
    auto tree = model::ParseDiscoverResultV3(R"([{"suites":[{"dependsOnGroups":)" + table + "}]}]");
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().Text(), "json: test tree nested too deeply");
  }
  // An empty table is kept as none.
  auto empty = model::ParseDiscoverResultV3(R"([{"suites":[{"file":"f","dependsOnGroups":{}}]}])");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->at(0).Suites[0].DependsOnGroups, "");
}

// Short of memory anywhere while a large tree is read (its documents, its
// records, the tasks that read its slices), the reading ends in the lack of
// memory as an error, never in a crash; with the memory back, it reads whole.
TEST(TreeJson, ALackOfMemoryIsAnErrorWhereverItStrikes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Skipped under address and thread sanitizers, which need more address space than the limits
  // below leave.
  GTEST_SKIP() << "the sanitizers reserve more address space than the limits this test sets";
#endif
  model::DiscoverResultV3 tree;
  // 40 packages times 300 annotated functions give 12,000 functions, enough text to pass 1 MiB.
  for (int p = 0; p < 40; ++p) {
    model::TreeNode& pkg = tree.emplace_back();
    pkg.Name = "com.shop.p" + std::to_string(p);
    pkg.Type = "package";
    pkg.Children.emplace();
    for (int m = 0; m < 300; ++m) {
      model::TreeNode& fn = pkg.Children->emplace_back();
      fn.Name = "testCart" + std::to_string(p) + "M" + std::to_string(m);
      fn.Type = "test_function";
      fn.Annotations = std::vector<model::Annotation>{{"Test", std::nullopt}};
    }
  }
  const std::string text = model::ToJson(tree);
  // Below 1 MiB the text would be read whole, and the slice-reading tasks would never meet the
  // memory limit.
  ASSERT_GT(text.size(), 1u << 20);
  // In a child, whose address space is held to what it has mapped and then
  // some more, step by step; exit codes: 0 as expected, 1 another error, 2 a
  // tree that differs, 3 an exception, 4 no step short of memory.
  EXPECT_EXIT(
      {
        int short_of_memory = 0;
        testsupport::StepThroughAddressSpaceLimits([&](bool unlimited) {
          try {
            auto got = model::ParseDiscoverResultV3(text);
            // Any failure must be the out-of-memory error; any other error exits with 1.
            if (!got && !errs::Is(got.error(), errs::ErrOutOfMemory)) std::_Exit(1);
            // A read that succeeds under a limit must still give the full tree, never a partial
            // one.
            if (got && *got != tree) std::_Exit(2);
            short_of_memory += got ? 0 : 1;
            // With no limit the read must succeed; failing then is also code 1.
            if (unlimited && !got) std::_Exit(1);
          } catch (...) {
            // An exception escaping the reader, std::bad_alloc included, is code 3, since a lack
            // of memory has to come back as an error.
            std::_Exit(3);
          }
        });
        std::_Exit(short_of_memory > 0 ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace cindral
