// Operations of the job record that read or adjust it in place.
#include <cmath>

#include "config/config.h"
#include "pkg/core/context.h"
#include "pkg/core/models/job_record.h"
#include "pkg/global/global.h"
#include "pkg/lumber/logger.h"
#include "pkg/requests/requests.h"
#include "pkg/utils/terminal/terminal.h"
#include "pkg/utils/urlescape.h"
#include "pkg/utils/utils.h"

namespace cindral::models {

// Gives true only when testDiscovery holds dependentScenariosJsonPaths as a non-empty array. A
// missing key, a value that is not an array, or an empty array all give false.
bool BriselYamlConfig::IsDependentScenariosEnabled() const {
  auto it = TestDiscovery.find("dependentScenariosJsonPaths");
  if (it == TestDiscovery.end()) return false;
  const Any::Array* list = it->second.AsArray();
  return list != nullptr && !list->empty();
}

// Uses tunnel option testsPerTunnel only when it is an integer that fits in int. A missing key, a
// non-integer value or an out-of-range integer all fall back to 10.
int BriselYamlConfig::GetTestsPerTunnel() const {
  auto it = TunnelOpts.find("testsPerTunnel");
  if (it != TunnelOpts.end()) {
    if (const std::int64_t* n = it->second.AsInt()) {
      if (*n >= std::numeric_limits<int>::min() && *n <= std::numeric_limits<int>::max()) return static_cast<int>(*n);
    }
  }
  return 10;
}

// The result is ceil(tasks / t), limited by min(10, ceil(Concurrency / t)) when Concurrency is at
// least 1, and by 10 otherwise. For example, a matrix of 2 OS values × 3 browsers with 4 discovery
// groups gives 24 tasks. With t=10 and Concurrency 25, the limit is min(10, 3)=3 and
// ceil(24/10)=3, so the result is 3.
int BriselYamlConfig::GetTunnelCount(int testsPerTunnel) const {
  const double t = testsPerTunnel <= 0 ? 10.0 : static_cast<double>(testsPerTunnel);
  double tasks = 1;
  // An empty matrix leaves the product at 1, but a matrix key with no values makes tasks 0, and
  // the result is then 0.
  for (const auto& [name, values] : Matrix) tasks *= static_cast<double>(values.size());
  // Discovery groups take precedence over Concurrency as the task multiplier; only one of the two
  // is applied.
  if (!TestDiscoveryResult2D.empty()) tasks *= static_cast<double>(TestDiscoveryResult2D.size());
  else if (Concurrency >= 1) tasks *= Concurrency;
  double cap = 10;
  if (Concurrency >= 1) cap = std::min(10.0, std::ceil(Concurrency / t));
  return static_cast<int>(std::min(cap, std::ceil(tasks / t)));
}

std::vector<std::string> BriselYamlConfig::GetTunnelNames() const {
  // Only the first configured name is returned, even when more are listed.
  if (!TunnelNames.empty()) return {TunnelNames.front()};
  return {utils::RandSeq(16)};
}

void BriselYamlConfig::ConvertToTestDiscoveryV2() {
  // Each flat test becomes its own one-item group and is appended, so calling this twice
  // duplicates every group.
  for (const auto& test : TestDiscoveryResult) TestDiscoveryResult2D.push_back({test});
}

int BriselYamlConfig::TotalDiscoveredTests() const {
  // A non-empty V3 list takes precedence; otherwise the count is the sum of all group sizes.
  if (!TestDiscoveryResultV3.empty()) return static_cast<int>(TestDiscoveryResultV3.size());
  size_t total = 0;
  for (const auto& group : TestDiscoveryResult2D) total += group.size();
  return static_cast<int>(total);
}

int BriselYamlConfig::TotalPreStagesPerTask() const {
  int n = static_cast<int>(DataJSONPath.size());
  if (!Runtime.empty()) ++n;
  if (!Pre.empty()) ++n;
  // This counts one stage per data JSON path, one for runtime and one for pre, plus one that is
  // always present. For example, 2 paths with a runtime and no pre gives 4.
  return n + 1;
}

int BriselYamlConfig::TotalPostStagesPerTask() const { return Post.empty() ? 0 : 1; }

void BriselYamlConfig::WarnUnsupportedCapability(lumber::Logger& logger, const terminal::TerminalHelper& th) const {
  if (Framework.Name == "android/espresso" || Framework.Name == "ios/xcui")
    logger.Warnf("%s: Screenshot download is currently not supported in Espresso/XCUI.", th.Colored("WARN", 33));
}

void BriselYamlConfig::SetCustomSlackChannel(const core::Context& ctx, const config::Config& cfg,
                                             lumber::Logger& logger, const std::string& jobID) {
  // env is present afterwards even when no channel is set.
  if (SlackChannel.empty()) return;
  // The env entry is set before the request, so it stays even when the request fails.
  Env["CINDRAL_SLACK_CHANNEL"] = SlackChannel;
  const auto& table = global::TovaldBaseURL();
  // An environment missing from the table gives an empty base, so the URL then starts at "/v1.0/".
  auto base = table.find(cfg.Env);
  std::string url = (base != table.end() ? base->second : std::string()) + "/v1.0/slack/notify/" +
                    utils::PathEscape(SlackChannel) + "/" + utils::PathEscape(jobID);
  requests::Response resp = requests::SendRequest(ctx, "POST", url, "", {}, cfg.User, cfg.Key);
  // A failed request or a non-200 status is only logged; the caller cannot see it.
  if (resp.Err || resp.Status != 200) {
    logger.Errorf("Failed to set custom slack channel: StatusCode - %d Error - %v", resp.Status,
                  resp.Err ? resp.Err.Text() : std::string("<nil>"));
  }
}

void BriselYamlConfig::PopulateGlobalPostEmailFromUploadArtifacts() {
  // Nothing is filled in local mode, when email is disabled, or when recipients are already set.
  if (GlobalPost.Mode == kModeLocal) return;
  if (GlobalPost.DisableEmail || !GlobalPost.Email.IsEmpty()) return;
  const EmailOpts* found = nullptr;
  // UploadArtifacts is searched before UploadArtefacts; the first entry with recipients wins.
  for (const auto* list : {&UploadArtifacts, &UploadArtefacts}) {
    for (const auto& a : *list) {
      if (!a.Email.IsEmpty()) {
        found = &a.Email;
        break;
      }
    }
    if (found) break;
  }
  // Only the inline e-mail options are replaced; TemplatePath keeps its value.
  if (found) GlobalPost.Email.Email = found->Clone();
}

VariableArtefactName HasVariableArtefactName(const BriselYamlConfig& cfg) {
  VariableArtefactName out;
  for (const auto& a : cfg.UploadArtefacts) {
    auto pos = a.Name.find('$');
    if (pos == std::string::npos) continue;
    // The key is all the text after the first '$', so "report-$os" looks up "os".
    std::string ref = a.Name.substr(pos + 1);
    // Returns as soon as one name matches a matrix key, which drops any invalid flag set by
    // earlier entries.
    if (cfg.Matrix.contains(ref)) return {true, false};
    out.invalid = true;
  }
  return out;
}

std::vector<std::string> YamlPreProcessPayload::VarsWithBackwardSupport(const std::string& name) const {
  auto it = Vars.find(name);
  if (it == Vars.end()) return {};
  const Any& v = it->second;
  // A string becomes a one-item list, an array becomes one text per item, and any other value
  // becomes its String() as one item.
  if (const std::string* s = v.AsString()) return {*s};
  if (const Any::Array* arr = v.AsArray()) {
    std::vector<std::string> out;
    for (const Any& item : *arr) out.push_back(item.String());
    return out;
  }
  return {v.String()};
}

std::map<std::string, std::vector<std::string>> YamlPreProcessPayload::AllVarsWithBackwardSupport() const {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [name, v] : Vars) out[name] = VarsWithBackwardSupport(name);
  return out;
}

AnyMap YamlPreProcessPayload::OldVars(const std::map<std::string, std::vector<std::string>>& vars) {
  AnyMap out;
  for (const auto& [name, list] : vars) {
    // The inverse of AllVarsWithBackwardSupport: each text list turns back into an Any array.
    Any::Array arr(list.begin(), list.end());
    out[name] = Any(std::move(arr));
  }
  return out;
}

}  // namespace cindral::models
