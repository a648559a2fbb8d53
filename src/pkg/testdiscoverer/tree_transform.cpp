#include "pkg/testdiscoverer/tree_transform.h"

#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pkg/gofmt/gofmt.h"
#include "pkg/utils/casefold.h"
#include "pkg/utils/uuid.h"

namespace cindral::testdiscoverer {

namespace {

using model::TreeNode;

// Both tables live for one transform only.
// Suite file -> suite id, and "<suite id>/<suite test name>" -> suite test id.
using NodeIDMap = std::unordered_map<std::string, std::string>;
// "<suite id>/<suite test id>" -> the class copies for that suite test, in the
// order they were made.
using SuiteMap = std::unordered_map<std::string, std::vector<TreeNode>>;

constexpr std::string_view kSuiteClass = "suiteClass";
constexpr std::string_view kSuiteMethod = "suiteMethod";

NodeIDMap buildNodeIDMap(const std::vector<TreeNode>& nodes) {
  NodeIDMap ids;
  for (const auto& suite : nodes) {
    if (suite.Type != "suite") continue;
    ids[suite.File] = suite.RequestID;
    if (!suite.Children) continue;
    for (const auto& test : *suite.Children) ids[gofmt::Sprintf("%s/%s", suite.RequestID, test.Name)] = test.RequestID;
  }
  return ids;
}

// A class copy ("suiteClass", runnable as the class's, false when it has none)
// or a method copy ("suiteMethod", never runnable), with an empty children
// list and no suites.
TreeNode createSuiteNode(const TreeNode& node, std::string_view type) {
  TreeNode copy;
  copy.Children.emplace();
  copy.File = node.File;
  copy.RequestID = node.RequestID;
  copy.Name = node.Name;
  copy.Annotations = node.Annotations;
  copy.Type = type;
  copy.TestFramework = node.TestFramework;
  copy.Enabled = node.Enabled;
  copy.Runnable = type == kSuiteClass ? node.Runnable.value_or(false) : false;
  copy.RunsOn = node.RunsOn;
  return copy;
}

// "<suite id>/<suite test id>" for a suite entry of a test function; empty
// when its suite file or its suite test is unknown.
std::string getSuiteMapKey(const model::Suite& entry, const NodeIDMap& ids) {
  const auto suite = ids.find(entry.File);
  if (suite == ids.end()) return "";
  const auto test = ids.find(gofmt::Sprintf("%s/%s", suite->second, entry.TestName));
  if (test == ids.end()) return "";
  return gofmt::Sprintf("%s/%s", suite->second, test->second);
}

void processTestFunction(const TreeNode& fn, const TreeNode& classTemplate, const NodeIDMap& ids, SuiteMap& suites) {
  const TreeNode method = createSuiteNode(fn, kSuiteMethod);
  for (const auto& entry : fn.Suites) {
    std::string key = getSuiteMapKey(entry, ids);
    if (key.empty()) continue;
    TreeNode classCopy = classTemplate;
    classCopy.Children = std::vector<TreeNode>{method};
    suites[std::move(key)].push_back(std::move(classCopy));
  }
}

void processClassNode(const TreeNode& cls, std::string qualifiedName, const NodeIDMap& ids, SuiteMap& suites) {
  TreeNode classTemplate = createSuiteNode(cls, kSuiteClass);
  classTemplate.Name = std::move(qualifiedName);
  if (!cls.Children) return;
  for (const auto& fn : *cls.Children) {
    if (fn.Type == "test_function" && !fn.Suites.empty()) processTestFunction(fn, classTemplate, ids, suites);
  }
}

void processPackageNode(const TreeNode& pkg, const NodeIDMap& ids, SuiteMap& suites) {
  if (!pkg.Children) return;
  for (const auto& child : *pkg.Children) {
    if (child.Type != "class") continue;
    processClassNode(child, pkg.Name == "default" ? child.Name : pkg.Name + "." + child.Name, ids, suites);
  }
}

TreeNode deepCopyTreeNode(const TreeNode& node) {
  TreeNode copy;
  copy.File = node.File;
  copy.RequestID = node.RequestID;
  copy.Name = node.Name;
  copy.Type = node.Type;
  copy.TestFramework = node.TestFramework;
  copy.RunsOn = node.RunsOn.value_or(std::vector<model::RunConfig>{});
  copy.Annotations = node.Annotations.value_or(std::vector<model::Annotation>{});
  copy.Enabled = node.Enabled;
  copy.Runnable = node.Runnable;
  copy.Children.emplace();
  if (node.Children) {
    copy.Children->reserve(node.Children->size());
    for (const auto& child : *node.Children) copy.Children->push_back(deepCopyTreeNode(child));
  }
  return copy;
}

// The class copies placed under one suite test. Finding the existing
// "suiteClass" nodes by folded name and their methods by name goes through
// indexes, so a suite test that receives thousands of copies is not scanned
// once per copy.
class SuiteTestMerge {
 public:
  explicit SuiteTestMerge(TreeNode& test) : test_(test) {
    if (!test_.Children) return;
    for (std::size_t i = 0; i < test_.Children->size(); ++i) indexClass(i);
  }

  void mergeOrAddSuiteClass(TreeNode&& classCopy) {
    const auto found = classes_.find(utils::FoldKey(classCopy.Name));
    if (found == classes_.end()) {
      if (!test_.Children) test_.Children.emplace();
      test_.Children->push_back(std::move(classCopy));
      indexClass(test_.Children->size() - 1);
      return;
    }
    for (std::size_t at : found->second) mergeSuiteMethods(at, classCopy);
  }

 private:
  void indexClass(std::size_t at) {
    const TreeNode& node = (*test_.Children)[at];
    if (node.Type == kSuiteClass) classes_[utils::FoldKey(node.Name)].push_back(at);
  }

  // Each method of the copy, deep-copied to the end of the existing class
  // node unless the node already has a child of that exact name.
  void mergeSuiteMethods(std::size_t at, const TreeNode& classCopy) {
    if (!classCopy.Children) return;
    TreeNode& existing = (*test_.Children)[at];
    auto [names, fresh] = methodNames_.try_emplace(at);
    if (fresh && existing.Children)
      for (const auto& child : *existing.Children) names->second.insert(child.Name);
    for (const auto& method : *classCopy.Children) {
      if (!names->second.insert(method.Name).second) continue;
      if (!existing.Children) existing.Children.emplace();
      existing.Children->push_back(deepCopyTreeNode(method));
    }
  }

  TreeNode& test_;
  std::unordered_map<std::string, std::vector<std::size_t>> classes_;
  std::unordered_map<std::size_t, std::unordered_set<std::string>> methodNames_;
};

void mergeSuiteNode(TreeNode& test, std::vector<TreeNode>&& classCopies) {
  SuiteTestMerge merge(test);
  for (auto& copy : classCopies) merge.mergeOrAddSuiteClass(std::move(copy));
}

void mergeSuiteMappings(std::vector<TreeNode>& nodes, SuiteMap& suites) {
  for (auto& suite : nodes) {
    if (suite.Type != "suite" || !suite.Children) continue;
    for (auto& test : *suite.Children) {
      const auto found = suites.find(suite.RequestID + "/" + test.RequestID);
      if (found == suites.end()) continue;
      // Copied, not moved: two suite tests with the same ids (repeated in the
      // engine's tree) each receive the copies.
      mergeSuiteNode(test, std::vector<TreeNode>(found->second));
    }
  }
}

void updateSuiteTypes(std::vector<TreeNode>& nodes) {
  for (auto& node : nodes) {
    if (node.Type == "test_function") node.Type = "suiteTest";
    if (node.Children) updateSuiteTypes(*node.Children);
  }
}

void updatePackageTypes(std::vector<TreeNode>& nodes) {
  for (auto& node : nodes) {
    if (node.Type == "test_function") {
      node.Type = "fileMethod";
      continue;
    }
    if (node.Type == "class") node.Type = "fileClass";
    if (node.Children) updatePackageTypes(*node.Children);
  }
}

errs::error modifyNodeTypes(std::vector<TreeNode>& nodes, const PackageIDSource& newID) {
  for (auto& node : nodes) {
    if (node.Type == "suite") {
      if (node.Children) updateSuiteTypes(*node.Children);
    } else if (node.Type == "package") {
      auto id = newID();
      if (!id) return id.error();
      node.RequestID = std::move(*id);
      if (node.Children) updatePackageTypes(*node.Children);
    }
  }
  return nullptr;
}

}  // namespace

errs::Result<model::DiscoverResultV3> transformTreeNodeStructure(model::DiscoverResultV3 nodes,
                                                                 const PackageIDSource& new_id) {
  const NodeIDMap ids = buildNodeIDMap(nodes);
  SuiteMap suites;
  for (const auto& node : nodes)
    if (node.Type == "package") processPackageNode(node, ids, suites);
  mergeSuiteMappings(nodes, suites);
  if (auto err = modifyNodeTypes(nodes, new_id)) return errs::Fail(err);
  return nodes;
}

errs::Result<model::DiscoverResultV3> transformTreeNodeStructure(model::DiscoverResultV3 nodes) {
  return transformTreeNodeStructure(std::move(nodes), utils::NewRandomUUID);
}

}  // namespace cindral::testdiscoverer
