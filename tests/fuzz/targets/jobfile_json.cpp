// The job file in its JSON form, as the local API and the service's replies
// carry it, and free-form values in JSON.
#include "fuzz/fuzz_target.h"
#include "pkg/core/models/codec.h"
#include "pkg/core/models/job_record.h"
#include "yaml/any.h"

CINDRAL_FUZZ_TARGET(jobfile_json) {
  using namespace cindral;
  const std::string_view text = fuzzing::Text(data, size);
  if (auto record = models::FromJson(text)) {
    if (auto json = models::ToJson(*record)) (void)models::FromJson(*json);
    (void)models::EncodeYaml(*record);
  }
  (void)models::BindJson(text);
  (void)models::FromJsonText<yaml::Any>(text);
  return 0;
}
