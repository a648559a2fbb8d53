/*
 * Builds the inputs that the Java discovery engine needs for a Maven project, and runs the engine.
 * Setup checks Maven and downloads the engine jar into the code directory. It then writes a copy
 * of pom.xml with an added build profile, writes the assembly descriptor that the profile names,
 * and runs a Maven package build on a timestamped copy of that POM. GetDiscoveryCommandAndArgs
 * finds the two jars the build left in target and passes them to the engine, and GetEnv runs the
 * engine's scan and reads its env.json. getAssetVersion caches the range in version and sets
 * taskwell, which the path helpers read, so engineMax must run before any engine path is built.
 */
#include "pkg/frameworks/java/maven_v3.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <filesystem>
#include <pugixml.hpp>
#include <sstream>
#include <system_error>

#include "config/config.h"
#include "pkg/errs/errs.h"
#include "pkg/execute/execute.h"
#include "pkg/fileutils/fileutils.h"
#include "pkg/global/global.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/text.h"
#include "pkg/utils/url.h"
#include "pkg/utils/utils.h"

namespace cindral::java {
namespace {

namespace fs = std::filesystem;
using EngineStage = fileutils::FetchOutcome::Stage;

// Size cap passed to ReadRegularFile for the source POM: 16 * 1024 * 1024 = 16777216 bytes.
constexpr std::size_t kPomLimit = 16u * 1024 * 1024;
// Files the build reads; a descriptor is data, not a program.
constexpr unsigned kBuildFileMode = 0644;
// Used twice: as the descriptor's xmlns, and as the first word of the xsi:schemaLocation pair.
constexpr const char* kAssemblyNamespace = "http://maven.apache.org/ASSEMBLY/1.1.3";
// Second word of the xsi:schemaLocation pair, joined to the namespace with one blank.
constexpr const char* kAssemblySchema = "https://maven.apache.org/xsd/assembly-1.1.3.xsd";

// Every text of a document that a POM holds: its declaration, comments,
// white space between elements (line ends as they are) and text outside the
// root element too.
constexpr unsigned kPomParse = (pugi::parse_full | pugi::parse_ws_pcdata | pugi::parse_fragment) & ~pugi::parse_eol;

// The text goes into the new element's own text node, so the result is <name>text</name> with no
// attributes.
void AddLeaf(pugi::xml_node parent, const char* name, const char* text) {
  parent.append_child(name).text().set(text);
}

// A node and its named children, made in order.
pugi::xml_node AddPath(pugi::xml_node parent, std::initializer_list<const char*> names) {
  // Each name is nested under the previous one, and the deepest node is returned: {"build",
  // "plugins"} makes parent/build/plugins and returns plugins.
  for (const char* name : names) parent = parent.append_child(name);
  return parent;
}

// Appends one profile whose id is kFatJarProfile, holding two plugins; a build run with "-P" and
// that id produces both jars that getJarPaths expects.
void AddFatJarProfile(pugi::xml_node profiles) {
  pugi::xml_node profile = profiles.append_child("profile");
  AddLeaf(profile, "id", kFatJarProfile.data());
  pugi::xml_node plugins = AddPath(profile, {"build", "plugins"});

  // The test classes with every dependency in one jar.
  pugi::xml_node assembly = plugins.append_child("plugin");
  AddLeaf(assembly, "groupId", "org.apache.maven.plugins");
  AddLeaf(assembly, "artifactId", "maven-assembly-plugin");
  AddLeaf(assembly, "version", "3.6.0");
  pugi::xml_node configuration = assembly.append_child("configuration");
  // The descriptor path is relative to the POM the build runs on. createFatjar puts that copy
  // directly in dir, where addAssemblyXML writes ".cindral/java/assembly.xml".
  AddLeaf(configuration.append_child("descriptors"), "descriptor", ".cindral/java/assembly.xml");
  // getJarPaths finds this jar by the "-jar-with-dependencies" ending of its name.
  AddLeaf(configuration, "finalName", "cindral-jar-with-dependencies");
  pugi::xml_node execution = AddPath(assembly, {"executions", "execution"});
  AddLeaf(execution, "id", "cindral-assemble-all");
  // Bound to the package phase, so the "package" goal in getFatJarCommand runs the assembly
  // without naming it.
  AddLeaf(execution, "phase", "package");
  AddLeaf(execution.append_child("goals"), "goal", "single");

  // The test jar.
  pugi::xml_node tests = plugins.append_child("plugin");
  AddLeaf(tests, "groupId", "org.apache.maven.plugins");
  AddLeaf(tests, "artifactId", "maven-jar-plugin");
  AddLeaf(tests, "version", "3.1.2");
  // The test-jar goal makes the jar whose name ends in "-tests", the second one getJarPaths looks
  // for.
  AddLeaf(AddPath(tests, {"executions", "execution", "goals"}), "goal", "test-jar");
  AddLeaf(AddPath(tests, {"configuration", "includes"}), "include", "**/*");
}

// The first element named name, breadth-first from root.
pugi::xml_node FirstElementBreadthFirst(pugi::xml_node root, std::string_view name) {
  // Level by level: every element child of a node is checked before any grandchild. So a
  // "profiles" directly under project is found before one nested deeper in a plugin configuration.
  // Text and comment nodes are neither matched nor queued.
  std::deque<pugi::xml_node> queue{root};
  while (!queue.empty()) {
    pugi::xml_node node = queue.front();
    queue.pop_front();
    for (pugi::xml_node child : node.children()) {
      if (child.type() != pugi::node_element) continue;
      if (child.name() == name) return child;
      queue.push_back(child);
    }
  }
  // A null node when no element matches; callers test it with operator!.
  return {};
}

// Never adds a declaration of its own. A POM parsed with kPomParse keeps its declaration as a
// node, which is written back in place.
std::string SaveDocument(const pugi::xml_document& doc, const char* indent, unsigned flags) {
  std::ostringstream out;
  doc.save(out, indent, flags | pugi::format_no_declaration, pugi::encoding_utf8);
  return out.str();
}

// A list as Go prints it with %+v: "[a b]".
std::string BracketList(const std::vector<std::string>& items) { return "[" + utils::JoinStrings(items, " ") + "]"; }

// A list as Go prints it with %#v: []string{"a", "b"}.
std::string GoStringList(const std::vector<std::string>& items) {
  // Each item is quoted with gofmt::Quote: {"-jar", "a b"} gives []string{"-jar", "a b"}.
  std::vector<std::string> quoted;
  for (const auto& item : items) quoted.push_back(gofmt::Quote(item));
  return "[]string{" + utils::JoinStrings(quoted, ", ") + "}";
}

// Only ASCII letters and underscore may begin a variable name, so "${1A}" is not treated as a
// reference.
bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNamePart(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

// Keeps only the message text of the error code, not its category or value.
errs::error FileSystemError(const std::error_code& ec) { return errs::New(ec.message()); }

}  // namespace

// Built once on first call. Keys are compared whole, so an attached value such as "-Pdev" is not
// "-P" and is kept.
const std::set<std::string, std::less<>>& fatJarExcludedFlags() {
  static const std::set<std::string, std::less<>> flags = {"-P", "-pl",  "-am",        "-rf",   "-f",        "--file",
                                                           "-N", "--non-recursive", "-v", "--version", "-h", "--help"};
  return flags;
}

bool isJavaVersion8(std::string_view version) {
  // Components split on '.', after trimming blanks.
  const std::vector<std::string> parts = utils::Split(utils::TrimSpace(version), '.');
  std::string_view number = parts[0];
  // For the "1.x" form the second component is the number: "1.8.0_292" gives {"1", "8", "0_292"},
  // then 8, which is at most 10, so true.
  if (utils::TrimSpace(version).starts_with("1.")) number = parts[1];
  // from_chars does not accept a leading '+', so one is removed by hand: "+11" reads as 11.
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  long value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The whole component must be digits: "8u292" stops at 'u' and gives false, and "17.0.1" gives
  // 17, which is over 10, so false.
  if (number.empty() || ec != std::errc() || end != number.data() + number.size()) return false;
  return value <= 10;
}

std::string parseAndCheckFlags(std::string_view entry) {
  std::string text(entry);
  // Backquotes are removed before splitting, so "`-Dx=1`" becomes the token -Dx=1.
  std::erase(text, '`');
  const std::vector<std::string> tokens = utils::Fields(text);
  const auto& excluded = fatJarExcludedFlags();
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    // Tokens without a leading '-', such as goals, are kept as they are.
    if (!token.starts_with('-')) {
      kept.push_back(token);
      continue;
    }
    std::string key = token;
    std::string passed = token;
    std::optional<std::string> value;
    // For "key=value" the key is the text before '=', and the whole token is put in double quotes:
    // -Dx=1 gives key -Dx and "\"-Dx=1\"". "-f=other.xml" has key -f and is dropped.
    if (const auto eq = token.find('='); eq != std::string::npos) {
      key = token.substr(0, eq);
      passed = "\"" + token + "\"";
    } else if (i + 1 < tokens.size() && !tokens[i + 1].starts_with('-')) {
      value = tokens[++i];
    }
    // Trace: "-pl mod -Dx=1 test" keeps only "\"-Dx=1\" test".
    if (excluded.contains(key)) continue;
    kept.push_back(std::move(passed));
    if (value) kept.push_back(std::move(*value));
  }
  return utils::JoinStrings(kept, " ");
}

std::string convertEnvVarsForShell(std::string_view text, platform::ShellKind kind) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    // A reference needs "${" followed by a name start.
    if (text.substr(i, 2) == "${" && i + 2 < text.size() && IsNameStart(text[i + 2])) {
      std::size_t end = i + 3;
      while (end < text.size() && IsNamePart(text[end])) ++end;
      // The name must be closed by '}' right after its last character. "${A-B}" and an unclosed
      // "${A" are copied one character at a time. With cmd, "${HOME}/x" becomes "%HOME%/x"; with
      // PowerShell it becomes "$Env:HOME/x".
      if (end < text.size() && text[end] == '}') {
        const std::string_view name = text.substr(i + 2, end - i - 2);
        switch (kind) {
          case platform::ShellKind::kPowerShell:
            out += "$Env:";
            out += name;
            break;
          case platform::ShellKind::kCmd:
            out += "%";
            out += name;
            out += "%";
            break;
          case platform::ShellKind::kPosix:
            // POSIX keeps the whole "${NAME}" as it is, braces included.
            out += text.substr(i, end + 1 - i);
            break;
        }
        i = end + 1;
        continue;
      }
    }
    // Everything else, including a '$' that starts no reference, is copied as it is.
    out += text[i++];
  }
  return out;
}

errs::error Pom::addFatjarProfileToPom(const std::string& source, const std::string& target) const {
  std::error_code ec;
  // The target's directory is created first; for Setup this is "<dir>/.cindral/java", which
  // addAssemblyXML then writes into.
  fs::create_directories(fs::path(target).parent_path(), ec);
  if (ec) return FileSystemError(ec);

  // A read failure is wrapped and the original error is kept as the cause.
  auto text = utils::ReadRegularFile(source, kPomLimit);
  if (!text) return errs::Wrap(gofmt::Sprintf("failed to read pom.xml: %v", text.error()), text.error());
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(text->data(), text->size(), kPomParse);
  if (!parsed) {
    // The parse offset is the byte position in the source text where pugixml stopped.
    const errs::error cause = errs::New(gofmt::Sprintf("XML syntax error at byte %d: %s",
                                                       static_cast<long long>(parsed.offset), parsed.description()));
    return errs::Wrap(gofmt::Sprintf("failed to read pom.xml: %v", cause), cause);
  }
  // Only a top-level <project> counts; a POM without one is an error before anything is written.
  pugi::xml_node project = doc.child("project");
  if (!project) return errs::New("failed to find <project> element in pom.xml");
  // The search starts at the document, so any "profiles" element anywhere is used, with the
  // shallowest one winning.
  pugi::xml_node profiles = FirstElementBreadthFirst(doc, "profiles");
  // With no "profiles" anywhere, a new one becomes project's last child.
  if (!profiles) profiles = project.append_child("profiles");
  AddFatJarProfile(profiles);
  // Raw: the document's own white space stays as it is, and the new elements
  // come without line breaks or indentation.
  return fileutils::ReplaceFile(target, SaveDocument(doc, "", pugi::format_raw), kBuildFileMode);
}

errs::error Jar::addAssemblyXML(const std::string& dir) const {
  pugi::xml_document doc;
  pugi::xml_node assembly = doc.append_child("assembly");
  // The assembly descriptor is written in the 1.1.3 namespace, with its schema location given as
  // the namespace and schema URL separated by one blank.
  assembly.append_attribute("xmlns").set_value(kAssemblyNamespace);
  assembly.append_attribute("xmlns:xsi").set_value("http://www.w3.org/2001/XMLSchema-instance");
  assembly.append_attribute("xsi:schemaLocation")
      .set_value((std::string(kAssemblyNamespace) + " " + kAssemblySchema).c_str());
  AddLeaf(assembly, "id", "jar-with-dependencies");
  AddLeaf(assembly.append_child("formats"), "format", "jar");
  AddLeaf(assembly, "includeBaseDirectory", "false");
  // One dependencySet: transitive dependencies and the project's own artifact are unpacked into
  // the jar.
  pugi::xml_node dependencies = AddPath(assembly, {"dependencySets", "dependencySet"});
  AddLeaf(dependencies, "useTransitiveDependencies", "true");
  AddLeaf(dependencies, "useProjectArtifact", "true");
  AddLeaf(dependencies, "unpack", "true");
  // Scope "test" makes the set follow the test classpath, so test dependencies are packed too.
  AddLeaf(dependencies, "scope", "test");
  pugi::xml_node files = AddPath(assembly, {"fileSets", "fileSet"});
  // A Maven property, left for Maven to resolve; the compiled classes go to the jar's root.
  AddLeaf(files, "directory", "${project.build.outputDirectory}");
  AddLeaf(files, "outputDirectory", "/");

  // Four-space indentation; trailing line ends are then trimmed, so the file ends at the closing
  // tag.
  std::string text = SaveDocument(doc, "    ", pugi::format_indent);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // The directory is not created here; in Setup, addFatjarProfileToPom has already made it.
  const std::string path = (fs::path(dir) / ".cindral" / "java" / "assembly.xml").string();
  if (auto err = fileutils::ReplaceFile(path, text, kBuildFileMode)) {
    return errs::Wrap(gofmt::Sprintf("could not write file: %v", err), err);
  }
  return nullptr;
}

errs::error Jar::createFatjar(const core::Context& ctx, const std::string& dir, const std::string& pom) const {
  // The limit is scaled before use, and cancel() is called on every return path.
  auto [limited, cancel] = core::WithTimeout(ctx, httpclient::Scaled(buildLimit));
  // Nanoseconds since the epoch name the copy "cx-pom-<ns>.xml", so separate builds do not share
  // one file.
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const std::string buildPom =
      (fs::path(dir) / gofmt::Sprintf("cx-pom-%d.xml", static_cast<long long>(now.count()))).string();

  // linkPom: the build runs on a copy beside the project's own POM, so the
  // project's relative paths hold.
  std::error_code ignored;
  // Any leftover file of that name is removed first; a failure to remove it is ignored.
  fs::remove(buildPom, ignored);
  // On a failed copy, no Unlink exists yet, so nothing is removed.
  if (auto err = fileutils::CopyFile(pom, buildPom, true)) {
    cancel();
    return err;
  }
  // unLinkPom, whatever the build did.
  struct Unlink {
    // Refers to buildPom, declared before unlink, so the path outlives the destructor.
    const std::string& path;
    lumber::Logger* logger;
    ~Unlink() {
      std::error_code ec;
      // Logs only when removal failed with an error code; a file already gone (false, no error) is
      // not logged.
      if (!fs::remove(path, ec) && ec && logger) logger->Errorf("error removing file: %s", path);
    }
  } unlink{buildPom, logger};

  logger->Debugf("Creating fat jar for pom: %s, newPath: %+v", pom, buildPom);
  errs::error err = runJarCreationCmd(limited, buildPom);
  // Read before cancel(), so only the build limit itself counts as a timeout.
  const bool timedOut = errs::Is(limited.Err(), core::ErrDeadlineExceeded);
  cancel();
  // Success wins even when the deadline passed.
  if (!err) return nullptr;
  // When the limit ran out, the build's own error is replaced by this fixed message.
  if (timedOut) return errs::New("fat jar creation command timed out");
  return err;
}

std::string Jar::getFatJarCommand(const std::string& build_pom, platform::ShellKind kind) const {
  // The POM's path is ours and is quoted for the shell; the flags are the job
  // file's own shell text.
  std::vector<std::string> parts = {"mvn", "clean", "package", "-DskipTests=true", "-P", std::string(kFatJarProfile),
                                    "-f=" + platform::QuoteWord(kind, build_pom)};
  // Flags entries first, then DiscoveryFlags, each entry filtered and converted on its own.
  for (const auto* list : {&yamlConfig->Framework.Flags, &yamlConfig->Framework.DiscoveryFlags}) {
    for (const auto& entry : *list) {
      // The entry is trimmed before filtering, and the result is trimmed again.
      const std::string checked(utils::TrimSpace(parseAndCheckFlags(utils::TrimSpace(entry))));
      // An entry left empty, e.g. "-P prof", adds nothing, not even a blank.
      if (!checked.empty()) parts.push_back(convertEnvVarsForShell(checked, kind));
    }
  }
  return utils::JoinStrings(parts, " ");
}

errs::error Jar::runJarCreationCmd(const core::Context& ctx, const std::string& build_pom) const {
  // The command text is built for the engine's shell kind, and environment references are
  // converted for that kind.
  const std::string command = getFatJarCommand(build_pom, frameworks::EngineShell());
  execute::ExecOptions options;
  // Each configured variable becomes "NAME=value".
  for (const auto& [name, value] : yamlConfig->Env) options.Env.push_back(gofmt::Sprintf("%s=%s", name, value));
  options.WriteToBuffer = true;
  // The build runs in codeDir, not in dir.
  options.Cwd = codeDir;
  options.Shell = "powershell";
  // The args logged are always "[]", because the whole command is one string.
  logger->Debugf("Running command: %s with args: %+v and cwd %s and env var: %+v", command, "[]", codeDir,
                 BracketList(options.Env));
  execute::ExecResult run = execute::NewExecTask(ctx, command, logger, {}, options).Run();
  logger->Debugf("createFatjar Stdout: %s", run.Stdout);
  logger->Debugf("createFatjar Stderr: %s", run.Stderr);
  // Success needs both no run error and exit code 0. A nonzero exit without a run error is still a
  // failure.
  if (!run.Error && run.ExitCode == 0) return nullptr;
  return errs::Wrap(gofmt::Sprintf("error creating fat jar: %+v, exitcode: %+v", run.Error, run.ExitCode), run.Error);
}

errs::Result<std::vector<std::string>> Jar::getJarPaths() const {
  const fs::path target = fs::path(codeDir) / "target";
  std::error_code ec;
  // A missing or unreadable target directory gives an "open" error.
  fs::directory_iterator it(target, ec);
  if (ec) return errs::Fail(errs::New(gofmt::Sprintf("open %s: %s", target.string(), ec.message())));
  std::vector<std::string> names;
  for (const auto& entry : it) {
    std::error_code kind;
    // If the file type cannot be read, the entry is treated as not a directory.
    if (entry.is_directory(kind)) continue;
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".jar")) continue;
    // The name without ".jar": "app-1.0-tests.jar" has the stem "app-1.0-tests".
    const std::string_view stem = std::string_view(name).substr(0, name.size() - 4);
    if (stem.ends_with("-jar-with-dependencies") || stem.ends_with("-tests")) names.push_back(name);
  }
  // Sorted by name, so the two paths come in a fixed order.
  std::sort(names.begin(), names.end());
  // Exactly two matches are required; one, or three such as an extra "-tests" jar, is an error.
  if (names.size() != 2) return errs::Fail(errs::New(gofmt::Sprintf("expected 2 jar files, found: %d", names.size())));
  std::vector<std::string> paths;
  for (const auto& name : names) paths.push_back((target / name).string());
  return paths;
}

// jar keeps a pointer to yaml_config, so the config must outlive this object.
mavenFrameworkV3::mavenFrameworkV3(models::BriselYamlConfig& yaml_config,
                                   std::shared_ptr<core::AssetVersionManager> asset_manager, config::Config* cfg,
                                   lumber::Logger* logger, terminal::TerminalHelper* th, std::string code_dir)
    : mavenFramework(yaml_config, std::move(asset_manager), cfg, logger, th),
      jar{logger, std::move(code_dir), &yaml_config} {}

// code_dir is copied into the constructor's by-value parameter.
std::shared_ptr<mavenFrameworkV3> NewMavenFrameworkV3(models::BriselYamlConfig& yaml_config,
                                                      std::shared_ptr<core::AssetVersionManager> asset_manager,
                                                      config::Config* cfg, lumber::Logger* logger,
                                                      terminal::TerminalHelper* th, const std::string& code_dir) {
  return std::make_shared<mavenFrameworkV3>(yaml_config, std::move(asset_manager), cfg, logger, th, code_dir);
}

// Only the first runtime whose language equals "java" ignoring case decides, and none gives the
// plain asset. Version "1.8" gives "taskwell-java-8".
std::string mavenFrameworkV3::engineAsset() const {
  bool java8 = false;
  for (const auto& runtime : yamlConfig->Runtime) {
    if (!utils::EqualFold(runtime.Language, "java")) continue;
    java8 = isJavaVersion8(runtime.Version);
    break;
  }
  return java8 ? std::string(kJavaEngineAsset) + "-8" : std::string(kJavaEngineAsset);
}

errs::Result<core::Version> mavenFrameworkV3::getAssetVersion(const core::Context& ctx) {
  // Once a range is cached, neither the asset name nor the range is fetched again.
  if (version) return *version;
  // Set before fetching, so taskwell names the asset even when the fetch fails.
  taskwell = engineAsset();
  auto range = frameworks::FetchEngineRange(*assetManager, ctx, taskwell);
  // A failure is not cached, so the next call asks again.
  if (!range) return range;
  version = *range;
  return *range;
}

errs::Result<std::string> mavenFrameworkV3::engineMax(const core::Context& ctx) {
  auto range = getAssetVersion(ctx);
  return frameworks::EngineMax(range, taskwell);
}

std::string mavenFrameworkV3::getTaskwellFilePath(const std::string& max) const {
  // "<codeDir>/<taskwell>-<max>.jar", the file the engine is downloaded to and run from.
  return (fs::path(jar.codeDir) / gofmt::Sprintf("%s-%s.jar", taskwell, max)).string();
}

std::string mavenFrameworkV3::getTaskwellDownloadPath(const std::string& max) const {
  // The base link is looked up with cfg->Env, and the jar's file name is appended after '/'.
  return global::Lookup(global::JavaRunnerV2DownloadLink(), cfg->Env) + "/" +
         gofmt::Sprintf("%s-%s.jar", taskwell, max);
}

std::string mavenFrameworkV3::javaWorkFile(std::string_view name) const {
  // Work files live under "<codeDir>/.cindral/java".
  return (fs::path(jar.codeDir) / ".cindral" / "java" / name).string();
}

errs::error mavenFrameworkV3::downloadAssets(const core::Context& ctx) {
  auto max = engineMax(ctx);
  if (!max) return max.error();
  // The URL and the file name use the same taskwell and maximum, so the file checked is the file
  // downloaded.
  return downloadIfNotExists(ctx, getTaskwellDownloadPath(*max), getTaskwellFilePath(*max));
}

errs::error mavenFrameworkV3::downloadIfNotExists(const core::Context& ctx, const std::string& url,
                                                  const std::string& path) {
  std::error_code ec;
  // symlink_status, so a link at path counts as present even when its target is missing.
  const fs::file_status status = fs::symlink_status(path, ec);
  // Only "no such file" is tolerated; any other status error stops the download.
  if (ec && ec != std::errc::no_such_file_or_directory) return FileSystemError(ec);
  // Only a complete download is ever put in place, so a file of the engine's
  // name is the engine.
  if (fs::exists(status)) return nullptr;
  // Creates the parent directory, so codeDir itself may not exist yet.
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return FileSystemError(ec);

  auto parsed = utils::ParseURL(url);
  // A URL that does not parse is reported as a jar download error before any request is made.
  if (!parsed) return errs::ErrJarDown(parsed.error());
  // Code that the client runs: https only (or the local stand-in).
  if (auto err = fileutils::CheckToolURL(url)) return errs::ErrJarDown(err);
  const fileutils::FetchOutcome got = frameworks::FetchEngine(*httpClient, ctx, url, path);
  // Cancellation is checked first, so a cancelled fetch returns the context's error rather than a
  // stage error.
  if (got.stage != EngineStage::kDone && ctx.Done()) {
    // The unfinished body never reaches path: nothing is left to remove.
    logger->Debugf("context cancelled, removing file %s", path);
    return ctx.Err();
  }
  // Each failing stage maps to its own error: the request to a host error, the status to a
  // response error, anything else to a jar download error.
  switch (got.stage) {
    case EngineStage::kDone:
      return nullptr;
    case EngineStage::kRequest:
      return errs::ErrHTTPHost(url, url, cfg->Env, {"Unable to download jar dependency"});
    case EngineStage::kStatus:
      return errs::ErrHTTPResp(got.status, {gofmt::Sprintf("unable to download jars from URL: %s", url)});
    default:
      return errs::ErrJarDown(got.error);
  }
}

errs::error mavenFrameworkV3::Setup(const core::Context& ctx, const std::string& dir) {
  // Order matters: the engine must exist before discovery, and the profile POM's directory must
  // exist before the descriptor is written; the build needs both files.
  if (auto err = validateMavenVersion(ctx, logger)) return err;
  if (auto err = downloadAssets(ctx)) return err;
  // The profile POM goes under ".cindral/java"; createFatjar then copies it next to pom.xml in
  // dir.
  const std::string profilePom = (fs::path(dir) / ".cindral" / "java" / "cx-pom.xml").string();
  if (auto err = pom.addFatjarProfileToPom((fs::path(dir) / "pom.xml").string(), profilePom)) return err;
  if (auto err = jar.addAssemblyXML(dir)) {
    logger->Debugf("error in  creating assembly xml: %+v", err);
    return err;
  }
  return jar.createFatjar(ctx, dir, profilePom);
}

errs::Result<execute::CmdWithArgs> mavenFrameworkV3::GetDiscoveryCommandAndArgs(const core::Context& ctx) {
  // Also sets taskwell, which getTaskwellFilePath reads.
  auto max = engineMax(ctx);
  if (!max) return errs::Fail(max.error());
  auto jars = jar.getJarPaths();
  // The two jars, in sorted order, are joined with a comma into one argument.
  if (!jars) return errs::Fail(jars.error());
  // Each word is its own argument: the discoverer quotes it for its shell.
  return execute::CmdWithArgs{"java",
                              {"-jar", getTaskwellFilePath(*max), "-parse",
                               "--output-file=" + javaWorkFile("output.json"), "--project-dir=" + jar.codeDir,
                               "--jar-file=" + (*jars)[0] + "," + (*jars)[1]}};
}

errs::Result<frameworks::EnvLists> mavenFrameworkV3::GetEnv(const std::string& dir, const core::Context& ctx) {
  auto max = engineMax(ctx);
  if (!max) return errs::Fail(max.error());
  std::error_code ec;
  // Created here, since GetEnv may run without Setup.
  fs::create_directories(fs::path(jar.codeDir) / ".cindral" / "java", ec);
  if (ec) return errs::Fail(FileSystemError(ec));

  const std::string envFile = javaWorkFile("env.json");
  const std::vector<std::string> args = {"-jar",        getTaskwellFilePath(*max), "-scan", "--output-file",
                                         envFile,       "--project-dir",                 jar.codeDir, "-s",
                                         "-e"};
  logger->Debugf("command: %v, args: %s", "java", GoStringList(args));
  execute::ExecOptions options;
  options.WriteToBuffer = true;
  // The scan runs in dir, while "--project-dir" still names codeDir.
  options.Cwd = dir;
  // The result is only logged; its error and exit code are not checked before env.json is read.
  const execute::ExecResult run = execute::RunProgram(ctx, "java", args, options);
  logger->Debugf("env Stdout: %s", run.Stdout);
  logger->Debugf("env Stderr: %s", run.Stderr);
  return frameworks::ReadEnvLists(envFile);
}

}  // namespace cindral::java
