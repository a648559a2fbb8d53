// The discovery command of a job file with the discovery type "automatic".
#include <cstdio>

#include "pkg/core/models/job_record.h"
#include "pkg/vantlermanager/vantlermanager.h"

namespace cindral::vantlermanager {
namespace {

// Formats d with "%f", which always gives six decimals. It tries a 64-byte buffer first. When
// snprintf reports a longer length (1e300 prints over 300 digits), it formats again into a buffer
// of n+1 bytes, then resize(n) drops the terminating NUL.
std::string Fixed6(double d) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%f", d);
  if (n >= 0 && static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%f", d);
  big.resize(static_cast<size_t>(n));
  return big;
}

// The text of a list element: fractions with six decimals, integers in
// decimal, booleans as true/false, texts unchanged, lists and maps bracketed.
std::string ElementText(const yaml::Any& v) {
  // The checks run text, bool, integer, fraction, list, map, so a value matching none of them,
  // such as a null, prints "<nil>". For example, the list [1, true, 2.5, [a, b]] prints "[1 true
  // 2.500000 [a b]]".
  if (const auto* s = v.AsString()) return *s;
  if (const auto* b = v.AsBool()) return *b ? "true" : "false";
  if (const auto* i = v.AsInt()) return std::to_string(*i);
  if (const auto* d = v.AsFloat()) return Fixed6(*d);
  if (const auto* a = v.AsArray()) {
    std::string out = "[";
    for (size_t k = 0; k < a->size(); ++k) out += (k ? " " : "") + ElementText((*a)[k]);
    return out + "]";
  }
  if (const auto* o = v.AsObject()) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [key, value] : *o) {
      out += (first ? "" : " ") + key + ":" + ElementText(value);
      first = false;
    }
    return out + "]";
  }
  return "<nil>";
}

}  // namespace

errs::Result<std::string> VantlerManager::VantlerCommandBuilder(const core::Context&,
                                                                const models::BriselYamlConfig& cfg) {
  std::string args;
  // Each args entry adds one flag, in the order the map yields its entries. For example, {tags:
  // [x, y], dry: true} adds " --tags=x y --dry=true". A missing "args", or one that is not a map,
  // leaves args empty and the command is just the tool's name.
  if (auto it = cfg.TestDiscovery.find("args"); it != cfg.TestDiscovery.end()) {
    if (const auto* entries = it->second.AsObject()) {
      for (const auto& [name, value] : *entries) {
        if (const auto* list = value.AsArray()) {
          std::string joined;
          for (size_t k = 0; k < list->size(); ++k) joined += (k ? " " : "") + ElementText((*list)[k]);
          args += " --" + name + "=" + joined;
        } else if (const auto* b = value.AsBool()) {
          args += " --" + name + (*b ? "=true" : "=false");
        } else if (const auto* s = value.AsString()) {
          // Only the entry named "query" gets double quotes around its text. Every other text is
          // appended bare, with no quoting or escaping.
          args += " --" + name + "=" + (name == "query" ? "\"" + *s + "\"" : *s);
        }
        // Bare numbers, maps and empty values add nothing.
      }
    }
  }
  std::string command = kToolName + args;
  // Only the last entry of the matrix "os" list is used, and the trailing space is kept. For
  // example, os [linux, windows] ends the command with " --targetOs=windows ".
  if (auto os = cfg.Matrix.find("os"); os != cfg.Matrix.end() && !os->second.empty()) {
    command += " --targetOs=" + os->second.back() + " ";
  }
  return command;
}

}  // namespace cindral::vantlermanager
