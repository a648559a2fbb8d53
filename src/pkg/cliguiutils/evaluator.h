// Applies a parsed filter query to one discovered test tree and returns a pruned
// copy holding the matching nodes.
//
// Every node has an id: the request ids from the root down to it joined by "/".
// A sub-query yields a list of ids, each standing for a node with everything below
// it; AND, OR and NOT combine such lists as sets of subtrees, and the final list is
// turned back into a tree.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/cliguiutils/types.h"
#include "pkg/testdiscoverer/model/tree.h"

namespace cindral::cliguiutils {

// The comparisons of a query with their values prepared for matching.
struct PreparedQuery;

class Evaluator {
 public:
  // The query tree is the caller's and must outlive the evaluator. An evaluator
  // serves one request: many roots of one tree file, one after the other.
  explicit Evaluator(const QueryNode* query);

  // None for an absent root or when the query selects nothing.
  std::optional<model::TreeNode> FindMatches(const model::TreeNode* root) const;
  std::optional<model::TreeNode> FindMatches(const model::TreeNode& root) const { return FindMatches(&root); }

  // The ids a (sub-)query selects in the tree, in order.
  std::vector<std::string> collectMatchingIDs(const QueryNode* node, const model::TreeNode& root) const;

  // The tree that a list of ids names: each named node with its whole subtree,
  // plus the nodes on the way to it. Walks each id segment by segment, taking
  // the first child with the segment's request id.
  static std::optional<model::TreeNode> buildTreeFromIDs(const model::TreeNode* root,
                                                         const std::vector<std::string>& ids);
  static model::TreeNode deepCopyTree(const model::TreeNode& node);

  // The node's field ("name", "path", "type", "annotation_name",
  // "test_framework") against the query value; an empty field value never matches.
  static bool matchesFieldValues(const model::TreeNode& node, std::string_view field, TokenType op,
                                 std::string_view value);
  static bool matchesValue(std::string_view fieldValue, TokenType op, std::string_view queryValue);
  // The single value of a field; empty for annotation_name, which has several.
  static std::string_view getFieldValue(const model::TreeNode& node, std::string_view field);

 private:
  const QueryNode* query_;
  std::shared_ptr<const PreparedQuery> prepared_;
};

Evaluator NewEvaluator(const QueryNode* query);

}  // namespace cindral::cliguiutils
