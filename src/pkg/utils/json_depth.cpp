/*
 * Measures JSON nesting without recursion, for both json flavours through one template, and
 * renders values for error messages, dumping none nested past kMaxJsonDepth.
 */
#include "pkg/utils/json_depth.h"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace cindral::utils {

namespace {

template <class Json>
bool DeeperThan(const Json& root, int limit) {
  if (limit < 0) return true;
  // Each container met, with the number of containers around it: the walk's
  // own stack, on the heap.
  std::vector<std::pair<const Json*, int>> open;
  if (root.is_structured()) open.emplace_back(&root, 0);
  while (!open.empty()) {
    auto [v, depth] = open.back();
    open.pop_back();
    if (v->empty()) continue;
    // Checked only for non-empty containers, whose members lie one level deeper: with limit 1,
    // [[1]] is true at the inner array, and [[]] is false.
    if (depth + 1 > limit) return true;
    for (const auto& item : *v) {
      if (item.is_structured()) open.emplace_back(&item, depth + 1);
    }
  }
  return false;
}

}  // namespace

bool NestedDeeperThan(const nlohmann::json& v, int limit) { return DeeperThan(v, limit); }
bool NestedDeeperThan(const nlohmann::ordered_json& v, int limit) { return DeeperThan(v, limit); }

std::string JsonForMessage(const nlohmann::json& v) {
  if (NestedDeeperThan(v, kMaxJsonDepth)) return v.is_array() ? "[...]" : "{...}";
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace cindral::utils
