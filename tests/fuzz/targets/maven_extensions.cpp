// The project's Maven build-extensions file (".mvn/extensions.xml"), read and
// written again.
#include "fuzz/fuzz_target.h"
#include "pkg/testdiscoverer/model/extensions.h"

CINDRAL_FUZZ_TARGET(maven_extensions) {
  using namespace cindral;
  auto read = model::UnmarshalExtensions(fuzzing::Text(data, size));
  if (!read) return 0;
  model::ExtensionMarshal out{read->Xmlns, read->Xsi, read->SchemaLocation, read->Extensions};
  (void)model::UnmarshalExtensions(model::MarshalExtensions(out, "", "  "));
  return 0;
}
