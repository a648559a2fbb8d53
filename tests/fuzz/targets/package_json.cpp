// A Node.js package.json.
#include <sstream>

#include "depparser/nodejs/packagejson/packagejson.h"
#include "fuzz/fuzz_target.h"

CINDRAL_FUZZ_TARGET(package_json) {
  using namespace cindral;
  // Parse reads a stream, so the bytes are copied into a string the stream owns.
  std::istringstream in{std::string(fuzzing::Text(data, size))};
  (void)depparser::nodejs::packagejson::Parser().Parse(in);
  // Whatever Parse returns, the input counts as handled.
  return 0;
}
