// A one-line outline of a test tree for expectations: "type:name#id", then
// "+r" or "-r" when runnable is set, then the children in brackets when the
// list is present ("[]" for an empty one); siblings are joined by ", ".
#pragma once

#include <string>
#include <vector>

#include "pkg/testdiscoverer/model/tree.h"

namespace cindral::testsupport {

inline std::string Outline(const std::vector<model::TreeNode>& nodes) {
  std::string out;
  for (const auto& n : nodes) {
    if (!out.empty()) out += ", ";
    out += n.Type + ":" + n.Name + "#" + n.RequestID;
    if (n.Runnable) out += *n.Runnable ? "+r" : "-r";
    if (n.Children) out += "[" + Outline(*n.Children) + "]";
  }
  return out;
}

}  // namespace cindral::testsupport
