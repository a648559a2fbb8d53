// The storage service's List Blobs reply and the signed links it is read
// through.
#include "fuzz/fuzz_target.h"
#include "pkg/storage/azblob_reader.h"

CINDRAL_FUZZ_TARGET(blob_listing) {
  using namespace cindral;
  const std::string_view text = fuzzing::Text(data, size);
  (void)storage::ParseBlobListing(text);
  if (auto link = storage::ParseSignedLink(text)) (void)link->ServiceURL();
  return 0;
}
