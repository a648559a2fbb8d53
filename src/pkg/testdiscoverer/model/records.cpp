/*
 * Decodes the engine's environment record from JSON and writes it back as JSON. ParseEnv reads the
 * envVars and propertyVars lists of named variables, each holding filename and value pairs,
 * through the shared member decoders. Every failure, whether a wrong member kind, running out of
 * memory or a parser exception, comes back as an error result rather than an exception. ToJson
 * streams the same members as text, in a fixed order.
 */
#include "pkg/testdiscoverer/model/records.h"

#include <new>

#include "pkg/errs/errs.h"
#include "pkg/testdiscoverer/model/json_fields.h"
#include "pkg/utils/json_write.h"

namespace cindral::model {

namespace {

using namespace jsonfields;

void varsFrom(Value j, const char* key, std::optional<std::vector<Vars>>& out) {
  // A null list element still adds a Vars with default fields, and a missing or null list leaves
  // the optional empty.
  List<Vars>(j, key, out, [](Value e, Vars& v) {
    List<VarValue>(e, "values", v.Values, [](Value x, VarValue& value) {
      Text(x, "filename", value.Filename);
      Text(x, "value", value.Value);
    });
    Text(e, "name", v.Name);
  });
}

void WriteVars(utils::JsonTextWriter& w, const std::optional<std::vector<Vars>>& list, int depth) {
  w.List(list, depth, [&](const Vars& v, int vd) {
    w.Open('{');
    w.Key("values", vd + 1, true);
    // The members of each value sit one level deeper than the value itself, which in turn sits one
    // level deeper than its list.
    w.List(v.Values, vd + 1, [&](const VarValue& value, int d) {
      w.Open('{');
      w.TextMember("filename", value.Filename, d + 1, true);
      w.TextMember("value", value.Value, d + 1);
      w.Close('}', d);
    });
    w.TextMember("name", v.Name, vd + 1);
    w.Close('}', vd);
  });
}

}  // namespace

errs::Result<Env> ParseEnv(std::string_view json_text) {
  // The engine's file may be large: read into a compact document.
  try {
    auto doc = utils::JsonDoc::Parse(json_text, kAnyDepth);
    // A parse failure keeps the parser's own words behind "json: ".
    if (!doc) return errs::Fail(errs::New("json: " + doc.error().Text()));
    const Value j = doc->Root();
    // Any root other than an object fails; "[]" and "3", for example, are refused.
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
  // Written straight as text: the record may take tens of megabytes, and the
  // library's tree of it would take many times that, and allocate in its end.
  std::string out;
  utils::JsonTextWriter w(out, indent);
  // Keys are written in a fixed order, envVars first and then propertyVars, whatever order the
  // input had.
  w.Open('{');
  w.Key("envVars", 1, true);
  WriteVars(w, env.EnvVars, 1);
  w.Key("propertyVars", 1);
  WriteVars(w, env.PropertyVars, 1);
  w.Close('}', 0);
  return out;
}

}  // namespace cindral::model
