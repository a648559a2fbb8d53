// A tree of text values, and the test-file tree built from the detector's
// list of test files: one node per folder or file, shared leading folders
// sharing their nodes.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace cindral::analyzer::fsutils {

struct Node {
  std::string Value;
  Node* Parent = nullptr;  // none for the root
  std::vector<std::unique_ptr<Node>> Children;  // in the order added

  // Makes child this node's child (its last one) and returns it.
  Node* AddChild(std::unique_ptr<Node> child);
  // The child at index, or none outside the list.
  Node* GetChild(int index) const;
  int GetChildCount() const { return static_cast<int>(Children.size()); }
  Node* GetParent() const { return Parent; }
};

// A node without parent or children.
std::unique_ptr<Node> NewNode(std::string value);

struct Tree {
  std::unique_ptr<Node> Root;

  // The first node, depth first (a node before its children), whose value is
  // value; none when there is no such node.
  Node* Find(const std::string& value) const;
  // The drawing with light connecting lines: the root's value as written,
  // every other node its value or, with base_names, the value's last
  // element. With to_stdout it is also written to standard output.
  std::string PrettyPrint(bool to_stdout, bool base_names) const;
};

Tree NewTree(std::string root_value);

// The tree of paths below root: paths are split at "/" and backslashes, and
// each component's node holds the parent's value joined with the component
// (cleaned). A path met twice adds nothing.
Tree GetTestFileTree(const std::string& root, const std::vector<std::string>& paths);

}  // namespace cindral::analyzer::fsutils
