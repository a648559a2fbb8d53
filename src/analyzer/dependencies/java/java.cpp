#include "analyzer/dependencies/java/java.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sstream>

#include "analyzer/cmdutils/cmdutils.h"
#include "analyzer/dependencies/java/tables.h"
#include "analyzer/errs/errs.h"
#include "depparser/java/pom/pom.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/text.h"
#include "pkg/utils/url.h"
#include "pkg/utils/utils.h"
#include "platform/commands.h"

namespace cindral::analyzer::dependencies::java {

namespace fs = std::filesystem;
namespace cerrs = ::cindral::errs;  // analyzer::errs holds the fixed errors
namespace pom = ::cindral::depparser::java::pom;

namespace {

constexpr const char* kMaven = "maven";
constexpr const char* kGradle = "gradle";

bool Exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

javaAnalyzer::javaAnalyzer(lumber::Logger* logger, core::CommandRunner& runner, core::RunLimit probe_limit,
                           core::RunLimit gradle_limit)
    : logger_(logger), cmdRunner_(runner), probeLimit_(probe_limit), gradleLimit_(gradle_limit) {}

std::unique_ptr<javaAnalyzer> NewJavaAnalyzer(lumber::Logger* logger) {
  return std::make_unique<javaAnalyzer>(logger, cmdutils::SharedRunner());
}

core::Result<core::AnalysisResult> javaAnalyzer::Analyze(const core::Context& ctx, const std::string& directory,
                                                         const std::string&) {
  core::AnalysisResult result;
  result.RuntimeVersion = *DetectRuntimeVersion(ctx, directory);

  auto tool = DetectPackageManager(ctx, directory);
  if (!tool) {
    if (logger_) logger_->Errorf("error while detecting package manager %v", tool.error());
    return cerrs::Fail(tool.error());
  }
  result.PackageManager = *tool;

  if (auto err = populateRuntimeDetails(result, directory, *tool)) return cerrs::Fail(err);

  if (auto v = DetectPackageManagerVersion(ctx, *tool, directory)) {
    result.PackageManagerVersion = *v;
  } else {
    if (logger_) logger_->Errorf("error while detecting package manager version %v", v.error());
    result.PackageManagerVersion = "Unknown";
  }
  if (auto v = DetectTestFramework(ctx, *tool, directory)) {
    result.TestFrameworks = core::Found(std::move(*v));
  } else if (logger_) {
    logger_->Errorf("error while detecting test frameworks %v", v.error());
  }
  if (auto v = DetectPrivateRegistry(ctx, *tool, directory)) {
    result.PrivateRegistry = core::Found(std::move(*v));
  } else if (logger_) {
    logger_->Errorf("error while finding private registry %v", v.error());
  }
  if (auto v = DetectTestReporters(ctx, *tool, directory)) {
    result.ExternalReporters = core::Found(std::move(*v));
  } else if (logger_) {
    logger_->Errorf("error while finding external test reporters %v", v.error());
  }
  return result;
}

core::Result<std::string> javaAnalyzer::DetectRuntimeVersion(const core::Context& ctx, const std::string&) {
  core::CommandOutput out = cmdRunner_.Run(ctx, "java", {"-version"}, probeLimit_);
  if (out.Err) {
    if (logger_) logger_->Errorf("not able find runtime version %v, stderr %s", out.Err, out.Stderr);
    return out.Stdout;
  }
  // The launcher prints its banner on standard error.
  return out.Stdout.empty() ? out.Stderr : out.Stdout;
}

core::Result<std::string> javaAnalyzer::DetectPackageManager(const core::Context&, const std::string& directory) {
  fs::path dir(directory);
  if (Exists(dir / "pom.xml")) return std::string(kMaven);
  for (const char* name : {"gradle.lockfile", "buildscript-gradle.lockfile", "build.gradle", "build.gradle.kts"}) {
    if (Exists(dir / name)) return std::string(kGradle);
  }
  return cerrs::Fail(errs::ErrNoPackageManagerDetected);
}

std::string getGradleBinary(const std::string& directory) {
  std::string wrapper(platform::GradleWrapperName());
  struct stat st {};
  if (::stat((fs::path(directory) / wrapper).c_str(), &st) != 0 && errno == ENOENT) return kGradle;
  return wrapper;
}

std::string trimGradleVersion(const std::string& text) {
  std::string lf = text;
  lf = ::cindral::utils::ReplaceAll(std::move(lf), "\r\n", "\n");
  const std::string rule(60, '-');
  std::string out;
  std::size_t pos = 0;
  while (pos < lf.size()) {
    std::size_t end = lf.find('\n', pos);
    if (end == std::string::npos) {
      out.append(lf, pos, std::string::npos);
      break;
    }
    if (lf.compare(pos, end - pos, rule) != 0) out.append(lf, pos, end - pos + 1);
    pos = end + 1;
  }
  return out;
}

core::Result<std::string> javaAnalyzer::DetectPackageManagerVersion(const core::Context& ctx,
                                                                    const std::string& build_tool,
                                                                    const std::string& directory) {
  core::CommandOutput out;
  std::string text;
  if (build_tool == kMaven) {
    out = cmdRunner_.Run(ctx, "mvn", {"-v"}, probeLimit_);
    text = out.Stdout;
  } else if (build_tool == kGradle) {
    std::string program = getGradleBinary(directory);
    // The wrapper runs only by its full path, never found on PATH.
    if (program != kGradle) program = fs::absolute(fs::path(directory) / program).lexically_normal().string();
    out = cmdRunner_.Run(ctx, program, {"-v"}, probeLimit_);
    text = trimGradleVersion(out.Stdout);
  } else {
    return cerrs::Fail(errs::ErrUnknownDependency);
  }
  if (out.Err) {
    if (logger_) logger_->Errorf("error while finding build tool version %v, stderr %s", out.Err, out.Stderr);
    return cerrs::Fail(out.Err);
  }
  if (text.empty()) return cerrs::Fail(errs::ErrUnknownDependency);
  return text;
}

cerrs::error javaAnalyzer::populateRuntimeDetails(core::AnalysisResult& result, const std::string& directory,
                                                  const std::string& build_tool) {
  if (build_tool == kMaven) {
    auto details = parseMavenPom(directory);
    if (!details) {
      if (logger_) logger_->Debugf("failed to get maven dependencies %v", details.error());
      return details.error();
    }
    std::string modules;
    for (const auto& id : (*details)->rootArtifacts) {
      auto it = (*details)->moduleProps.find(id);
      if (it == (*details)->moduleProps.end()) continue;
      // Bold always: the text also goes to files and the service.
      modules += gofmt::Sprintf("\nModule: %s -> [%s]\n", "\x1b[1m" + id + "\x1b[0m", it->second);
    }
    if (!modules.empty() && !result.RuntimeVersion.empty()) result.RuntimeVersion += modules;
  }
  if (result.RuntimeVersion.empty()) result.RuntimeVersion = "Unknown";
  return nullptr;
}

std::tuple<std::vector<std::string>, std::vector<std::string>, std::vector<std::string>> parseMavenDeps(
    const std::vector<depparser::types::Dependency>& deps) {
  keptDeps kept;
  std::vector<std::string> roots;
  for (const auto& record : deps) {
    if (!record.Root) continue;
    roots.push_back(record.ID);
    for (const auto& entry : record.DependsOn) {
      auto [key, kind] = findDep(entry, true);
      if (key.empty()) continue;
      bool known = std::any_of(kept.begin(), kept.end(), [&](const auto& k) { return k.first == key; });
      if (!known) kept.emplace_back(key, core::Dependency{entry, "", kind});
    }
  }
  auto [frameworks, reporters] = parseDetectedDeps(kept);
  return {std::move(frameworks), std::move(reporters), std::move(roots)};
}

core::Result<const pomDetails*> javaAnalyzer::parseMavenPom(const std::string& directory) {
  const std::string key = (fs::path(directory) / "pom.xml").string();
  if (auto it = resultCache_.find(key); it != resultCache_.end()) return &it->second;

  // A pipe or device named pom.xml is refused, not waited on.
  auto text = ::cindral::utils::ReadRegularFile(key);
  if (!text) return cerrs::Fail(text.error());
  std::istringstream in(std::move(*text));
  auto reader = pom::newPomParser(key, {pom::WithOffline(true), pom::WithOnlyTestDeps(false)});
  auto parsed = reader->Parse(in);
  if (!parsed) return cerrs::Fail(parsed.error());

  pomDetails details;
  for (const auto& repo : reader->remoteRepositories()) {
    if (auto shown = privateRepository(repo)) details.privateRepos.push_back(std::move(*shown));
  }

  details.deps = std::move(parsed->Dependencies);
  std::tie(details.testFrameworks, details.testReporters, details.rootArtifacts) = parseMavenDeps(details.deps);

  for (const auto& id : details.rootArtifacts) {
    auto parts = ::cindral::utils::Split(id, ':');
    if (parts.size() <= 2) continue;
    const pom::properties* props = reader->GetProperties(parts[0], parts[1], parts[2]);
    if (!props) continue;
    std::string text;
    for (const char* name : compilerVersionProperties) {
      auto it = props->find(name);
      if (it == props->end()) continue;
      text += gofmt::Sprintf("%s: %s\n", name, pom::evaluateVariable(it->second, props));
    }
    if (!text.empty()) details.moduleProps[id] = std::move(text);
  }
  return &resultCache_.emplace(key, std::move(details)).first->second;
}

core::Result<std::vector<std::string>> javaAnalyzer::listOf(const core::Context& ctx, const std::string& build_tool,
                                                            const std::string& directory, Lines pomDetails::*maven,
                                                            Lines gradleDetails::*gradle, bool log_failure) {
  if (build_tool == kMaven) {
    auto details = parseMavenPom(directory);
    if (!details) {
      if (log_failure && logger_) logger_->Debugf("failed to get maven dependencies %v", details.error());
      return cerrs::Fail(details.error());
    }
    return (*details)->*maven;
  }
  if (build_tool == kGradle) return parseGradleDeps(ctx, directory).*gradle;
  return cerrs::Fail(errs::ErrUnsupportedFeature);
}

core::Result<std::vector<std::string>> javaAnalyzer::DetectTestFramework(const core::Context& ctx,
                                                                         const std::string& build_tool,
                                                                         const std::string& directory) {
  return listOf(ctx, build_tool, directory, &pomDetails::testFrameworks, &gradleDetails::testFrameworks, true);
}

core::Result<std::vector<std::string>> javaAnalyzer::DetectPrivateRegistry(const core::Context& ctx,
                                                                           const std::string& build_tool,
                                                                           const std::string& directory) {
  return listOf(ctx, build_tool, directory, &pomDetails::privateRepos, &gradleDetails::privateRepos, false);
}

core::Result<std::vector<std::string>> javaAnalyzer::DetectTestReporters(const core::Context& ctx,
                                                                         const std::string& build_tool,
                                                                         const std::string& directory) {
  return listOf(ctx, build_tool, directory, &pomDetails::testReporters, &gradleDetails::testReporters, false);
}

}  // namespace cindral::analyzer::dependencies::java
