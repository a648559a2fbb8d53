// Clean and Parse of a version-3 test tree: request-id paths, pruning to the
// branches that lead to tests, and the four lists of a discovery summary.
#include <algorithm>
#include <numeric>

#include "pkg/testdiscoverer/model/tree.h"
#include "pkg/utils/casefold.h"

namespace cindral::model {

namespace {

bool isKeptType(const std::string& type) {
  return type == "test_function" || type == "suite" || type == "suiteClass" || type == "suiteMethod" ||
         type == "suitePackage";
}

// Returns whether any node was kept.
bool cleanNodes(std::vector<TreeNode>& nodes, const std::string& parentID) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    TreeNode& node = nodes[i];
    if (!parentID.empty()) node.RequestID = parentID + "/" + node.RequestID;
    bool keepsChild = false;
    if (node.Children) {
      keepsChild = cleanNodes(*node.Children, node.RequestID);
      if (!keepsChild) node.Children.reset();
    }
    if (!isKeptType(node.Type) && !keepsChild) continue;
    if (kept != i) nodes[kept] = std::move(node);
    ++kept;
  }
  nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(kept), nodes.end());
  return kept > 0;
}

bool containsSuite(const TreeNode& node) {
  if (node.Type == "suite") return true;
  if (node.Children)
    for (const auto& child : *node.Children)
      if (containsSuite(child)) return true;
  return false;
}

// Every field but the children.
TreeNode copyWithoutChildren(const TreeNode& node) {
  TreeNode out;
  out.File = node.File;
  out.RequestID = node.RequestID;
  out.Name = node.Name;
  out.Annotations = node.Annotations;
  out.Type = node.Type;
  out.TestFramework = node.TestFramework;
  out.Suites = node.Suites;
  out.Enabled = node.Enabled;
  out.Runnable = node.Runnable;
  out.RunsOn = node.RunsOn;
  return out;
}

// The node's tree pruned to the paths that lead to nodes of kind; absent when
// there is none. A matching node keeps only the children that lead to further
// matches (none: its children are absent).
std::optional<TreeNode> extract(const TreeNode& node, const std::string& kind) {
  std::vector<TreeNode> kept;
  if (node.Children)
    for (const auto& child : *node.Children)
      if (auto found = extract(child, kind)) kept.push_back(std::move(*found));
  if (node.Type != kind && kept.empty()) return std::nullopt;
  TreeNode out = copyWithoutChildren(node);
  if (!kept.empty()) out.Children = std::move(kept);
  return out;
}

void extractTestElements(const TreeNode& node, DiscoverResultV3& suites, DiscoverResultV3& classes,
                         DiscoverResultV3& methods) {
  // Pruned to "suite" nodes the node is present exactly when it contains a
  // suite, which the caller has established; only the test functions'
  // pruning is kept.
  if (auto tests = extract(node, "test_function")) suites.push_back(std::move(*tests));
  if (auto found = extract(node, "suiteClass")) classes.push_back(std::move(*found));
  if (auto found = extract(node, "suiteMethod")) methods.push_back(std::move(*found));
}

void processNode(const TreeNode& node, DiscoverResultV3& suites, DiscoverResultV3& classes,
                 DiscoverResultV3& methods, DiscoverResultV3& files) {
  if (containsSuite(node)) {
    extractTestElements(node, suites, classes, methods);
    return;
  }
  if (node.Type != "package" || !node.Children) return;
  for (const auto& cls : *node.Children) {
    if (cls.Type != "class" || !cls.Children || cls.Children->empty()) continue;
    std::vector<TreeNode> runnable;
    for (const auto& fn : *cls.Children)
      if (fn.Type == "test_function" && fn.Runnable.value_or(false)) runnable.push_back(fn);
    if (runnable.empty()) continue;
    TreeNode copy = copyWithoutChildren(cls);
    copy.Children = std::move(runnable);
    files.push_back(std::move(copy));
  }
}

// Stable, by the name lower-cased per code point, compared byte by byte; then
// every node's children the same way.
void sortTreeNodes(std::vector<TreeNode>& nodes) {
  if (nodes.size() > 1) {
    std::vector<std::string> keys;
    keys.reserve(nodes.size());
    for (const auto& n : nodes) keys.push_back(utils::LowerUnicode(n.Name));
    std::vector<std::size_t> order(nodes.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<TreeNode> sorted;
    sorted.reserve(nodes.size());
    for (std::size_t i : order) sorted.push_back(std::move(nodes[i]));
    nodes = std::move(sorted);
  }
  for (auto& n : nodes)
    if (n.Children) sortTreeNodes(*n.Children);
}

void sortInterfaceTree(DiscoverResultV3& list) { sortTreeNodes(list); }

}  // namespace

void DiscoverResultV3::Clean() { cleanNodes(*this, ""); }

void DiscoverResultV3::Parse(DiscoverResultV3& suites, DiscoverResultV3& classes, DiscoverResultV3& methods,
                             DiscoverResultV3& files) const {
  for (const auto& node : *this) processNode(node, suites, classes, methods, files);
  sortInterfaceTree(suites);
  sortInterfaceTree(classes);
  sortInterfaceTree(methods);
  sortInterfaceTree(files);
}

}  // namespace cindral::model
