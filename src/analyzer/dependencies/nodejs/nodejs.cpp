#include "analyzer/dependencies/nodejs/nodejs.h"

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "analyzer/cmdutils/cmdutils.h"
#include "analyzer/errs/errs.h"
#include "pkg/core/thread.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/url.h"
#include "platform/environment.h"

namespace cindral::analyzer::dependencies::nodejs {

namespace fs = std::filesystem;
namespace cerrs = ::cindral::errs;  // analyzer::errs holds the fixed errors

namespace {

// Tables in their fixed order: the first key that fits a package wins.
using ExactTable = std::vector<std::pair<std::string, std::vector<std::string>>>;
using ApproxTable = std::vector<std::pair<std::string, std::unique_ptr<RE2>>>;

const ExactTable& NodeTestFrameworks() {
  static const ExactTable t = {
      {"nightwatch", {"nightwatch"}}, {"cucumber", {"cucumber"}},   {"jest", {"jest"}},
      {"mocha", {"mocha"}},           {"codeceptjs", {"codeceptjs"}}, {"cypress", {"cypress"}},
      {"playwright", {"playwright"}}, {"jasmine", {"jasmine"}},     {"ava", {"ava"}},
      {"karma", {"karma"}},           {"wdio", {"webdriverio", "@wdio/cli"}},
  };
  return t;
}

const ExactTable& NodeTestReporters() {
  static const ExactTable t = {{"mochawesome", {"mochawesome"}}};
  return t;
}

ApproxTable Compile(std::initializer_list<std::pair<const char*, const char*>> entries) {
  ApproxTable t;
  for (const auto& [key, expr] : entries) t.emplace_back(key, std::make_unique<RE2>(expr));
  return t;
}

const ApproxTable& NodeApproxTestFrameworks() {
  static const ApproxTable t = Compile({{"wdio", "@wdio/.+"}, {"karma", "karma-.+"}});
  return t;
}

const ApproxTable& NodeApproxTestReporters() {
  static const ApproxTable t =
      Compile({{"mochawesome", "mochawesome.*"}, {"allure", ".*allure-.+"}, {"junit", ".*junit.*"}});
  return t;
}

const RE2& RegistryLine() {
  static const RE2 re(R"re(^registry\s*[:=]?\s*["']?(.*?)["']?$)re");
  return re;
}

const char* FindExact(const ExactTable& table, const std::string& name) {
  for (const auto& [key, names] : table) {
    for (const auto& n : names) {
      if (n == name) return key.c_str();
    }
  }
  return nullptr;
}

const char* FindApprox(const ApproxTable& table, const std::string& name) {
  for (const auto& [key, re] : table) {
    if (RE2::PartialMatch(name, *re)) return key.c_str();
  }
  return nullptr;
}

std::string TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return out;
}

// Registry values may carry credentials (https://user:token@host/); the
// password never leaves this function in clear.
std::vector<std::string> RedactRegistries(std::vector<std::string> values) {
  for (auto& v : values) {
    auto u = utils::ParseURL(v);
    if (u && u->HasPassword) v = u->Redacted();
  }
  return values;
}

cerrs::error OpenError(const fs::path& path) {
  return cerrs::New(gofmt::Sprintf("open %s: %s", path.string(), std::strerror(errno)));
}

cerrs::error ReadFile(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return OpenError(path);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return cerrs::New(gofmt::Sprintf("read %s: input/output error", path.string()));
  out = ss.str();
  return nullptr;
}

core::Result<std::vector<std::string>> ParseYarn2(const fs::path& path) {
  std::string text;
  if (cerrs::error e = ReadFile(path, text)) return cerrs::Fail(e);
  auto invalid = [&](const char* why) {
    return cerrs::Fail(cerrs::New(gofmt::Sprintf("yaml: %s: %s", path.string(), why)));
  };
  std::string server;
  try {
    YAML::Node doc = YAML::Load(text);
    bool empty = doc.IsNull() || (doc.IsScalar() && doc.Scalar().empty());
    if (!doc.IsMap() && !empty) return invalid("the document is not a mapping");
    if (YAML::Node v = doc.IsMap() ? doc["npmRegistryServer"] : YAML::Node(); v && !v.IsNull()) {
      if (!v.IsScalar()) return invalid("npmRegistryServer is not a text");
      server = v.Scalar();
    }
  } catch (const YAML::Exception& e) {
    return cerrs::Fail(cerrs::New(gofmt::Sprintf("yaml: %s", e.what())));
  }
  if (server.empty()) return std::vector<std::string>{};
  return Split(server, ',');
}

}  // namespace

std::map<std::string, core::Dependency> findDeps(const std::map<std::string, std::string>& deps) {
  std::map<std::string, core::Dependency> exact, approx;
  for (const auto& [name, range] : deps) {
    const char* key = FindExact(NodeTestFrameworks(), name);
    const char* type = core::kDependencyFramework;
    if (!key) {
      key = FindExact(NodeTestReporters(), name);
      type = core::kDependencyReporter;
    }
    if (key) {
      exact.try_emplace(key, core::Dependency{name, range, type});
      continue;
    }
    key = FindApprox(NodeApproxTestFrameworks(), name);
    type = core::kDependencyFramework;
    if (!key) {
      key = FindApprox(NodeApproxTestReporters(), name);
      type = core::kDependencyReporter;
    }
    if (key) approx.try_emplace(key, core::Dependency{name, range, type});
  }
  for (auto& [key, dep] : exact) approx[key] = std::move(dep);
  return approx;
}

nodejsAnalyzer::nodejsAnalyzer(lumber::Logger* logger, std::string home_dir, core::CommandRunner& runner)
    : logger_(logger), homeDir_(std::move(home_dir)), cmdRunner_(runner) {}

std::unique_ptr<nodejsAnalyzer> NewNodeJsAnalyzer(lumber::Logger* logger) {
  return std::make_unique<nodejsAnalyzer>(logger, platform::GetenvOr("HOME"), cmdutils::SharedRunner());
}

core::Result<const pkgJSONDetails*> nodejsAnalyzer::parsePackageJSON(const std::string& directory) {
  if (auto it = resultCache_.find(directory); it != resultCache_.end()) return &it->second;
  fs::path path = fs::path(directory) / "package.json";
  std::ifstream in(path, std::ios::binary);
  if (!in) return cerrs::Fail(OpenError(path));
  auto pkg = depparser::nodejs::packagejson::Parser().Parse(in);
  if (!pkg) return cerrs::Fail(pkg.error());

  pkgJSONDetails details;
  details.pkgJSON = std::move(*pkg);
  auto& p = details.pkgJSON;
  if (p.Dependencies) {
    if (p.DevDependencies) {
      for (const auto& [name, range] : *p.DevDependencies) (*p.Dependencies)[name] = range;
    }
  } else {
    p.Dependencies = p.DevDependencies;
  }
  if (p.Dependencies) {
    for (const auto& [key, dep] : findDeps(*p.Dependencies)) {
      std::string line = key + "@" + dep.Version;
      if (dep.IsTestFramework()) details.testFrameworks.push_back(line);
      if (dep.IsTestReport()) details.testReporters.push_back(line);
    }
  }
  auto [it, inserted] = resultCache_.emplace(directory, std::move(details));
  return &it->second;
}

std::unique_ptr<nodejsAnalyzer::probe> nodejsAnalyzer::probe::Start(const core::Context& ctx,
                                                                    core::CommandRunner& runner,
                                                                    const std::string& program) {
  std::unique_ptr<probe> p(new probe());
  auto task = ::cindral::core::StartThread(
      "a version probe", [raw = p.get(), ctx, &runner, program] { raw->out_ = runner.Run(ctx, program, {"-v"}); });
  if (!task) return nullptr;
  p->task_ = std::move(*task);
  return p;
}

core::CommandOutput nodejsAnalyzer::probe::Take() {
  task_.join();
  return std::move(out_);
}

void nodejsAnalyzer::Prepare(const core::Context& ctx, const std::string& directory) {
  probes_.clear();
  preparedDir_ = directory;
  // Analyze starts by reading package.json: without one nothing would use
  // the probes.
  std::error_code ec;
  if (!fs::is_regular_file(fs::path(directory) / "package.json", ec)) return;
  auto manager = DetectPackageManager(ctx, directory);
  for (const std::string& program : {std::string("node"), manager ? *manager : std::string()}) {
    if (program.empty()) continue;
    if (auto started = probe::Start(ctx, cmdRunner_, program)) probes_.emplace(program, std::move(started));
  }
}

core::CommandOutput nodejsAnalyzer::versionOutput(const core::Context& ctx, const std::string& program,
                                                  const std::string& directory) {
  if (directory == preparedDir_) {
    if (auto it = probes_.find(program); it != probes_.end()) {
      auto started = std::move(it->second);
      probes_.erase(it);
      return started->Take();
    }
  }
  return cmdRunner_.Run(ctx, program, {"-v"});
}

core::Result<core::AnalysisResult> nodejsAnalyzer::Analyze(const core::Context& ctx, const std::string& directory,
                                                           const std::string&) {
  if (auto details = parsePackageJSON(directory); !details) {
    if (logger_) logger_->Debugf("failed to read package.json %v, path %s", details.error(), directory);
    return cerrs::Fail(details.error());
  }
  core::AnalysisResult result;
  if (auto v = DetectRuntimeVersion(ctx, directory)) {
    result.RuntimeVersion = *v;
  } else {
    if (logger_) logger_->Errorf("error while detecting runtime version %v", v.error());
    result.RuntimeVersion = "Unknown";
  }
  if (auto v = DetectPackageManager(ctx, directory)) {
    result.PackageManager = *v;
  } else {
    if (logger_) logger_->Errorf("error while detecting package manager %v", v.error());
    result.PackageManager = "Unknown";
  }
  if (auto v = DetectPackageManagerVersion(ctx, result.PackageManager, directory)) {
    result.PackageManagerVersion = *v;
  } else {
    if (logger_) logger_->Errorf("error while detecting package manager version %v", v.error());
    result.PackageManagerVersion = "Unknown";
  }
  if (auto v = DetectTestFramework(ctx, result.PackageManager, directory)) {
    result.TestFrameworks = core::Found(std::move(*v));
  } else if (logger_) {
    logger_->Errorf("error while detecting test frameworks %v", v.error());
  }
  if (auto v = DetectTestReporters(ctx, result.PackageManager, directory)) {
    result.ExternalReporters = core::Found(std::move(*v));
  } else if (logger_) {
    logger_->Errorf("error while finding external test reporters %v", v.error());
  }
  if (auto v = DetectPrivateRegistry(ctx, result.PackageManager, directory)) {
    result.PrivateRegistry = core::Found(std::move(*v));
  } else if (logger_) {
    logger_->Errorf("error while finding private registry %v", v.error());
  }
  return result;
}

core::Result<std::string> nodejsAnalyzer::versionWithEngine(const core::Context& ctx, const std::string& program,
                                                            const std::string& engine, const std::string& directory,
                                                            const char* failure_line) {
  std::string text;
  if (!program.empty()) {
    core::CommandOutput out = versionOutput(ctx, program, directory);
    if (out.Err && logger_) logger_->Errorf(failure_line, out.Err, out.Stderr);
    if (!out.Stdout.empty()) text = out.Stdout + "\n";
  }
  auto d = details(directory);
  if (!d) return cerrs::Fail(d.error());
  const auto& engines = (*d)->pkgJSON.Engines;
  if (engines) {
    if (auto it = engines->find(engine); it != engines->end()) text += gofmt::Sprintf("Engine %s", it->second);
  }
  if (text.empty()) return cerrs::Fail(::cindral::analyzer::errs::ErrUnknownDependency);
  return text;
}

core::Result<std::string> nodejsAnalyzer::DetectRuntimeVersion(const core::Context& ctx, const std::string& directory) {
  return versionWithEngine(ctx, "node", "node", directory, "not able find runtime version %v, stderr %s");
}

core::Result<std::string> nodejsAnalyzer::DetectPackageManager(const core::Context&, const std::string& directory) {
  std::error_code ec;
  if (fs::exists(fs::path(directory) / "yarn.lock", ec)) return std::string("yarn");
  if (fs::exists(fs::path(directory) / "pnpm-lock.yaml", ec)) return std::string("pnpm");
  return std::string("npm");
}

core::Result<std::string> nodejsAnalyzer::DetectPackageManagerVersion(const core::Context& ctx,
                                                                      const std::string& package_manager,
                                                                      const std::string& directory) {
  bool known = package_manager == "npm" || package_manager == "pnpm" || package_manager == "yarn";
  return versionWithEngine(ctx, known ? package_manager : "", package_manager, directory,
                           "error while finding package manager version %v, stderr %s");
}

core::Result<const pkgJSONDetails*> nodejsAnalyzer::details(const std::string& directory) {
  auto d = parsePackageJSON(directory);
  if (!d && logger_) logger_->Debugf("failed to read package.json %v", d.error());
  return d;
}

core::Result<std::vector<std::string>> nodejsAnalyzer::DetectTestFramework(const core::Context&, const std::string&,
                                                                           const std::string& directory) {
  auto d = details(directory);
  if (!d) return cerrs::Fail(d.error());
  return (*d)->testFrameworks;
}

core::Result<std::vector<std::string>> nodejsAnalyzer::DetectTestReporters(const core::Context&, const std::string&,
                                                                           const std::string& directory) {
  auto d = details(directory);
  if (!d) return cerrs::Fail(d.error());
  return (*d)->testReporters;
}

core::Result<std::vector<std::string>> nodejsAnalyzer::DetectPrivateRegistry(const core::Context&,
                                                                             const std::string& package_manager,
                                                                             const std::string& directory) {
  fs::path project(directory);
  // An empty home folder leaves the home candidates relative to the working folder.
  fs::path home(homeDir_);
  std::vector<fs::path> candidates;
  if (package_manager == "yarn") {
    fs::path yarn2 = project / ".yarnrc.yml";
    std::error_code ec;
    fs::file_status st = fs::status(yarn2, ec);
    // Anything but "does not exist" (also a file that cannot be looked at)
    // makes this file the only source.
    if (st.type() != fs::file_type::not_found) {
      auto values = ParseYarn2(yarn2);
      if (!values) return values;
      return RedactRegistries(std::move(*values));
    }
    candidates = {project / ".yarnrc", home / ".yarnrc", project / ".npmrc", home / ".npmrc"};
  } else {
    candidates = {project / ".npmrc", home / ".npmrc"};
  }
  for (const auto& path : candidates) {
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    std::string text;
    if (cerrs::error e = ReadFile(path, text)) return cerrs::Fail(e);
    for (const auto& raw : Split(text, '\n')) {
      std::string line = TrimSpace(raw);
      if (line.empty() || line[0] == '#' || line[0] == ';') continue;
      std::string value;
      if (RE2::PartialMatch(line, RegistryLine(), &value)) return RedactRegistries(Split(value, ','));
    }
  }
  return std::vector<std::string>{};
}

}  // namespace cindral::analyzer::dependencies::nodejs
