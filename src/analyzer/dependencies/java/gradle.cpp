// Gradle builds: one run of Gradle with our init script in a private folder,
// its JSON result, and the build's lock files when the run leaves a list
// empty.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
#include <sstream>

#include "analyzer/dependencies/java/java.h"
#include "analyzer/dependencies/java/tables.h"
#include "depparser/gradle/lockfile/lockfile.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/json_doc.h"
#include "pkg/utils/utils.h"
#include "platform/commands.h"

namespace cindral::analyzer::dependencies::java {

namespace {

namespace gfs = std::filesystem;
namespace gerrs = ::cindral::errs;

// The result file of one run is far smaller; a bigger one is not read.
constexpr std::size_t kMaxResultBytes = 256u << 20;

// A folder of our own (0700) under the temporary folder for one Gradle run,
// removed with everything in it on every way out: no other local user can
// swap the script Gradle runs or plant a result, and two analyses never share
// files.
class gradleRunFolder {
 public:
  gradleRunFolder() {
    std::error_code ec;
    gfs::path base = gfs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string tmpl = (base / "cindral-gradle-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
    else error_ = errno;
  }
  ~gradleRunFolder() {
    std::error_code ec;
    if (!path_.empty()) gfs::remove_all(path_, ec);
  }
  gradleRunFolder(const gradleRunFolder&) = delete;
  gradleRunFolder& operator=(const gradleRunFolder&) = delete;

  const std::string& path() const { return path_; }
  int error() const { return error_; }

 private:
  std::string path_;
  int error_ = 0;
};

// Writes text to a new file at path, readable and writable by us alone.
gerrs::error WritePrivateFile(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return gerrs::New(gofmt::Sprintf("open %s: %s", path, std::strerror(errno)));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      return gerrs::New(gofmt::Sprintf("write %s: %s", path, std::strerror(err)));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return gerrs::New(gofmt::Sprintf("close %s: %s", path, std::strerror(errno)));
  return nullptr;
}

using Value = ::cindral::utils::JsonDoc::Value;

// A JSON text value, null (or none) as "".
std::string TextOf(Value v, const char* what) {
  if (!v || v.IsNull()) return "";
  if (!v.IsString()) throw std::invalid_argument(std::string("analyze.json: ") + what + " is not a text");
  return std::string(v.String());
}

// The details of the run's result file. It is read into a compact document,
// as the library's ordered tree read it (projects and nodes in document
// order, a repeated name where it first came with its last value): that tree
// allocates in its end, so a lack of memory while it was held could end the
// process. A lack of memory leaves as std::bad_alloc.
gerrs::Result<gradleDetails> DecodeResult(const std::string& text) {
  gradleDetails details;
  keptDeps kept;
  try {
    auto parsed = ::cindral::utils::JsonDoc::Parse(text, ::cindral::utils::kAnyJsonDepth);
    if (!parsed) return gerrs::Fail(parsed.error());
    const Value doc = parsed->Root();
    if (!doc.IsObject()) return gerrs::Fail(gerrs::New("analyze.json: not an object of projects"));
    for (const auto& [key, project] : doc.EntriesOnce()) {
      if (project.IsNull()) continue;
      const std::string name(key);
      if (!project.IsObject()) return gerrs::Fail(gerrs::New("analyze.json: project " + name + " is not an object"));
      if (Value repos = project.Find("repos"); repos && !repos.IsNull()) {
        if (!repos.IsArray()) return gerrs::Fail(gerrs::New("analyze.json: repos of " + name + " is not a list"));
        // The same repository in two projects is listed twice.
        for (Value repo : repos.Elements()) {
          if (auto shown = privateRepository(TextOf(repo, "a repository"))) details.privateRepos.push_back(*shown);
        }
      }
      const Value deps = project.Find("deps");
      if (!deps || deps.IsNull()) continue;
      if (!deps.IsObject()) return gerrs::Fail(gerrs::New("analyze.json: deps of " + name + " is not an object"));
      for (const auto& [id, node] : deps.EntriesOnce()) {
        if (node.IsNull()) continue;
        if (!node.IsObject()) {
          return gerrs::Fail(gerrs::New("analyze.json: node " + std::string(id) + " is not an object"));
        }
        std::string depName = TextOf(node.Find("name"), "a name");
        std::string version = TextOf(node.Find("version"), "a version");
        auto [dep, kind] = findDep(depName, false);
        if (!dep.empty()) keepDep(kept, dep, core::Dependency{version, "", kind});
      }
    }
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    return gerrs::Fail(gerrs::New(e.what()));
  }
  std::tie(details.testFrameworks, details.testReporters) = parseDetectedDeps(kept);
  return details;
}

}  // namespace

core::Result<gradleDetails> javaAnalyzer::analyzeGradleProjects(const core::Context& ctx,
                                                                const std::string& directory) {
  gradleRunFolder folder;
  if (folder.path().empty()) {
    return gerrs::Fail(gerrs::New(gofmt::Sprintf("make a folder for the Gradle run: %s", std::strerror(folder.error()))));
  }
  const std::string script = (gfs::path(folder.path()) / "init.gradle").string();
  if (auto err = WritePrivateFile(script, kInitGradleScript)) return gerrs::Fail(err);

  std::string program = "gradle";
  std::vector<std::string> args;
  if (std::string binary = getGradleBinary(directory); binary != program) {
    std::tie(program, args) =
        platform::GradleWrapperCommand(gfs::absolute(gfs::path(directory) / binary).lexically_normal().string());
  }
  args.insert(args.end(), {"-q", "-I", script, "projects", "-PdirName=" + folder.path()});
  core::CommandOutput out = cmdRunner_.RunInDir(ctx, directory, program, args, gradleLimit_);
  if (out.Err && logger_) logger_->Debugf("failed to run analyze project command %v, stderr %s", out.Err, out.Stderr);

  auto text = ::cindral::utils::ReadRegularFile((gfs::path(folder.path()) / "analyze.json").string(), kMaxResultBytes);
  if (!text) return gerrs::Fail(text.error());
  return DecodeResult(*text);
}

std::pair<std::vector<std::string>, std::vector<std::string>> javaAnalyzer::parseLockFiles(
    const std::string& directory) {
  keptDeps kept;
  for (const char* name : gradleLockFiles) {
    // A pipe or device named like a lock file is skipped, not waited on.
    auto text = ::cindral::utils::ReadRegularFile((gfs::path(directory) / name).string());
    if (!text) continue;
    std::istringstream in(std::move(*text));
    auto parsed = depparser::gradle::lockfile::Parser().Parse(in);
    if (!parsed) {
      if (logger_) logger_->Debugf("failed to parse lockfile %s, %v", name, parsed.error());
      continue;
    }
    for (const auto& lib : parsed->Libraries) {
      auto [key, kind] = findDep(lib.Name, false);
      if (!key.empty()) keepDep(kept, key, core::Dependency{lib.Version, "", kind});
    }
  }
  return parseDetectedDeps(kept);
}

const gradleDetails& javaAnalyzer::parseGradleDeps(const core::Context& ctx, const std::string& directory) {
  if (auto it = gradleCache_.find(directory); it != gradleCache_.end()) return it->second;
  gradleDetails details;
  if (auto run = analyzeGradleProjects(ctx, directory)) {
    details = std::move(*run);
  } else if (logger_) {
    logger_->Debugf("failed to analyze gradle projects %v", run.error());
  }
  if (details.testFrameworks.empty() || details.testReporters.empty()) {
    auto [frameworks, reporters] = parseLockFiles(directory);
    if (!frameworks.empty()) details.testFrameworks = std::move(frameworks);
    if (!reporters.empty()) details.testReporters = std::move(reporters);
  }
  return gradleCache_.emplace(directory, std::move(details)).first->second;
}

}  // namespace cindral::analyzer::dependencies::java
