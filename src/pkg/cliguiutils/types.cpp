#include "pkg/cliguiutils/types.h"

#include <vector>

namespace cindral::cliguiutils {

QueryNode::~QueryNode() {
  std::vector<std::unique_ptr<QueryNode>> pending;
  if (Left) pending.push_back(std::move(Left));
  if (Right) pending.push_back(std::move(Right));
  while (!pending.empty()) {
    std::unique_ptr<QueryNode> n = std::move(pending.back());
    pending.pop_back();
    if (n->Left) pending.push_back(std::move(n->Left));
    if (n->Right) pending.push_back(std::move(n->Right));
    // n has no children left, so its own destructor ends at once.
  }
}

}  // namespace cindral::cliguiutils
