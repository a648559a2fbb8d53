// The job file in its YAML form: decoded alone and over the presets, masked
// and overridden in place, and what decodes is written again in both forms and
// cleaned into the dashboard's map as the local API does. What the encoder
// writes must decode to the same record, the key aside (written masked).
#include "fuzz/fuzz_target.h"
#include "pkg/core/models/codec.h"
#include "pkg/core/models/job_record.h"
#include "pkg/server/apis/yaml/yaml.h"
#include "pkg/yamlconfigmanager/masked_yaml.h"

CINDRAL_FUZZ_TARGET(jobfile_yaml) {
  using namespace cindral;
  const std::string_view text = fuzzing::Text(data, size);
  auto record = models::DecodeYaml(text);
  models::BriselYamlConfig preset = models::NewBriselYamlConfig();
  if (!models::DecodeYamlInto(text, preset)) {
    (void)models::EncodeYaml(preset);
    (void)models::ToJson(preset);
  }
  if (!record) return fuzzing::kRefused;
  (void)yamlconfigmanager::MaskAndOverrideYamlText(text, *record);
  const std::string again = models::EncodeYaml(*record);
  if (again.empty()) fuzzing::Broken("the job record could not be written as YAML");
  auto back = models::DecodeYaml(again);
  if (!back) fuzzing::Broken("the YAML written for a job record does not decode");
  back->Key = record->Key;
  if (!(*back == *record)) fuzzing::Broken("the YAML written for a job record decodes to another record");
  if (auto map = server::apis::yaml::convertStructToMap(*record)) {
    server::apis::yaml::removeEmptyValues(*map);
    (void)server::apis::yaml::validateFramework(*map);
    server::apis::yaml::removeUnsupportedFields(*map);
  }
  return fuzzing::kReached;
}
