/*
 * Prepares Maven projects for the test runner and composes their Maven command lines. Setup works
 * in order: it checks the mvn on the search path and fetches the accepted runner version range. It
 * then finds the local repository root and installs the runner archive there when the recorded
 * version is not valid. Next it rewrites the project's .mvn/extensions.xml so that it names the
 * extension at the range's maximum, and finally it prepares the embedded Appium builder when one
 * exists. The discovery and execution commands both start from buildBaseCommand, and the builder
 * writes the default discovery type back into the caller's job record.
 */
#include "pkg/frameworks/java/maven.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <pugixml.hpp>
#include <thread>

#include "config/config.h"
#include "pkg/assetmanager/assetmanager.h"
#include "pkg/errs/errs.h"
#include "pkg/execute/execute.h"
#include "pkg/fileutils/fileutils.h"
#include "pkg/frameworks/embedded_appium.h"
#include "pkg/global/global.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/on_leave.h"
#include "pkg/utils/text.h"
#include "pkg/utils/url.h"
#include "pkg/utils/utils.h"
#include "platform/environment.h"

namespace cindral::java {
namespace {

namespace fs = std::filesystem;
using FetchStage = fileutils::FetchOutcome::Stage;

// Matched anywhere inside a flags entry, not only at its start.
constexpr const char* kRepoLocalFlag = "-Dmaven.repo.local=";
// Upper bound on the effective-settings run; when it runs out, the run fails and the repository
// under home is used.
constexpr auto kEffectiveSettingsLimit = std::chrono::seconds(30);
// Owner read and write, read-only for group and others, before the umask applies.
constexpr unsigned kExtensionFileMode = 0644;

// The document used when the project has no extension file.
constexpr std::string_view kDefaultExtensions =
    R"(<extensions xmlns="http://maven.apache.org/EXTENSIONS/1.0.0" )"
    R"(xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" )"
    R"(xsi:schemaLocation="http://maven.apache.org/EXTENSIONS/1.0.0 http://maven.apache.org/xsd/core-extensions-1.0.0.xsd">)"
    R"(<extension><groupId>com.morvane</groupId><artifactId>ext</artifactId><version>0.1-SNAPSHOT</version></extension>)"
    R"(</extensions>)";

// The leading decimal digits of part as a number (0 without any), saturated.
std::uint64_t LeadingNumber(std::string_view part) {
  // Example: "10-alpha" gives 10 and "rc1" gives 0; the check before multiplying returns
  // UINT64_MAX instead of wrapping, so a huge part still compares as the larger.
  std::uint64_t n = 0;
  for (char c : part) {
    if (c < '0' || c > '9') break;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    n = n * 10 + digit;
  }
  return n;
}

// Drops a namespace prefix, so "ns:settings" matches "settings"; with several colons only the text
// after the last one is kept.
std::string_view LocalName(std::string_view name) {
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// "localRepository" of a Maven settings document, or why there is none.
errs::Result<std::string> SettingsLocalRepository(const std::string& path) {
  // Read with a 16 MiB cap; a read failure is passed back unchanged.
  auto text = utils::ReadRegularFile(path, 16u * 1024 * 1024);
  if (!text) return errs::Fail(text.error());
  pugi::xml_document doc;
  const auto parsed = doc.load_buffer(text->data(), text->size());
  if (!parsed) return errs::Fail(errs::New(gofmt::Sprintf("XML syntax error: %s", std::string(parsed.description()))));
  const pugi::xml_node root = doc.document_element();
  if (LocalName(root.name()) != "settings") {
    return errs::Fail(errs::New(gofmt::Sprintf("expected element type <settings> but have <%s>", root.name())));
  }
  // Only direct children of the root count and the first localRepository wins; a document without
  // one yields an empty string, which the caller treats as no answer.
  for (const auto& child : root.children()) {
    if (child.type() == pugi::node_element && LocalName(child.name()) == "localRepository") {
      return std::string(utils::TrimSpace(child.text().get()));
    }
  }
  return std::string();
}

// Unpacks the runner archive into the repository root so that only a whole
// install carries a version record: the archive is unpacked into a folder of
// its own beside the repository's content, each file is then moved into
// place, and the record last. A failure at any step leaves no record naming
// a runner that is not all there, so the next run installs it again.
errs::error InstallRunnerArchive(const std::string& archive, const std::string& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return errs::New(gofmt::Sprintf("mkdir %s: %s", root, ec.message()));
  // The staging folder lies inside root, so the later renames stay on one file system; mkdtemp
  // rewrites the X's in place, which is why the string's writable buffer is passed.
  std::string staging = (fs::path(root) / ".cindral-runner-XXXXXX").string();
  if (::mkdtemp(staging.data()) == nullptr) {
    return errs::New(gofmt::Sprintf("mkdtemp %s: %s", staging, std::strerror(errno)));
  }
  // Runs on every return, so staging and anything not yet moved out of it are removed after both
  // success and failure.
  utils::OnLeave removeStaging([&staging] {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  });

  // Only the error is used; the walk below discovers what was unpacked.
  auto [written, err] = utils::Unzip(archive, staging);
  if (err) return err;

  const fs::path record = fs::path("com") / "morvane" / "LATEST";
  // The old record goes first: from here until the new one is in, the
  // repository names no runner.
  fs::remove(fs::path(root) / record, ec);
  if (ec) return errs::New(gofmt::Sprintf("remove %s: %s", (fs::path(root) / record).string(), ec.message()));
  // Set only when the archive carries its own record; without one the install ends with the
  // repository naming no runner.
  bool hasRecord = false;
  auto place = [&](const fs::path& rel) -> errs::error {
    const fs::path from = fs::path(staging) / rel;
    const fs::path to = fs::path(root) / rel;
    std::error_code e;
    fs::create_directories(to.parent_path(), e);
    if (e) return errs::New(gofmt::Sprintf("mkdir %s: %s", to.parent_path().string(), e.message()));
    fs::rename(from, to, e);
    if (e) return errs::New(gofmt::Sprintf("rename %s %s: %s", from.string(), to.string(), e.message()));
    return nullptr;
  };
  // Listed first, moved after: the walk never sees a folder it is emptying.
  std::vector<fs::path> files;
  // An iterator error ends the loop with ec set, so a partial listing is never acted on.
  for (auto it = fs::recursive_directory_iterator(staging, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Only regular files are collected; target folders are made as needed, and the relative paths
    // resolve under both staging and root.
    if (it->is_regular_file()) files.push_back(it->path().lexically_relative(staging));
  }
  if (ec) return errs::New(gofmt::Sprintf("walk %s: %s", staging, ec.message()));
  for (const fs::path& rel : files) {
    // The record is held back and moved after every other file.
    if (rel == record) {
      hasRecord = true;
      continue;
    }
    if (auto e = place(rel)) return e;
  }
  // Example: for an archive holding a.jar and the record, a.jar is moved and then the record; if
  // a.jar's rename fails, the function returns before the record is placed.
  if (hasRecord) return place(record);
  return nullptr;
}

}  // namespace

// Example: "maven/testng" gives "testng", "tosca" and "/x" give "", and "a/b/c" gives "b/c".
std::string frameworkShortName(std::string_view name) {
  const auto slash = name.find('/');
  if (slash == std::string_view::npos || slash == 0) return "";
  return std::string(name.substr(slash + 1));
}

// Example: "Apache Maven 3.3.1 (x)" splits on single blanks, so fields[2] is "3.3.1"; two blanks
// in a row would make that field empty.
std::string mavenVersionFromOutput(std::string_view output) {
  for (const std::string& line : utils::Split(output, '\n')) {
    if (line.rfind("Apache Maven", 0) != 0) continue;
    const std::vector<std::string> fields = utils::Split(line, ' ');
    if (fields.size() > 2) return fields[2];
  }
  // When no line matches, the minimum is returned, so unreadable output passes the compatibility
  // check.
  return std::string(kMinMavenVersion);
}

// Example against "3.3.1": "3.10.0" passes because 10 > 3; "3.3" fails because its shared parts
// are equal but it has 2 parts against 3; "3.3.1-beta" passes because the leading 1 equals 1.
bool isMavenVersionCompatible(std::string_view version, std::string_view minimum) {
  const std::vector<std::string> have = utils::Split(version, '.');
  const std::vector<std::string> need = utils::Split(minimum, '.');
  for (std::size_t i = 0; i < have.size() && i < need.size(); ++i) {
    const std::uint64_t a = LeadingNumber(have[i]);
    const std::uint64_t b = LeadingNumber(need[i]);
    if (a != b) return a > b;
  }
  return have.size() >= need.size();
}

errs::error validateMavenVersion(const core::Context& ctx, lumber::Logger* logger) {
  execute::ExecOptions options;
  options.WriteToBuffer = true;
  // A failed run leaves version at the minimum, so only a Maven that reports an older version is
  // rejected.
  execute::ExecResult run = execute::RunProgram(ctx, "mvn", {"-v"}, options);
  std::string version(kMinMavenVersion);
  if (run.Error) {
    if (logger) logger->Errorf("error occurred while detecting maven version, err %v", run.Error);
  } else {
    version = mavenVersionFromOutput(run.Stdout);
  }
  if (!isMavenVersionCompatible(version, kMinMavenVersion)) return errs::ErrInvalidMvnVersion(kMinMavenVersion, version);
  return nullptr;
}

std::string repositoryFromFlags(const std::vector<std::string>& flags) {
  for (const auto& entry : flags) {
    const std::string_view trimmed = utils::TrimSpace(entry);
    const auto at = trimmed.find(kRepoLocalFlag);
    if (at == std::string_view::npos) continue;
    // The option's own value: an entry may hold further options after it.
    std::string_view value = trimmed.substr(at + std::strlen(kRepoLocalFlag));
    if (const auto next = value.find(" -"); next != std::string_view::npos) value = value.substr(0, next);
    return std::string(utils::TrimSpace(value));
  }
  return "";
}

// The builder keeps pointers into yaml_config, so the record must outlive it; appium may be null,
// which Setup reads as no Appium step.
mavenFramework::mavenFramework(models::BriselYamlConfig& yaml_config,
                               std::shared_ptr<core::AssetVersionManager> asset_manager, config::Config* cfg,
                               lumber::Logger* logger, terminal::TerminalHelper* th)
    : framework(&yaml_config.Framework),
      cfg(cfg),
      logger(logger),
      httpClient(httpclient::GetRetriableClient(std::chrono::seconds(300))),
      assetManager(std::move(asset_manager)),
      yamlConfig(&yaml_config),
      appium(frameworks::NewEmbeddedAppium(yaml_config, cfg, logger, th)) {
}

std::shared_ptr<core::FrameworkBuilder> NewMavenFrameworkBuilder(
    models::BriselYamlConfig& yaml_config, std::shared_ptr<core::AssetVersionManager> asset_manager,
    config::Config* cfg, lumber::Logger* logger, terminal::TerminalHelper* th) {
  return std::make_shared<mavenFramework>(yaml_config, std::move(asset_manager), cfg, logger, th);
}

errs::error mavenFramework::Validate(const core::Context&) {
  // A reference into the job record: the default written here is what the command builders read
  // later.
  std::string& type = framework->DiscoveryType;
  if (type.empty()) {
    type = "method";
    return nullptr;
  }
  const std::string short_name = frameworkShortName(framework->Name);
  // Example: "xmltest" passes for "maven/testng" but fails for "maven/junit5"; any other value, in
  // any letter case, fails.
  if (type == "class" || type == "method" || (type == "xmltest" && short_name == "testng")) return nullptr;
  return errs::ErrYmlVal(gofmt::Sprintf("Invalid value provided for discovery type for framework %s", short_name));
}

std::vector<std::string> mavenFramework::buildBaseCommand(const std::string& short_name) const {
  // The user's flags go before the discovery-type switch; "method" adds no switch.
  std::vector<std::string> parts = {"mvn test", "-Dframework=" + short_name};
  parts.insert(parts.end(), framework->Flags.begin(), framework->Flags.end());
  if (framework->DiscoveryType == "class") parts.push_back("-DdiscoveryType=class");
  if (framework->DiscoveryType == "xmltest") parts.push_back("-DdiscoveryType=xmltest");
  return parts;
}

errs::Result<execute::CmdWithArgs> mavenFramework::GetDiscoveryCommandAndArgs(const core::Context&) {
  std::vector<std::string> parts = buildBaseCommand(frameworkShortName(framework->Name));
  parts.insert(parts.end(), framework->DiscoveryFlags.begin(), framework->DiscoveryFlags.end());
  parts.push_back("-Dmode=discover");
  parts.push_back("-DfailIfNoTests=false");
  // The whole line sits in Cmd with an empty argument list.
  return execute::CmdWithArgs{utils::JoinStrings(parts, " "), {}};
}

std::string mavenFramework::GetExecutionCommand(const std::string& tests, bool flag) {
  const std::string short_name = frameworkShortName(framework->Name);
  std::vector<std::string> parts = buildBaseCommand(short_name);
  parts.insert(parts.end(), framework->RunnerFlags.begin(), framework->RunnerFlags.end());
  // flag matters only for TestNG; for "maven/junit5" the tests go into -Dtest even when flag is
  // true.
  if (short_name == "testng") parts.push_back("-Dmode=execute");
  if (short_name == "testng" && flag) {
    parts.push_back("-DngTests=" + gofmt::Quote(tests));
  } else {
    parts.push_back("-Dtest=" + gofmt::Quote(tests));
  }
  return utils::JoinStrings(parts, " ");
}

errs::error mavenFramework::Setup(const core::Context& ctx, const std::string&) {
  // 1. Maven itself.
  if (auto err = validateMavenVersion(ctx, logger)) return err;

  // 2. The runner's accepted versions. Max names the archive and goes into
  // the project's build file, so it must be a plain version.
  auto range = assetManager->GetAssetVersion(ctx, std::string(kJavaRunnerAsset));
  if (!range) {
    logger->ErrorPrettyf(range.error(), gofmt::Sprintf("failed to fetch %s version", kJavaRunnerAsset));
    return range.error();
  }
  logger->Debugf("got asset version details %+v",
                 gofmt::Sprintf("&{Name:%s Min:%s Max:%s}", range->Name, range->Min, range->Max));
  if (auto err = assetmanager::CheckPlainVersion(range->Max)) return err;

  // 3. The user's home folder.
  const std::string home_env = platform::GetenvOr("HOME");
  if (home_env.empty()) {
    errs::Err err = errs::ErrOsHomeDir("$HOME is not defined");
    logger->Errorf("%v - failed to get user home directory ", err);
    return err;
  }
  const std::string home = home_env;

  // 4. The local repository root.
  const std::string root = getLocalRepository(ctx, home);

  // 5. The runner, unless the recorded one will do.
  if (!getJarVersion(root, *range) && cfg->Env != "test") {
    if (auto err = DownloadAssets(ctx, {{"extVersion", range->Max}, {"m2Dir", root}})) return err;
    logger->Debugf("extracted jars successfully");
  } else {
    logger->Debugf("java runner already up to date");
  }

  // 6-7. The project's extension file.
  std::string base = framework->WorkingDirectory;
  if (base.empty()) {
    auto target = cfg->GetTargetDirectory();
    base = target ? *target : std::string();
  }
  const std::string path = (fs::path(base) / ".mvn" / "extensions.xml").string();
  auto extensions = getExtensionFile(path, *range);
  if (!extensions) return extensions.error();
  // An up-to-date file is left untouched; otherwise the whole record, including any bumped or
  // added entry, is written out.
  if (!extensions->upToDate) {
    if (auto err = createExtensionXMLFile(path, extensions->record)) return err;
  }

  // 8. Jobs with "appium" true get their app ready too.
  if (!appium) return nullptr;
  auto target = cfg->GetTargetDirectory();
  // Appium's error is both logged and returned, so Setup fails only after the runner and extension
  // file are in place.
  errs::error err = appium->Setup(ctx, target ? *target : std::string());
  if (err) logger->Errorf("failed to setup appium - %v", err);
  return err;
}

std::string mavenFramework::getLocalRepository(const core::Context& ctx, const std::string& home) {
  // An explicit flag wins and is not checked for existence.
  if (std::string given = repositoryFromFlags(framework->Flags); !given.empty()) return given;

  // Maven's effective settings, written into a folder no one else can use:
  // the root found there receives the unpacked runner.
  auto settings = [&]() -> errs::Result<std::string> {
    auto folder = fileutils::PrivateTempDir::Make("cindral-mvn-settings-");
    if (!folder) return errs::Fail(folder.error());
    const std::string file = (fs::path(folder->Path()) / "settings.xml").string();
    auto [limited, cancel] = core::WithTimeout(ctx, kEffectiveSettingsLimit);
    execute::ExecTask task =
        execute::NewExecTask(limited, "mvn", logger, {"help:effective-settings", "-q", "-Doutput=" + file}, {});
    execute::ExecResult run = task.Run();
    // Cancelled right after the run, whether it succeeded or not.
    cancel();
    if (run.Error) return errs::Fail(run.Error);
    return SettingsLocalRepository(file);
  }();
  // A failed run, including one stopped by the 30-second limit, falls back to home; so do an empty
  // answer and a folder that does not exist.
  if (!settings) {
    logger->Debugf("failed to determine maven settings %v, using default directory", settings.error());
  } else if (!settings->empty()) {
    auto exists = fileutils::Exists(*settings);
    if (exists && *exists) return *settings;
  }
  // Example: home "/h" gives "/h/.m2/repository".
  return (fs::path(home) / ".m2" / "repository").string();
}

bool mavenFramework::getJarVersion(const std::string& root, const core::Version& range) {
  const std::string path = (fs::path(root) / "com" / "morvane" / "LATEST").string();
  // The open check only tells a missing or unopenable record apart in the log; the content is then
  // read again with a 4096-byte cap.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    logger->Debugf("failed to open jar latest file path %s, error %v", path, std::strerror(errno));
    return false;
  }
  auto content = utils::ReadRegularFile(path, 4096);
  if (!content) {
    logger->Debugf("failed to read jar latest file path %s, error %v", path, content.error());
    return false;
  }
  // An empty record names no version: the runner is installed again.
  if (content->empty()) return false;
  // The last character is dropped before validation: a record "X\n" is checked as "X".
  content->pop_back();
  auto valid = assetManager->IsVersionValid(range, *content, global::IsOnPremHost);
  return valid && *valid;
}

errs::error mavenFramework::DownloadAssets(const core::Context& ctx, const std::map<std::string, std::string>& assets) {
  auto version = assets.find("extVersion");
  // Both keys are required, and a missing one fails before anything is fetched.
  if (version == assets.end()) return errs::ErrVerNotFound("extension version not found");
  auto m2 = assets.find("m2Dir");
  if (m2 == assets.end()) return errs::Err("ERR::DIR::NTFND", ".m2 directory not found.");
  // The version becomes a path segment of the download URL, so it must be a plain version.
  if (auto err = assetmanager::CheckPlainVersion(version->second)) return err;

  // The archive lands in a private folder and goes with it once unpacked.
  auto folder = fileutils::PrivateTempDir::Make("cindral-java-runner-");
  if (!folder) {
    errs::Err err = errs::ErrJarDown(folder.error());
    logger->Errorf("%v - failed to download jars", err);
    return err;
  }
  const std::string archive = (fs::path(folder->Path()) / "java-runner.zip").string();
  if (auto err = downloadLatestJar(ctx, version->second, archive)) {
    logger->Errorf("%v - failed to download jars", err);
    return err;
  }
  if (auto err = InstallRunnerArchive(archive, m2->second)) {
    // The log wraps the error as an unarchive failure, while the caller gets the error unwrapped.
    logger->Errorf("%v - failed to unarchive file", errs::ErrZipUnarc(err));
    return err;
  }
  return nullptr;
}

errs::error mavenFramework::downloadLatestJar(const core::Context& ctx, const std::string& version,
                                              const std::string& dest) {
  // The download host entry for the current environment; a value that does not parse fails as a
  // download error.
  const std::string entry = global::Lookup(global::MvnJarDownloadHost(), cfg->Env);
  auto url = utils::ParseURL(entry);
  if (!url) return errs::ErrJarDown(url.error());
  // Example: base path "/base/" and version V give "/base/V/java-runner.zip"; lexically_normal
  // collapses the doubled slash.
  url->Path = fs::path(url->Path + "/" + version + "/java-runner.zip").lexically_normal().generic_string();
  const std::string link = url->String();
  // Code that Maven loads: https only (or the local stand-in of the tests).
  if (auto err = fileutils::CheckToolURL(link)) return errs::ErrJarDown(err);

  httpclient::Request req;
  req.URL = link;
  req.Ctx = ctx;
  // The request receives the same URL check so that it can apply it itself.
  req.CheckURL = fileutils::CheckToolURL;
  // Written with owner-only mode 0600.
  fileutils::FetchOutcome got = fileutils::FetchToFile(*httpClient, std::move(req), dest, 0600, true);
  // Each stage maps to its own error: no reply wraps a host error naming the environment, a bad
  // status carries the code and link, and anything else becomes a download error.
  switch (got.stage) {
    case FetchStage::kDone:
      logger->Debugf("Jars downloaded successfully");
      return nullptr;
    case FetchStage::kRequest:
      return httpclient::NoReplyError(got.error, errs::ErrHTTPHost(global::kMvnJarDownloadHostLabel, entry, cfg->Env,
                                                                   {"Unable to download jar dependency"}));
    case FetchStage::kStatus:
      return errs::ErrHTTPResp(got.status, {gofmt::Sprintf("unable to download jars from URL: %s", link)});
    default:
      return errs::ErrJarDown(got.error);
  }
}

errs::Result<mavenFramework::ExtensionFile> mavenFramework::getExtensionFile(const std::string& path,
                                                                             const core::Version& range) {
  // A failed validity check counts as invalid, so that version is bumped to Max.
  auto valid = [&](const std::string& v) {
    auto ok = assetManager->IsVersionValid(range, v, global::IsOnPremHost);
    return ok && *ok;
  };
  auto exists = fileutils::CheckIfExists(path);
  // An error from the existence check stops Setup; a file that is absent is not an error.
  if (!exists) {
    errs::Err err = errs::ErrFileIfExist(exists.error());
    logger->Errorf("%v - failed to check if xml exists.", err);
    return errs::Fail(err);
  }
  ExtensionFile out;
  // With no file, the default document is used, entries with invalid versions are set to Max, and
  // upToDate stays false so the file gets written.
  if (!*exists) {
    auto record = model::UnmarshalExtensions(kDefaultExtensions);
    if (!record) {
      errs::Err err = errs::ErrXMLUnmar(record.error());
      logger->Errorf("%v - failed to unmarshal default xml.", err);
      return errs::Fail(err);
    }
    out.record = std::move(*record);
    for (auto& ext : out.record.Extensions) {
      if (!valid(ext.Version)) {
        logger->Debugf("bumping version in extension.yml to %s", range.Max);
        ext.Version = range.Max;
      }
    }
    return out;
  }

  auto text = utils::ReadRegularFile(path, 16u * 1024 * 1024);
  if (!text) {
    errs::Err err = errs::ErrOsRead(text.error());
    logger->Errorf("%v - failed to read xml file in path %s.", err, path);
    return errs::Fail(err);
  }
  auto record = model::UnmarshalExtensions(*text);
  if (!record) {
    errs::Err err = errs::ErrXMLUnmar(record.error());
    logger->Errorf("%v - failed to unmarshal  xml in path %s.", err, path);
    return errs::Fail(err);
  }
  out.record = std::move(*record);
  // Only the first entry with the runner's group and artifact is examined; other extensions are
  // kept unchanged.
  for (auto& ext : out.record.Extensions) {
    if (ext.ArtifactID != kExtensionArtifact || ext.GroupID != kExtensionGroup) continue;
    if (valid(ext.Version)) {
      out.upToDate = true;
    } else {
      logger->Debugf("bumping version in extension.yml to %s", range.Max);
      ext.Version = range.Max;
    }
    // Returning here leaves any later duplicate entry as it was.
    return out;
  }
  // Example: a file naming only other extensions gets the runner's entry appended at Max and is
  // rewritten.
  out.record.Extensions.push_back(
      model::Extension{std::string(kExtensionGroup), std::string(kExtensionArtifact), range.Max});
  return out;
}

errs::error mavenFramework::createExtensionXMLFile(const std::string& path, const model::ExtensionUnmarshal& record) {
  // The .mvn folder is made when it does not exist.
  if (auto err = fileutils::CreateIfNotExists(fs::path(path).parent_path().string(), true)) {
    errs::Err wrapped = errs::ErrFileIfExist(err);
    logger->Errorf("%v - failed to create directory.", wrapped);
    return wrapped;
  }
  // The namespace and schema attributes are carried over from the record that was read, so a
  // rewritten file keeps its root declarations.
  model::ExtensionMarshal doc{record.Xmlns, record.Xsi, record.SchemaLocation, record.Extensions};
  // A new file renamed into place: a link planted at the path is replaced,
  // never followed to a file outside the project. Only the user may change
  // what Maven loads.
  if (auto err = fileutils::ReplaceFile(path, model::MarshalExtensions(doc, "  ", "    "), kExtensionFileMode)) {
    errs::Err wrapped = errs::ErrOsWrite(err);
    logger->Errorf("%v - failed to write file.", wrapped);
    return wrapped;
  }
  return nullptr;
}

}  // namespace cindral::java
