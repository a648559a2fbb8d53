// One POM document: decoded, then read as a project root with nothing around
// it (offline, so nothing is fetched).
#include <sstream>

#include "depparser/java/pom/pom.h"
#include "fuzz/fuzz_target.h"

CINDRAL_FUZZ_TARGET(pom) {
  using namespace cindral::depparser::java::pom;
  const std::string text(cindral::fuzzing::Text(data, size));
  (void)parsePomText(text);
  static const cindral::fuzzing::ScratchDir kEmpty;  // holds nothing: no parent, module or repository
  auto reader = newPomParser((kEmpty.path() / "pom.xml").string(), {WithOffline(true)});
  std::istringstream in(text);
  (void)reader->Parse(in);
  return 0;
}
