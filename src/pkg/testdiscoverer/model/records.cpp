#include "pkg/testdiscoverer/model/records.h"

#include <new>
#include <nlohmann/json.hpp>

#include "pkg/errs/errs.h"
#include "pkg/testdiscoverer/model/json_fields.h"

namespace cindral::model {

namespace {

using namespace jsonfields;
using ordered = nlohmann::ordered_json;

void varsFrom(Value j, const char* key, std::optional<std::vector<Vars>>& out) {
  List<Vars>(j, key, out, [](Value e, Vars& v) {
    List<VarValue>(e, "values", v.Values, [](Value x, VarValue& value) {
      Text(x, "filename", value.Filename);
      Text(x, "value", value.Value);
    });
    Text(e, "name", v.Name);
  });
}

ordered varsJson(const std::optional<std::vector<Vars>>& list) {
  if (!list) return nullptr;
  ordered arr = ordered::array();
  for (const auto& v : *list) {
    ordered values = nullptr;
    if (v.Values) {
      values = ordered::array();
      for (const auto& value : *v.Values) values.push_back(ordered{{"filename", value.Filename}, {"value", value.Value}});
    }
    arr.push_back(ordered{{"values", std::move(values)}, {"name", v.Name}});
  }
  return arr;
}

}  // namespace

errs::Result<Env> ParseEnv(std::string_view json_text) {
  // The engine's file may be large: read into a compact document.
  try {
    auto doc = utils::JsonDoc::Parse(json_text, kAnyDepth);
    if (!doc) return errs::Fail(errs::New("json: " + doc.error().Text()));
    const Value j = doc->Root();
    if (!j.IsObject()) {
      return errs::Fail(errs::New("json: cannot unmarshal " + std::string(j.TypeName()) + " into an environment record"));
    }
    Env env;
    varsFrom(j, "envVars", env.EnvVars);
    varsFrom(j, "propertyVars", env.PropertyVars);
    return env;
  } catch (const Bad& b) {
    return errs::Fail(errs::New(b.what));
  } catch (const std::bad_alloc&) {
    return errs::Fail(errs::OutOfMemory("json"));
  } catch (const std::exception& e) {
    return errs::Fail(errs::New(std::string("json: ") + e.what()));
  }
}

std::string ToJson(const Env& env, int indent) {
  ordered o = ordered::object();
  o["envVars"] = varsJson(env.EnvVars);
  o["propertyVars"] = varsJson(env.PropertyVars);
  return o.dump(indent, ' ', false, ordered::error_handler_t::replace);
}

}  // namespace cindral::model
