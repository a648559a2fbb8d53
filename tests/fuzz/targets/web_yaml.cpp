// The dashboard's job-file writer: a JSON value written as YAML must read
// back as the same value. The writer may refuse what it cannot write.
// Numbers compare by value: whole numbers from one million up are written in
// exponent form ("1e+06"), which reads back as a floating-point number.
#include <cmath>

#include "fuzz/fuzz_target.h"
#include "pkg/core/models/codec.h"
#include "pkg/web/yaml_form.h"
#include "yaml/any.h"

namespace cindral::fuzzing::web_yaml {

bool SameNumber(const yaml::Any& a, const yaml::Any& b) {
  if (a.IsInt() && b.IsInt()) return *a.AsInt() == *b.AsInt();
  const auto value = [](const yaml::Any& v) -> long double {
    return v.IsInt() ? static_cast<long double>(*v.AsInt()) : static_cast<long double>(*v.AsFloat());
  };
  return value(a) == value(b);
}

bool SameValue(const yaml::Any& a, const yaml::Any& b) {
  if ((a.IsInt() || a.IsFloat()) && (b.IsInt() || b.IsFloat())) return SameNumber(a, b);
  if (const auto* list = a.AsArray()) {
    const auto* other = b.AsArray();
    if (!other || other->size() != list->size()) return false;
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (!SameValue((*list)[i], (*other)[i])) return false;
    }
    return true;
  }
  if (const auto* map = a.AsObject()) {
    const auto* other = b.AsObject();
    if (!other || other->size() != map->size()) return false;
    for (auto i = map->begin(), j = other->begin(); i != map->end(); ++i, ++j) {
      if (i->first != j->first || !SameValue(i->second, j->second)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace cindral::fuzzing::web_yaml

CINDRAL_FUZZ_TARGET(web_yaml) {
  using namespace cindral;
  auto value = models::FromJsonText<yaml::Any>(fuzzing::Text(data, size));
  if (!value) return 0;
  auto written = web::YamlForm(*value);
  if (!written) return 0;
  auto read = models::FromYamlText<yaml::Any>(*written);
  if (!read || !fuzzing::web_yaml::SameValue(*read, *value)) {
    fuzzing::Broken("the written YAML does not read back as the value");
  }
  return 0;
}
