// The smaller records of version-3 discovery: the body of a test-filter
// request, and the environment file ("env.json") that the Java engine writes
// for the version-0.3 builders.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/error.h"

namespace cindral::model {

struct TestFilterRequest {
  std::string Filter;  // "filter"
  bool operator==(const TestFilterRequest&) const = default;
};

struct VarValue {
  std::string Filename;  // "filename"
  std::string Value;     // "value"
  bool operator==(const VarValue&) const = default;
};

struct Vars {
  std::optional<std::vector<VarValue>> Values;  // "values"; absent: null
  std::string Name;                             // "name"
  bool operator==(const Vars&) const = default;
};

struct Env {
  std::optional<std::vector<Vars>> EnvVars;       // "envVars"
  std::optional<std::vector<Vars>> PropertyVars;  // "propertyVars"
  bool operator==(const Env&) const = default;
};

// Decoders: a JSON object whose known members have the right kinds (unknown
// members are ignored); anything else fails with the decoder's error.
errs::Result<TestFilterRequest> ParseTestFilterRequest(std::string_view json_text);
errs::Result<Env> ParseEnv(std::string_view json_text);
// The JSON form of Env, keys in the order above; indent < 0 writes one line.
std::string ToJson(const Env& env, int indent = -1);

}  // namespace cindral::model
