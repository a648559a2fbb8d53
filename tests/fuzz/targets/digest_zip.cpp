// The digest of an earlier upload as the service hands it over: a ZIP archive
// whose first entry is the digest's JSON, and that JSON alone.
#include "fuzz/fuzz_target.h"
#include "pkg/archivemanager/archivemanager.h"

CINDRAL_FUZZ_TARGET(digest_zip) {
  using namespace cindral;
  const std::string_view text = fuzzing::Text(data, size);
  if (auto digest = archivemanager::ReadDigestZip(text, "digest.zip")) {
    (void)archivemanager::filesToDelete(*digest, {"a", "b/c"});
  }
  (void)archivemanager::ParseDigest(text);
  return 0;
}
