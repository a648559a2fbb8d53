// The version-3 test tree that the discovery engine writes, and its
// transform into the four lists: what reads must write again and read back
// as the same tree.
#include "fuzz/fuzz_target.h"
#include "pkg/testdiscoverer/model/tree.h"

CINDRAL_FUZZ_TARGET(tree_v3) {
  using namespace cindral;
  auto tree = model::ParseDiscoverResultV3(fuzzing::Text(data, size));
  if (!tree) return 0;
  (void)tree->GetAllRunsOnOS();
  auto again = model::ParseDiscoverResultV3(model::ToJson(*tree));
  if (!again || *again != *tree) fuzzing::Broken("the tree read back from its JSON differs");

  model::DiscoveryRespV3 lists;
  tree->Parse(lists.Suites, lists.Classes, lists.Methods, lists.Files);
  (void)model::ToJson(lists, 2);
  tree->Clean();
  tree->Parse(lists.Suites, lists.Classes, lists.Methods, lists.Files);
  std::size_t written = 0;
  model::WriteJson(lists, -1, [&](std::string_view piece) { written += piece.size(); });
  return 0;
}
