// The published ".sha256" digest of the tunnel program.
#include "fuzz/fuzz_target.h"
#include "pkg/tunnelmanager/tunnelmanager.h"

CINDRAL_FUZZ_TARGET(tunnel_digest) {
  using namespace cindral;
  auto digest = tunnelmanager::ParsePublishedDigest(fuzzing::Text(data, size));
  if (digest && digest->size() != 64) fuzzing::Broken("a digest of other than 64 digits was taken");
  return 0;
}
