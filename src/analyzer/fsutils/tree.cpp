/*
 * Builds and prints trees of text values, chiefly the test-file tree. Paths are split into
 * components, and each component's node holds the cleaned path joined from its parent's value. A
 * map from that joined path to its node lets paths with a shared folder prefix reuse the same
 * nodes. Nodes own their children through unique pointers and keep a raw pointer back to the
 * parent, so node addresses stay fixed while the tree grows.
 */
#include "analyzer/fsutils/tree.h"

#include <filesystem>
#include <functional>
#include <iostream>
#include <unordered_map>

#include "pkg/utils/terminal/table.h"

namespace cindral::analyzer::fsutils {

namespace {

namespace fs = std::filesystem;

// The lexical clean form: "." and ".." resolved, doubled and trailing
// separators dropped; "." for nothing.
std::string Clean(const std::string& path) {
  if (path.empty()) return ".";
  std::string out = fs::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

std::string Join(const std::string& base, const std::string& element) {
  // Joining at the root "." yields the bare component, since Clean removes the "." element:
  // Join(".", "x") is "x".
  if (element.empty()) return Clean(base);
  if (base.empty()) return Clean(element);
  return Clean(base + "/" + element);
}

// The last element of a path.
std::string Base(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  auto slash = trimmed.rfind('/');
  // With no separator, or a path of one character such as "/", the trimmed path itself is the
  // base, and "." when it is empty.
  if (slash == std::string::npos || trimmed.size() == 1) return trimmed.empty() ? "." : trimmed;
  return trimmed.substr(slash + 1);
}

std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : path) {
    // Both separators split, and each one ends a component, so "a//b" gives "a", "" and "b".
    if (c == '/' || c == '\\') {
      parts.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  parts.push_back(std::move(current));
  return parts;
}

}  // namespace

Node* Node::AddChild(std::unique_ptr<Node> child) {
  // The parent is set before the move, while child still names the node. The returned address
  // stays valid when Children later grows, since only the pointers move.
  child->Parent = this;
  Children.push_back(std::move(child));
  return Children.back().get();
}

Node* Node::GetChild(int index) const {
  if (index < 0 || index >= GetChildCount()) return nullptr;
  return Children[static_cast<size_t>(index)].get();
}

std::unique_ptr<Node> NewNode(std::string value) {
  auto node = std::make_unique<Node>();
  node->Value = std::move(value);
  return node;
}

Tree NewTree(std::string root_value) { return Tree{NewNode(std::move(root_value))}; }

Node* Tree::Find(const std::string& value) const {
  std::function<Node*(Node*)> visit = [&](Node* node) -> Node* {
    if (node->Value == value) return node;
    for (const auto& child : node->Children)
      if (Node* found = visit(child.get())) return found;
    return nullptr;
  };
  return Root ? visit(Root.get()) : nullptr;
}

std::string Tree::PrettyPrint(bool to_stdout, bool base_names) const {
  std::vector<terminal::TreeItem> items;
  std::function<void(const Node&, int)> add = [&](const Node& node, int level) {
    items.push_back({level, base_names && level > 0 ? Base(node.Value) : node.Value});
    for (const auto& child : node.Children) add(*child, level + 1);
  };
  if (Root) add(*Root, 0);
  std::string drawing = terminal::RenderTree(items);
  if (to_stdout) std::cout << drawing << std::flush;
  return drawing;
}

Tree GetTestFileTree(const std::string& root, const std::vector<std::string>& paths) {
  Tree tree = NewTree(root);
  std::unordered_map<std::string, Node*> index{{root, tree.Root.get()}};
  for (const auto& path : paths) {
    Node* current = tree.Root.get();
    for (const auto& component : Components(path)) {
      std::string key = Join(current->Value, component);
      auto it = index.find(key);
      if (it != index.end()) {
        current = it->second;
        continue;
      }
      current = current->AddChild(NewNode(key));
      index.emplace(std::move(key), current);
    }
  }
  return tree;
}

}  // namespace cindral::analyzer::fsutils
