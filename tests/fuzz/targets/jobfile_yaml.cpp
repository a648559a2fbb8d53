// The job file in its YAML form: decoded alone and over the presets, masked
// and overridden in place, and what decodes is written again in both forms and
// cleaned into the dashboard's map as the local API does.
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
  if (record) {
    (void)yamlconfigmanager::MaskAndOverrideYamlText(text, *record);
    const std::string again = models::EncodeYaml(*record);
    (void)models::DecodeYaml(again);
    if (auto map = server::apis::yaml::convertStructToMap(*record)) {
      server::apis::yaml::removeEmptyValues(*map);
      (void)server::apis::yaml::validateFramework(*map);
      server::apis::yaml::removeUnsupportedFields(*map);
    }
  }
  return 0;
}
