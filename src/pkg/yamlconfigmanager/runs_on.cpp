// The "runson" flag, or the OSes of a discovery test tree, in place of the job
// file's own runson (or of its matrix OS list).
#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "pkg/capabilitiesmanager/capabilitiesmanager.h"
#include "pkg/core/models/job_record.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/testdiscoverer/model/tree.h"
#include "pkg/utils/text.h"
#include "pkg/yamlconfigmanager/manager.h"

namespace cindral::yamlconfigmanager {

namespace {

}  // namespace

// Reads the whole discovery file as bytes, decodes it as a version 3 discovery result and joins
// the OSes the tree reports with ",", the same form the runson flag takes. A failure to open the
// file, or a stream error while reading, gives an error that names the file; a decode failure
// passes the decoder's error on. Example: OSes {"linux","win"} give "linux,win".
errs::Result<std::string> YamlConfigManager::fetchRunsOnFromDiscoveryFile() {
  std::ifstream in(Cfg().DiscoveryFile, std::ios::binary);
  if (!in) return errs::Fail(errs::New("open " + Cfg().DiscoveryFile + ": cannot read the file"));
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return errs::Fail(errs::New("read " + Cfg().DiscoveryFile + ": cannot read the file"));
  auto tree = model::ParseDiscoverResultV3(text.str());
  if (!tree) return errs::Fail(tree.error());
  std::string joined;
  const auto oses = tree->GetAllRunsOnOS();
  for (std::size_t i = 0; i < oses.size(); ++i) {
    if (i > 0) joined += ',';
    joined += oses[i];
  }
  return joined;
}

errs::error YamlConfigManager::overrideRunsOn(models::BriselYamlConfig& cfg) {
  if (Cfg().RunsOn.empty()) {
    if (Cfg().DiscoveryFile.empty()) return nullptr;
    // An unreadable or undecodable tree leaves the job as written.
    auto fetched = fetchRunsOnFromDiscoveryFile();
    if (!fetched) return nullptr;
    // The fetched list is written back into the settings, so later readers of RunsOn see it as if
    // it had been given on the command line.
    Cfg().RunsOn = *fetched;
  }
  const std::string given = Cfg().RunsOn;
  const auto& aliases = capabilitiesmanager::OSAliases();
  std::vector<std::string> translated;
  // Each comma-separated part is trimmed and lowercased before the alias lookup, so " Linux"
  // matches "linux". The first unknown part fails the call, quoted as written.
  for (const auto& part : utils::Split(given, ',')) {
    auto it = aliases.find(utils::ToLower(utils::TrimSpace(part)));
    if (it == aliases.end()) return errs::New(gofmt::Sprintf("unsupported OS %q passed in `--runson` flag", part));
    translated.push_back(it->second);
  }
  // When the job has a matrix and IsRunsonMatrixOS holds, the translated list replaces matrix.os
  // whole. Otherwise exactly one OS may be given, and it becomes runson. Example: "linux,mac"
  // fills matrix.os with both alias values, but is refused for a job without such a matrix.
  if (!cfg.Matrix.empty() && cfg.IsRunsonMatrixOS()) {
    cfg.Matrix["os"] = std::move(translated);
    return nullptr;
  }
  if (translated.size() > 1) {
    return errs::New(gofmt::Sprintf("multiple OS is not allowed without `matrix.os`. Provided Value: %s", given));
  }
  cfg.Runson = translated.front();
  return nullptr;
}

}  // namespace cindral::yamlconfigmanager
