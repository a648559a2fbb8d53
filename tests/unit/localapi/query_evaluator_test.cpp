// The query evaluator over test trees: the selected trees for a fixture, case
// folding, long chains, and the indexed AND, OR and NOT against the pairwise
// definition on random trees.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>

#include "pkg/cliguiutils/evaluator.h"
#include "pkg/cliguiutils/parser.h"

namespace cindral::cliguiutils {
namespace {

using model::TreeNode;
using json = nlohmann::json;

// A file that fails to parse records a test failure and returns no roots, so the callers' size
// assertions stop the test.
model::DiscoverResultV3 LoadFixture() {
  std::ifstream in(std::string(CINDRAL_FIXTURES) + "/localapi/filter_tree.json");
  std::stringstream text;
  text << in.rdbuf();
  auto tree = model::ParseDiscoverResultV3(text.str());
  EXPECT_TRUE(tree) << tree.error().Text();
  return tree ? *tree : model::DiscoverResultV3{};
}

// A refused query fails the current test and yields nullptr, so the test goes on instead of
// throwing.
std::unique_ptr<QueryNode> Parse(std::string_view text) {
  auto r = NewParser(text).Parse();
  EXPECT_TRUE(r) << text << ": " << r.error().Text();
  return r ? std::move(*r) : nullptr;
}

// The JSON of the selected tree, or "none".
std::string Select(std::string_view query, const TreeNode& root) {
  auto q = Parse(query);
  auto found = NewEvaluator(q.get()).FindMatches(root);
  // An empty result from FindMatches means nothing was selected and is reported as "none".
  return found ? model::ToJson(model::DiscoverResultV3{*found}) : "none";
}

// The expected JSON, built from the written forms of the fixture's nodes.
const std::string M1 =
    R"({"children":null,"requestId":"m1","name":"testValid","annotations":[{"annotation_name":"Test","annotation_args":null}],"type":"fileMethod","test_framework":"junit","runson":null})";
const std::string M2 =
    R"({"children":null,"requestId":"m2","name":"testInvalid","annotations":[{"annotation_name":"Test","annotation_args":null},{"annotation_name":"Smoke","annotation_args":null}],"type":"fileMethod","runson":null})";
const std::string M3 =
    R"({"children":null,"requestId":"m3","name":"testAdd","annotations":[{"annotation_name":"Test","annotation_args":null}],"type":"fileMethod","runson":null})";

// Comma-joins serialized children: {"x","y"} gives "x,y" and {} gives "", which the builders below
// wrap in brackets.
std::string Join(const std::vector<std::string>& kids) {
  std::string out;
  for (const auto& k : kids) out += (out.empty() ? "" : ",") + k;
  return out;
}
// The tests compare these through json::parse, so only the keys and values must agree with ToJson,
// not the key order.
std::string P(const std::vector<std::string>& kids) {
  return R"({"children":[)" + Join(kids) + R"(],"requestId":"p","name":"P","annotations":null,"type":"package","runson":null})";
}
std::string C1(const std::vector<std::string>& kids) {
  return R"({"children":[)" + Join(kids) +
         R"(],"file":"src/LoginTest.java","requestId":"c1","name":"LoginTest","annotations":null,"type":"fileClass","runson":null})";
}
std::string C2(const std::vector<std::string>& kids) {
  return R"({"children":[)" + Join(kids) +
         R"(],"file":"src/CartTest.java","requestId":"c2","name":"CartTest","annotations":null,"type":"fileClass","runson":null})";
}
// A selection is an array of roots, so a single serialized root is wrapped in brackets.
std::string Tree(const std::string& root) { return "[" + root + "]"; }

TEST(QueryEvaluator, SelectedTreesOfTheFixture) {
  const auto roots = LoadFixture();
  ASSERT_EQ(roots.size(), 2u);
  struct Case {
    std::string query, want;
  };
  const std::vector<Case> cases = {
      {R"(fileMethod.name ~ "invalid")", Tree(P({C1({M2})}))},
      {R"(fileClass.name = "logintest")", Tree(P({C1({M1, M2})}))},
      {R"(fileClass.name = "LoginTest" AND fileMethod.annotation_name = "Smoke")", Tree(P({C1({M2})}))},
      // OR keeps the order in which the ids first reach the children.
      {R"(fileClass.name = "CartTest" OR fileMethod.name = "testValid")", Tree(P({C2({M3}), C1({M1})}))},
      {R"(NOT fileMethod.annotation_name = "Smoke")", Tree(P({C1({M1}), C2({M3})}))},
      // "!=" on annotations holds when one annotation name differs.
      {R"(fileMethod.annotation_name != "Test")", Tree(P({C1({M2})}))},
      {R"(package.name = "P")", Tree(P({C1({M1, M2}), C2({M3})}))},
      {R"(package.name = "p" AND fileMethod.name ~ "add")", Tree(P({C2({M3})}))},
      {R"(suite.name ~ "x")", "none"},
      {R"(NOT suite.name ~ "x")", Tree(P({C1({M1, M2}), C2({M3})}))},
      {R"(NOT package.name ~ "")", "none"},
      // An empty field value never matches, whatever the operator.
      {R"(fileMethod.path != "x")", "none"},
      {R"(fileMethod.path ~ "")", "none"},
      {R"(fileMethod.test_framework !~ "x")", Tree(P({C1({M1})}))},
      {R"(fileClass.path ~ "cart")", Tree(P({C2({M3})}))},
      {R"(fileMethod.type = "FILEMETHOD" AND NOT fileMethod.name ~ "valid")", Tree(P({C2({M3})}))},
  };
  // "none" becomes a JSON string, so a missing selection compares unequal to any tree instead of
  // failing to parse.
  const auto parsed = [](const std::string& t) { return t == "none" ? json("none") : json::parse(t); };
  // Every query runs against the first root, package p with classes c1 and c2.
  for (const auto& c : cases) EXPECT_EQ(parsed(Select(c.query, roots[0])), parsed(c.want)) << c.query;
}

TEST(QueryEvaluator, IdsOfTheFixture) {
  const auto roots = LoadFixture();
  ASSERT_EQ(roots.size(), 2u);
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {R"(fileClass.name = "CartTest" OR fileMethod.name = "testValid")", {"p/c2", "p/c1/m1"}},
      {R"(NOT fileMethod.annotation_name = "Smoke")", {"p/c1/m1", "p/c2"}},
      {R"(fileMethod.annotation_name = "test")", {"p/c1/m1", "p/c1/m2", "p/c2/m3"}},
      // The shallower id stands for both; a right id below it that was not
      // paired first stays as well.
      {R"(package.name = "P" OR fileMethod.annotation_name = "Test")", {"p", "p/c1/m2", "p/c2/m3"}},
      {R"(fileMethod.annotation_name = "Test" AND package.name = "P")", {"p/c1/m1", "p/c1/m2", "p/c2/m3"}},
  };
  for (const auto& c : cases) {
    auto q = Parse(c.query);
    // The ids are slash-joined request-id paths from the root, such as "p/c1/m1", compared in the
    // order the evaluator produces them.
    EXPECT_EQ(NewEvaluator(q.get()).collectMatchingIDs(q.get(), roots[0]), c.want) << c.query;
  }
}

TEST(QueryEvaluator, NestedClassAndRootWithoutRequestId) {
  const auto roots = LoadFixture();
  ASSERT_EQ(roots.size(), 2u);
  // This root has an empty request id, so the ids below it carry no prefix, as "o" and "o/i" show.
  const TreeNode& q = roots[1];
  const std::string outerWhole = model::ToJson(model::DiscoverResultV3{q.Children->at(0)});
  const std::string other = model::ToJson(model::DiscoverResultV3{q.Children->at(1)});
  // Keeps every field of the serialized root and swaps in the given children array.
  const auto withKids = [&](const std::string& kidsArray) {
    json root = json::parse(model::ToJson(model::DiscoverResultV3{q}))[0];
    root["children"] = json::parse(kidsArray);
    return json::array({root});
  };
  // Both classes match; the outer one comes back whole, its method included.
  auto query = Parse(R"(fileClass.name !~ "other")");
  EXPECT_EQ(NewEvaluator(query.get()).collectMatchingIDs(query.get(), q), (std::vector<std::string>{"o", "o/i"}));
  EXPECT_EQ(json::parse(Select(R"(fileClass.name !~ "other")", q)), withKids(outerWhole));
  // The method match keeps only the outer class's second child, written out by hand, and the other
  // class matches whole after it.
  EXPECT_EQ(json::parse(Select(R"(fileMethod.name = "testInner" OR fileClass.name = "othertest")", q)),
            withKids("[" +
                     json({{"children", json::array({json::parse(model::ToJson({q.Children->at(0).Children->at(1)}))[0]})},
                           {"requestId", "o"},
                           {"name", "OuterTest"},
                           {"annotations", nullptr},
                           {"type", "fileClass"},
                           {"runson", nullptr}})
                         .dump() +
                     "," + other.substr(1, other.size() - 2) + "]"));
  // The root's id is empty: it matches on its own, and NOT of nothing gives it whole.
  EXPECT_EQ(Select(R"(package.name = "q")", q), model::ToJson(model::DiscoverResultV3{q}));
  EXPECT_EQ(Select(R"(NOT fileMethod.name = "none")", q), model::ToJson(model::DiscoverResultV3{q}));
  // In AND the empty id is related to nothing.
  EXPECT_EQ(Select(R"(package.name = "q" AND fileClass.name ~ "")", q), "none");
  // A null root selects nothing.
  EXPECT_FALSE(NewEvaluator(query.get()).FindMatches(nullptr));
}

TEST(QueryEvaluator, CaseFolding) {
  struct Case {
    std::string field;
    TokenType op;
    std::string value;
    bool want;
  };
  const std::vector<Case> cases = {
      {"ÉCOLE", TokenEqual, "école", true},
      {"\u212A", TokenEqual, "k", true},  // the Kelvin sign folds to k
      {"\u212Aelvin", TokenContains, "KEL", true},
      {"straße", TokenContains, "STRASSE", false},  // simple lower-casing only
      {"straße", TokenEqual, "STRASSE", false},
      {"STRAẞE", TokenContains, "straße", true},
      {"ΣΑΣ", TokenEqual, "σας", true},       // final sigma folds to sigma
      {"ΣΑΣ", TokenContains, "ς", false},      // but does not lower-case to it
      {"ÉCOLE", TokenContains, "col", true},
      {"ÉCOLE", TokenNotContains, "éco", false},
      {"Ab", TokenNotEqual, "aB", false},
      {"Ab", TokenNotEqual, "aBc", true},
      {"abc", TokenContains, "", true},
      {"a\xFF", TokenEqual, "A\xFF", true},  // invalid bytes compare as they are
      {"a\xFF", TokenEqual, "a\xFE", false},
      {"\xC3", TokenEqual, "\xC3\xA9", false},
      {"x\xC3(", TokenContains, "\xC3(", true},
      {"abc", TokenLeftParen, "abc", false},  // not a comparison
  };
  // matchesValue is static and is called directly for each comparison operator and for one token
  // that is not a comparison.
  for (const auto& c : cases)
    EXPECT_EQ(Evaluator::matchesValue(c.field, c.op, c.value), c.want) << c.field << " " << c.op << " " << c.value;

  // The same through the evaluator, where repeated "=" comparisons use an index.
  TreeNode root;
  root.RequestID = "r";
  root.Type = "package";
  root.Children.emplace();
  // The three sibling classes use their names as ids, so the expected ids read as r/ followed by
  // the name.
  for (const char* name : {"école", "\u212Aelvin", "plain"}) {
    TreeNode c;
    c.RequestID = name;
    c.Name = name;
    c.Type = "fileClass";
    root.Children->push_back(c);
  }
  for (const char* text : {R"(fileClass.name = "ÉCOLE")", R"(fileClass.name = "ÉCOLE" OR fileClass.name = "KELVIN")"}) {
    auto q = Parse(text);
    std::vector<std::string> want = {"r/école"};
    // Only the OR query names KELVIN, which folds to match the Kelvin-sign class; the single
    // comparison finds école alone.
    if (std::string_view(text).find("KELVIN") != std::string_view::npos) want.push_back("r/\u212Aelvin");
    EXPECT_EQ(NewEvaluator(q.get()).collectMatchingIDs(q.get(), root), want) << text;
  }
}

TEST(QueryEvaluator, LongChainsEvaluate) {
  const auto roots = LoadFixture();
  ASSERT_EQ(roots.size(), 2u);
  std::string text;
  for (int i = 0; i < 100000; ++i) {
    if (i) text += " OR ";
    text += i % 2 ? R"(fileMethod.name = "testAdd")" : R"(fileMethod.name ~ "inval")";
  }
  // The 100000-link chain must select what its two distinct comparisons would: M2 through "inval"
  // and M3 through testAdd.
  EXPECT_EQ(json::parse(Select(text, roots[0])), json::parse(Tree(P({C1({M2}), C2({M3})}))));
  std::string ands;
  for (int i = 0; i < 100000; ++i) ands += (i ? " AND " : "") + std::string(R"(fileMethod.annotation_name = "test")");
  // Repeating one comparison under AND leaves the selection unchanged: every method with a
  // case-folded Test annotation.
  EXPECT_EQ(json::parse(Select(ands, roots[0])), json::parse(Tree(P({C1({M1, M2}), C2({M3})}))));
}

// ---------------------------------------------------------------------------
// The pairwise definition, kept as the reference for the indexed operations.

struct Reference {
  // The tree that NOT walks to find the ids unrelated to its operand.
  const TreeNode& root;

  // Two ids are related when they are equal or one is an ancestor path of the other; the appended
  // slash keeps "p/c" unrelated to "p/c1", while "p/c1" and "p/c1/m1" are related.
  static bool Related(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return false;
    return a == b || b.starts_with(a + "/") || a.starts_with(b + "/");
  }
  // On equal lengths a is returned; for related ids that differ, the longer is the descendant.
  static const std::string& Deeper(const std::string& a, const std::string& b) {
    return a.size() >= b.size() ? a : b;
  }
  static const std::string& Shallower(const std::string& a, const std::string& b) {
    return a.size() <= b.size() ? a : b;
  }
  // Drops repeats while keeping the order in which ids were first seen.
  static void AppendUnique(std::vector<std::string>& out, std::set<std::string>& in, const std::string& id) {
    if (in.insert(id).second) out.push_back(id);
  }

  template <class F>
  void Walk(const TreeNode& n, const std::string& parentID, bool isRoot, F&& visit) const {
    // Root ids stand alone, and so does the id of a child of an empty-id node, so under an empty
    // root a class keeps the id "o".
    const std::string id = isRoot || parentID.empty() ? n.RequestID : parentID + "/" + n.RequestID;
    // A false return from visit skips the subtree of that node.
    if (!visit(n, id)) return;
    if (n.Children)
      for (const auto& c : *n.Children) Walk(c, id, false, visit);
  }

  std::vector<std::string> Collect(const QueryNode* q) const {
    std::vector<std::string> out;
    std::set<std::string> in;
    if (!q) return out;
    if (q->Type == NodeBinary) {
      auto left = Collect(q->Left.get());
      auto right = Collect(q->Right.get());
      // AND keeps the deeper id of every related pair: "p" paired with "p/c1/m1" gives "p/c1/m1".
      if (q->Operator == TokenAnd) {
        for (const auto& a : left)
          for (const auto& b : right)
            if (Related(a, b)) AppendUnique(out, in, Deeper(a, b));
      } else if (q->Operator == TokenOr) {
        // For left {p} and right {p/c1/m1, p/c1/m2}, p pairs with p/c1/m1 and emits p, marking
        // both; the second pair's shallower end p is already marked, so it is skipped, and p/c1/m2
        // is later emitted as unmarked, giving {p, p/c1/m2}.
        std::set<std::string> marked;
        for (const auto& a : left) {
          for (const auto& b : right) {
            if (!Related(a, b) || marked.contains(Shallower(a, b))) continue;
            out.push_back(Shallower(a, b));
            marked.insert(a);
            marked.insert(b);
          }
          // A left id that never paired is kept on its own, after any ids its pairs produced.
          if (!marked.contains(a)) out.push_back(a);
        }
        for (const auto& b : right)
          if (!marked.contains(b)) out.push_back(b);
      }
      return out;
    }
    if (q->Type == NodeUnary) {
      // A unary node that is not NOT selects nothing.
      if (q->Operator != TokenNot) return out;
      const auto operand = Collect(q->Right.get());
      // With no operand ids every id counts as unrelated, so the root is kept whole. Otherwise an
      // empty id on either side counts as related, so an empty-id node is never kept itself but is
      // always descended into.
      Walk(root, "", true, [&](const TreeNode&, const std::string& id) {
        bool related = false;
        for (const auto& o : operand)
          related = related || id.empty() || o.empty() || Related(id, o);
        if (!related) AppendUnique(out, in, id);
        // A kept node is not descended into, and a related node is, so unrelated descendants under
        // it can still be found.
        return related;
      });
      return out;
    }
    if (q->Type == NodeComparison) {
      const std::string& path = q->Left->Field;
      // The path splits at its first dot: "fileMethod.name" gives type "fileMethod" and field
      // "name".
      const size_t dot = path.find('.');
      const std::string type = path.substr(0, dot), field = path.substr(dot + 1);
      // Every node is visited; the type must match exactly, while the value test goes through the
      // evaluator's own matchesFieldValues, so folding behaves as it does there.
      Walk(root, "", true, [&](const TreeNode& n, const std::string& id) {
        if (n.Type == type && Evaluator::matchesFieldValues(n, field, q->Operator, q->Right->Value))
          AppendUnique(out, in, id);
        return true;
      });
    }
    return out;
  }
};

// Random trees of a few hundred nodes where siblings share request ids, some
// roots have none, and a few request ids are empty or hold "/".
class RandomTrees {
 public:
  explicit RandomTrees(unsigned seed) : rng_(seed) {}

  // The root sits at depth 0 and loses its id one time in three; a budget of 150 to 399 caps the
  // number of nodes grown below it.
  TreeNode Tree() {
    TreeNode root = Node(0);
    if (Chance(3)) root.RequestID.clear();
    int budget = 150 + Pick(250);
    Grow(root, 1, budget);
    return root;
  }

  std::string Query(int depth = 0) {
    // Kinds 0 and 1 give a comparison, 2 a NOT, 3 a chain, 4 an AND and 5 an OR; from depth 3 on
    // only comparisons are drawn, which bounds the nesting.
    const int kind = depth >= 3 ? 0 : Pick(6);
    if (kind == 0 || kind == 1) return Comparison();
    if (kind == 2) return "NOT " + Query(depth + 1);
    if (kind == 3) {  // a version-2 style chain of "=" comparisons
      std::string out = "(";
      const std::string path = Of(kTypes) + "." + Of(kFields);
      // The chain has 2 to 7 "=" comparisons, all on the same type and field.
      for (int i = 0, n = 2 + Pick(6); i < n; ++i) out += (i ? " OR " : "") + path + " = \"" + Of(kValues) + "\"";
      return out + ")";
    }
    return "(" + Query(depth + 1) + (kind == 4 ? " AND " : " OR ") + Query(depth + 1) + ")";
  }

 private:
  // The first four entries are indexed by depth, so by default depth 0 is package, 1 fileClass, 2
  // fileMethod and 3 suite.
  static inline const std::vector<std::string> kTypes = {"package", "fileClass", "fileMethod", "suite"};
  static inline const std::vector<std::string> kFields = {"name", "path", "type", "annotation_name", "test_framework"};
  // The names mix case variants, the Kelvin sign, the empty string and an invalid byte, to
  // exercise folding.
  static inline const std::vector<std::string> kNames = {"Login", "login", "LOGIN", "Cart", "école", "ÉCOLE",
                                                         "Kelvin", "\u212Aelvin", "", "x\xFF"};
  static inline const std::vector<std::string> kValues = {"login", "cart", "ÉCOLE", "kelvin", "", "o",
                                                          "Test", "smoke", "junit", "a.java", "fileclass", "x\xFF"};
  // The id holding "/" can make the paths of two different nodes equal, and the empty id exercises
  // the empty-id rules.
  static inline const std::vector<std::string> kRequestIDs = {"a", "b", "c", "ab", "d", "", "a/b"};

  // Uniform over [0, n-1]; n must be positive.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool Chance(int oneIn) { return Pick(oneIn) == 0; }
  template <class V>
  const typename V::value_type& Of(const V& v) {
    return v[Pick(static_cast<int>(v.size()))];
  }

  TreeNode Node(int depth) {
    TreeNode n;
    // Below depth 4, four nodes in five take their depth's type and the rest a random one.
    n.Type = depth < 4 && !Chance(5) ? kTypes[depth] : Of(kTypes);
    n.Name = Of(kNames);
    // Mostly one of a few ids, so siblings often share them.
    n.RequestID = Chance(12) ? Of(kRequestIDs) : std::string(1, static_cast<char>('a' + Pick(4)));
    if (Chance(2)) n.File = "src/a.java";
    if (Chance(3)) n.TestFramework = Chance(2) ? "junit" : "JUnit";
    // Two nodes in three get an annotation list, possibly empty, with zero to two names that
    // differ only in case or are empty.
    if (!Chance(3)) {
      n.Annotations.emplace();
      for (int i = 0, k = Pick(3); i < k; ++i) n.Annotations->push_back({Of(std::vector<std::string>{"Test", "Smoke", "test", ""}), std::nullopt});
    }
    return n;
  }

  void Grow(TreeNode& n, int depth, int& budget) {
    // Depth stops at 5, and the budget is shared across the whole tree and shrinks by one per
    // added node.
    if (depth > 5 || budget <= 0) return;
    n.Children.emplace();
    // Nodes at depths 1 and 2 get 1 to 6 children and deeper nodes 1 to 4, as far as the budget
    // allows.
    for (int i = 0, k = 1 + Pick(depth < 3 ? 6 : 4); i < k && budget > 0; ++i) {
      --budget;
      n.Children->push_back(Node(depth));
      // Two children in three grow their own subtrees.
      if (!Chance(3)) Grow(n.Children->back(), depth + 1, budget);
    }
  }

  std::string Comparison() {
    static const std::vector<std::string> ops = {"=", "~", "!~", "!="};
    return Of(kTypes) + "." + Of(kFields) + " " + Of(ops) + " \"" + Of(kValues) + "\"";
  }

  std::mt19937 rng_;
};

// Over 60 seeds with 40 queries each, the ids must equal the reference's in order, and FindMatches
// must equal the tree built from those ids.
TEST(QueryEvaluator, IndexedOperationsMatchThePairwiseDefinition) {
  int nonEmpty = 0;
  for (unsigned seed = 1; seed <= 60; ++seed) {
    RandomTrees gen(seed);
    const TreeNode root = gen.Tree();
    for (int k = 0; k < 40; ++k) {
      const std::string text = gen.Query();
      auto q = Parse(text);
      ASSERT_TRUE(q);
      const Evaluator ev = NewEvaluator(q.get());
      const auto want = Reference{root}.Collect(q.get());
      ASSERT_EQ(ev.collectMatchingIDs(q.get(), root), want) << "seed " << seed << ": " << text;
      const auto built = ev.FindMatches(root);
      const auto wantTree = Evaluator::buildTreeFromIDs(&root, want);
      ASSERT_EQ(built.has_value(), wantTree.has_value()) << "seed " << seed << ": " << text;
      if (built) {
        ++nonEmpty;
        ASSERT_TRUE(*built == *wantTree) << "seed " << seed << ": " << text << "\n"
                                         << model::ToJson({*built}) << "\n" << model::ToJson({*wantTree});
      }
    }
  }
  // Of the 2400 queries, more than 600 must select a tree, so the comparison does not pass on
  // empty results alone.
  EXPECT_GT(nonEmpty, 600);  // the random queries do select trees
}

// The tree building itself, by ids as written: a named node brings its whole
// subtree, also when an earlier id reached it on the way to a deeper one.
TEST(QueryEvaluator, BuildFromIds) {
  const auto roots = LoadFixture();
  ASSERT_EQ(roots.size(), 2u);
  const TreeNode& p = roots[0];
  struct Case {
    std::vector<std::string> ids;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "none"},
      {{"p/c1/m2", "p/c1"}, Tree(P({C1({M1, M2})}))},
      {{"p/c1", "p/c1/m2", "p/c2/m3"}, Tree(P({C1({M1, M2}), C2({M3})}))},
      {{"p/c2/m3", "p/zz", "p/c1/zz"}, Tree(P({C2({M3}), C1({})}))},  // unknown segments end the way
      {{"c1/m1"}, Tree(P({C1({M1})}))},  // a first segment other than the root's is kept
      {{"p/c1/m1", "p"}, Tree(P({C1({M1, M2}), C2({M3})}))},
  };
  for (const auto& c : cases) {
    // buildTreeFromIDs takes a pointer to the root and the ids in the order given.
    auto got = Evaluator::buildTreeFromIDs(&p, c.ids);
    const std::string text = got ? model::ToJson({*got}) : "none";
    EXPECT_EQ(text == "none" ? json("none") : json::parse(text), c.want == "none" ? json("none") : json::parse(c.want))
        << ::testing::PrintToString(c.ids);
  }
  // Renaming a class in the copy leaves the fixture's class name as it was, so the copy shares no
  // children with p.
  TreeNode copy = Evaluator::deepCopyTree(p);
  copy.Children->at(0).Name = "changed";
  EXPECT_EQ(p.Children->at(0).Name, "LoginTest");
}

}  // namespace
}  // namespace cindral::cliguiutils
