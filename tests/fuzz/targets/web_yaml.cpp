// The dashboard's job-file writer: a JSON value written as YAML must read
// back as the same value. The writer may refuse what it cannot write.
#include "fuzz/fuzz_target.h"
#include "pkg/core/models/codec.h"
#include "pkg/web/yaml_form.h"
#include "yaml/any.h"

CINDRAL_FUZZ_TARGET(web_yaml) {
  using namespace cindral;
  auto value = models::FromJsonText<yaml::Any>(fuzzing::Text(data, size));
  if (!value) return 0;
  auto written = web::YamlForm(*value);
  if (!written) return 0;
  auto read = models::FromYamlText<yaml::Any>(*written);
  if (!read || !(*read == *value)) fuzzing::Broken("the written YAML does not read back as the value");
  return 0;
}
