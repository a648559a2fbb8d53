// A central package-version file (Directory.Packages.props).
#include <sstream>

#include "depparser/nuget/packagesprops/packagesprops.h"
#include "fuzz/fuzz_target.h"

CINDRAL_FUZZ_TARGET(packages_props) {
  using namespace cindral;
  // As for package.json: the fuzz bytes become an owned string behind a stream, which is the only
  // input Parse takes.
  std::istringstream in{std::string(fuzzing::Text(data, size))};
  (void)depparser::nuget::packagesprops::Parser().Parse(in);
  return 0;
}
