// Test-type detection, named command lists, escaping of commands for the
// Windows command interpreter, and the retry patterns check.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errs/error.h"

namespace cindral::core {
class Context;
}
namespace cindral::models {
struct BriselYamlConfig;
}

namespace cindral::yamlconfigmanager {

class YamlConfigManager;

// "playwright" when a build or dependency file at the top of the target
// directory, or a pre command, names Playwright (any letter case); "" otherwise.
// Fails with ErrTestTypeDetect when the directory or a candidate file cannot be read.
errs::Result<std::string> detectTestType(YamlConfigManager& m, const models::BriselYamlConfig& cfg);

// The load's use of detection: "playwright" replaces testType (also one the
// job file gives); a failure is only logged and leaves testType alone.
void ApplyTestTypeDetection(YamlConfigManager& m, models::BriselYamlConfig& cfg);

// background / afterEachScenario commands become named commands when the named
// list is empty: the command trimmed, the name its first 100 code points.
void assignBackgroundToBackgroundDirectives(models::BriselYamlConfig& cfg);
void assignAfterEachScenarioToDirectives(models::BriselYamlConfig& cfg);

// Whether matrix.os holds exactly "win", "win10" or "win11" (the load escapes only then).
bool NeedsWindowsEscaping(const models::BriselYamlConfig& cfg);
// "<" and ">" become "^<" and "^>" in the job's commands, labels, suites and env,
// so the service's Windows command interpreter does not read them as redirections.
errs::error EscapeSpecialChar(const core::Context& ctx, models::BriselYamlConfig& cfg);
std::string EscapeWindowsRedirects(std::string_view s);

// With retryOnFailure, every retryOptions.errorRegexps entry must compile.
errs::error validateRetryOptions(YamlConfigManager& m, const models::BriselYamlConfig& cfg);
errs::error validateRegex(const std::string& pattern);

// The first n code points of s, never cut inside a UTF-8 sequence.
std::string FirstCodePoints(std::string_view s, std::size_t n);

}  // namespace cindral::yamlconfigmanager
