// The ecosystem analyser of Java and Groovy projects: Maven or Gradle as the
// build tool and its version, the Java runtime's version banner, and the test
// frameworks, reporters and private repositories of the build.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "analyzer/core/core.h"
#include "depparser/types/types.h"

namespace cindral::lumber {
class Logger;
}

namespace cindral::analyzer::dependencies::java {

// What the POM reader gives for one project.
struct pomDetails {
  std::vector<depparser::types::Dependency> deps;
  std::vector<std::string> testFrameworks;  // "key -> group:artifact:version"
  std::vector<std::string> privateRepos;    // as written, a password hidden
  std::vector<std::string> testReporters;
  std::vector<std::string> rootArtifacts;          // ids of the root records, in order
  std::map<std::string, std::string> moduleProps;  // root id to its compiler properties
};

// What the Gradle run and the lock files give for one build.
struct gradleDetails {
  std::vector<std::string> testFrameworks;  // "key -> version"
  std::vector<std::string> testReporters;
  std::vector<std::string> privateRepos;
};

// The lock files read when the Gradle run left a list empty, in this order.
inline constexpr const char* gradleLockFiles[] = {"gradle.lockfile", "buildscript-gradle.lockfile"};

// The Gradle run resolves every test configuration and may take minutes.
inline constexpr core::RunLimit kGradleRunLimit{10 * 60 * 1000};

// The init script's text (Groovy).
extern const std::string_view kInitGradleScript;

// The compiler properties reported per module, in this order.
inline constexpr const char* compilerVersionProperties[] = {"maven.compiler.target", "maven.compiler.source",
                                                            "maven.compiler.release"};

class javaAnalyzer : public core::LanguageSpecificAnalyzer {
 public:
  // Each "java", "mvn" and "gradle" version run is stopped after probe_limit.
  // Each "java", "mvn" and "gradle -v" run is stopped after probe_limit, the
  // Gradle analysis run after gradle_limit.
  javaAnalyzer(lumber::Logger* logger, core::CommandRunner& runner,
               core::RunLimit probe_limit = core::kVersionProbeLimit, core::RunLimit gradle_limit = kGradleRunLimit);

  core::Result<core::AnalysisResult> Analyze(const core::Context& ctx, const std::string& directory,
                                             const std::string& project_file) override;
  // The "java -version" banner; never fails.
  core::Result<std::string> DetectRuntimeVersion(const core::Context& ctx, const std::string& directory) override;
  core::Result<std::string> DetectPackageManager(const core::Context& ctx, const std::string& directory) override;
  core::Result<std::string> DetectPackageManagerVersion(const core::Context& ctx, const std::string& build_tool,
                                                        const std::string& directory) override;
  core::Result<std::vector<std::string>> DetectTestFramework(const core::Context& ctx, const std::string& build_tool,
                                                             const std::string& directory) override;
  core::Result<std::vector<std::string>> DetectPrivateRegistry(const core::Context& ctx,
                                                               const std::string& build_tool,
                                                               const std::string& directory) override;
  core::Result<std::vector<std::string>> DetectTestReporters(const core::Context& ctx, const std::string& build_tool,
                                                             const std::string& directory) override;

  // The Maven details of directory's pom.xml, parsed once per analyser; a
  // failure is not kept, so a later call tries again.
  core::Result<const pomDetails*> parseMavenPom(const std::string& directory);

  // The Gradle details of directory, made once per analyser; never fails.
  const gradleDetails& parseGradleDeps(const core::Context& ctx, const std::string& directory);
  // One Gradle run with the init script in a private folder of its own.
  core::Result<gradleDetails> analyzeGradleProjects(const core::Context& ctx, const std::string& directory);
  // The framework and reporter lines of the build's lock files.
  std::pair<std::vector<std::string>, std::vector<std::string>> parseLockFiles(const std::string& directory);

 private:
  ::cindral::errs::error populateRuntimeDetails(core::AnalysisResult& result, const std::string& directory,
                                                const std::string& build_tool);
  using Lines = std::vector<std::string>;
  core::Result<Lines> listOf(const core::Context& ctx, const std::string& build_tool, const std::string& directory,
                             Lines pomDetails::*maven, Lines gradleDetails::*gradle, bool log_failure);

  lumber::Logger* logger_;
  core::CommandRunner& cmdRunner_;
  core::RunLimit probeLimit_;
  core::RunLimit gradleLimit_;
  // The details by key: a pom.xml path for Maven, the folder for Gradle.
  std::map<std::string, pomDetails> resultCache_;
  std::map<std::string, gradleDetails> gradleCache_;
};

// The analyser with the shared command runner and an empty cache.
std::unique_ptr<javaAnalyzer> NewJavaAnalyzer(lumber::Logger* logger);

// The wrapper's name when the folder may hold it (its look-up fails for any
// reason but absence), else "gradle".
std::string getGradleBinary(const std::string& directory);

// text with CRLF line ends made LF and every line of 60 hyphens removed.
std::string trimGradleVersion(const std::string& text);

// Frameworks, reporters and root ids of the reader's records: the first
// dependency of a root record that yields a key gives that key's line.
std::tuple<std::vector<std::string>, std::vector<std::string>, std::vector<std::string>> parseMavenDeps(
    const std::vector<depparser::types::Dependency>& deps);

}  // namespace cindral::analyzer::dependencies::java
