// The environment file ("env.json") that the Java engine writes for the
// version-0.3 builders: the variables it found and the files naming them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/error.h"

namespace cindral::model {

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

// A JSON object whose known members have the right kinds (unknown members
// are ignored); anything else fails with the decoder's error.
errs::Result<Env> ParseEnv(std::string_view json_text);
// The JSON form of Env, keys in the order above; indent < 0 writes one line.
std::string ToJson(const Env& env, int indent = -1);

}  // namespace cindral::model
