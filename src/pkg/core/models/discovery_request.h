// What a test runner posts to the local test-list API while it discovers tests,
// and the test list of version-2 discovery.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace cindral::models {

struct DiscoveryRequest {
  bool TestNGXMLSuite = false;                                       // "testNGXMLSuite"
  std::vector<std::string> DiscoveredItems;                          // "discoveredItems"
  std::map<std::string, std::vector<std::string>> DiscoveryResultMap;  // "discoveryResultMap"
};

// The test names that version-2 discovery returns.
using DiscoverResultV2 = std::vector<std::string>;

}  // namespace cindral::models
