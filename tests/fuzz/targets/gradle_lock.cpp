// A Gradle dependency lock file.
#include <sstream>

#include "depparser/gradle/lockfile/lockfile.h"
#include "fuzz/fuzz_target.h"

CINDRAL_FUZZ_TARGET(gradle_lock) {
  using namespace cindral;
  // Parse reads a stream, so the bytes are copied into one.
  std::istringstream in{std::string(fuzzing::Text(data, size))};
  (void)depparser::gradle::lockfile::Parser().Parse(in);
  // Every input counts as reached, so replay expects no "refused" seeds.
  return 0;
}
