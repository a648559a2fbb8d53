// The test-filter query language: a query, then (after a separator line) a
// version-3 tree to apply it to, root by root. Refused unless both the query
// and the tree are read, which is what the evaluator needs.
#include "fuzz/fuzz_target.h"
#include "pkg/cliguiutils/evaluator.h"
#include "pkg/cliguiutils/parser.h"
#include "pkg/testdiscoverer/model/tree.h"

CINDRAL_FUZZ_TARGET(filter_query) {
  using namespace cindral;
  const auto docs = fuzzing::SplitDocuments(fuzzing::Text(data, size), 2);
  auto query = cliguiutils::NewParser(docs[0]).Parse();
  if (!query || docs.size() < 2) return fuzzing::kRefused;
  auto tree = model::ParseDiscoverResultV3(docs[1]);
  if (!tree) return fuzzing::kRefused;
  const auto evaluator = cliguiutils::NewEvaluator(query->get());
  for (const auto& root : *tree) (void)evaluator.FindMatches(root);
  return fuzzing::kReached;
}
