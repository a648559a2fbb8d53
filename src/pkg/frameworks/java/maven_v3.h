// The builder of Maven projects for job files of version "0.3". In place of
// the Maven extension it uses the maker's Java discovery engine, a jar that
// reads compiled test classes: Setup checks Maven, fetches the engine into the
// code directory, adds a build profile "cx-fatjar" to a copy of the project's
// POM, writes an assembly descriptor and runs a Maven build that makes the test
// classes with all their dependencies and the test jar; the discovery command
// runs the engine over those two jars. GetEnv runs the engine's scan for the
// project's environment and property variables.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/frameworks/engine.h"
#include "pkg/frameworks/java/maven.h"
#include "platform/shell.h"

namespace cindral::java {

inline constexpr std::string_view kJavaEngineAsset = "taskwell-java";
inline constexpr std::string_view kFatJarProfile = "cx-fatjar";
inline constexpr std::chrono::seconds kFatJarBuildLimit{480};

// Maven options that the fat-jar build drops from the job file's flags: they
// would pick another POM, profile or module set, or not build at all.
const std::set<std::string, std::less<>>& fatJarExcludedFlags();

// Whether a runtime version names Java 10 or older ("8", "1.8", "1.8.0_292");
// false for later versions and for text that is no number ("8u292", "").
bool isJavaVersion8(std::string_view version);

// One flags entry for the fat-jar build: backquotes removed, the excluded
// options dropped with their values, each option holding "=" put between
// double quotes, the rest joined with single blanks.
std::string parseAndCheckFlags(std::string_view entry);

// Every ${NAME} reference in text as the shell of kind reads a variable:
// unchanged for a POSIX shell, $Env:NAME for PowerShell, %NAME% for cmd.
std::string convertEnvVarsForShell(std::string_view text, platform::ShellKind kind);

// The POM rewriting.
struct Pom {
  // Writes source with the "cx-fatjar" profile appended to its first
  // "profiles" element (breadth-first; one is added as the last child of
  // "project" when there is none) to target. Everything the source holds is
  // kept as it stands; the source is not changed.
  errs::error addFatjarProfileToPom(const std::string& source, const std::string& target) const;
};

// The fat-jar build for the code directory.
struct Jar {
  lumber::Logger* logger = nullptr;
  std::string codeDir;
  models::BriselYamlConfig* yamlConfig = nullptr;
  // The build's limit (scaled by the wait scale).
  std::chrono::milliseconds buildLimit = kFatJarBuildLimit;

  // Writes the assembly descriptor "<dir>/.cindral/java/assembly.xml".
  errs::error addAssemblyXML(const std::string& dir) const;
  // Copies pom to a fresh "cx-pom-<ns>.xml" in dir, runs the build on it in
  // the code directory and removes the copy again.
  errs::error createFatjar(const core::Context& ctx, const std::string& dir, const std::string& pom) const;
  // The build as one command text for a shell of kind.
  std::string getFatJarCommand(const std::string& build_pom, platform::ShellKind kind) const;
  errs::error runJarCreationCmd(const core::Context& ctx, const std::string& build_pom) const;
  // The assembly jar and the test jar in "<code dir>/target", in name order;
  // any other count of matching jars is an error.
  errs::Result<std::vector<std::string>> getJarPaths() const;
};

class mavenFrameworkV3 : public mavenFramework {
 public:
  mavenFrameworkV3(models::BriselYamlConfig& yaml_config, std::shared_ptr<core::AssetVersionManager> asset_manager,
                   config::Config* cfg, lumber::Logger* logger, terminal::TerminalHelper* th, std::string code_dir);

  // Maven check, the engine, the profile POM, the assembly descriptor, the
  // fat-jar build; dir holds the project's "pom.xml".
  errs::error Setup(const core::Context& ctx, const std::string& dir) override;
  // The engine's parse over the two jars into "output.json"; asks for the
  // range first when Setup has not.
  errs::Result<execute::CmdWithArgs> GetDiscoveryCommandAndArgs(const core::Context& ctx) override;
  // The engine's scan, run in dir, and its "env.json". The engine is not
  // fetched here, and the scan's own failure is not examined: an older
  // "env.json" is read as it stands. The scan ends with ctx.
  errs::Result<frameworks::EnvLists> GetEnv(const std::string& dir, const core::Context& ctx = core::Background());

  // "taskwell-java", with "-8" for a Java runtime of version 10 or older.
  std::string engineAsset() const;
  // The engine's range, asked once and then reused. Its maximum becomes a
  // file name, so it must be a plain version.
  errs::Result<core::Version> getAssetVersion(const core::Context& ctx);
  // The range's maximum, which names the engine's file; an error when none.
  errs::Result<std::string> engineMax(const core::Context& ctx);
  // Fetches the engine into the code directory unless a file of its name is
  // there.
  errs::error downloadAssets(const core::Context& ctx);
  std::string getTaskwellFilePath(const std::string& max) const;
  std::string getTaskwellDownloadPath(const std::string& max) const;

  Jar jar;
  Pom pom;
  std::optional<core::Version> version;
  std::string taskwell;

 private:
  errs::error downloadIfNotExists(const core::Context& ctx, const std::string& url, const std::string& path);
  std::string javaWorkFile(std::string_view name) const;
};

std::shared_ptr<mavenFrameworkV3> NewMavenFrameworkV3(models::BriselYamlConfig& yaml_config,
                                                      std::shared_ptr<core::AssetVersionManager> asset_manager,
                                                      config::Config* cfg, lumber::Logger* logger,
                                                      terminal::TerminalHelper* th, const std::string& code_dir);

}  // namespace cindral::java
