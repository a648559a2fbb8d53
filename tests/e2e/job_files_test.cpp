// The job-file endpoints of `cindral serve` end to end: the list of the
// project's job files and one job file loaded, merged and cleaned, both held
// inside the project folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/yamlconfigmanager/limits.h"
#include "serve_support.h"
#include "support/files.h"

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;
using testsupport::WriteFile;

// The fixture folder of job files that the load test copies whole into the project as `jobs`, so
// its rows can name them by absolute or relative path.
const fs::path kJobFiles = fs::path(CINDRAL_FIXTURES) / "localapi" / "jobfiles";

// A minimal job file of a version line and `runson: linux`, valid YAML, so a file's place in the
// list turns on its name, location and version rather than its content.
std::string Job(const std::string& version) { return "version: \"" + version + "\"\nrunson: linux\n"; }

// Joins `times` copies of `piece`; zero gives an empty string. Builds both the deep bracket
// nesting and the expected `.k` and `[0]` runs of the depth errors.
std::string Repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Adds a folder beside the project, under the test's temporary folder, for links that must point
// out of the project.
class JobFilesTest : public ServeTestBase {
 protected:
  fs::path outside() const { return tmp_.path() / "outside"; }
};

// Each file here differs from `a.yaml` in one trait: `c.yaml` only by version 0.1, the others by a
// hidden name, a `.git` folder, a `.txt` extension, broken YAML, a link or a pipe.
TEST_F(JobFilesTest, FetchListsTheProjectsJobFilesOnly) {
  const fs::path p = project();
  WriteFile(p / "a.yaml", Job("0.3"));
  WriteFile(p / "b.YML", Job("0.2"));
  WriteFile(p / "c.yaml", Job("0.1"));
  WriteFile(p / ".d.yaml", Job("0.3"));
  WriteFile(p / ".git" / "e.yaml", Job("0.3"));
  WriteFile(p / "sub" / "f.yaml", Job("0.3"));
  WriteFile(p / "sub" / "notes.txt", Job("0.3"));
  WriteFile(p / "broken.yaml", "version: [\n");
  // Links: a folder and a file outside are not followed, a file inside is.
  WriteFile(outside() / "g.yaml", Job("0.3"));
  // A linked folder whose files would show as `linked/g.yaml` if the walk followed it.
  fs::create_directory_symlink(outside(), p / "linked");
  fs::create_symlink(outside() / "g.yaml", p / "l.yaml");
  fs::create_symlink(p / "sub" / "f.yaml", p / "inner.yaml");
  // A pipe nobody writes to would block a plain read.
  ASSERT_EQ(::mkfifo((p / "p.yaml").c_str(), 0600), 0);

  ServeProcess serve(svc_, project(), home());
  ASSERT_TRUE(serve.WaitReady()) << serve.Child().OutputSoFar();
  auto r = serve.Client().Get("/v1/fetchYaml");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The expected list is sorted and keeps `b.YML` in its own case, so the extension match ignores
  // case; `c.yaml` and `p.yaml` are both left out.
  EXPECT_EQ(r->body, R"({"status":"success","data":["a.yaml","b.YML","inner.yaml","sub/f.yaml"]})");
  EXPECT_EQ(serve.Interrupt().exit_code, 0);
}

TEST_F(JobFilesTest, LoadGivesTheCleanedJobFileFromInsideTheProjectOnly) {
  fs::copy(kJobFiles, project() / "jobs");
  WriteFile(tmp_.path() / "outside.yaml", "version: \"0.3\"\nconcurrency: 9\n");
  fs::create_symlink("/etc/passwd", project() / "passwd.yaml");
  fs::create_symlink(tmp_.path() / "outside.yaml", project() / "jobs" / "outside_link.yaml");
  // Nested 1,000 levels, in YAML and in JSON text, and a file past the size limit.
  std::string deep = "version: \"0.3\"\nmeta:\n";
  // Level i is indented 2·i spaces, so the value line at 2002 spaces (2·1001) sits one level below
  // the thousandth `k`.
  for (std::size_t i = 1; i <= 1000; ++i) deep += std::string(2 * i, ' ') + "k:\n";
  WriteFile(project() / "jobs" / "deep.yaml", deep + std::string(2002, ' ') + "v\n");
  // JSON text is also YAML flow syntax, so this reaches the same parser as `deep.yaml`: 1000
  // brackets around a single 1.
  WriteFile(project() / "jobs" / "deep_json.yaml",
            R"({"version": "0.3", "meta": {"k": )" + Repeat("[", 1000) + "1" + Repeat("]", 1000) + "}}");
  // The `meta` value alone is kMaxJobFileBytes long, so with the version lines before it the file
  // is past the limit by those lines plus the newline.
  WriteFile(project() / "jobs" / "large.yaml", Job("0.3") + "meta: " +
                                                  std::string(yamlconfigmanager::kMaxJobFileBytes, 'x') + "\n");

  ServeOptions opts;
  opts.args = {"--verbose"};
  // `--verbose` turns on the "Parsed YAML" debug lines and BRS_LOGFILE points the start-up log
  // under `logs`; the checks after the loop read both.
  opts.env = {{"BRS_LOGFILE", (tmp_.path() / "logs").string()}};
  ServeProcess serve(svc_, project(), home(), opts);
  ASSERT_TRUE(serve.WaitReady()) << serve.Child().OutputSoFar();

  const std::string jobs = (project() / "jobs").string();
  // What every job file's YAML form holds (its booleans stay), with the
  // members of a row laid over it.
  auto data = [](const std::string& members) {
    // The members every cleaned reply shares, with the key replaced by `********`; a row lists
    // only what it adds.
    auto d = nlohmann::json::parse(R"({"accessibilityJob":false,"alwaysRunPostSteps":false,)"
                                   R"("captureScreenRecordingForScenarios":false,"collectLocalGitData":false,)"
                                   R"("cypress":false,"errorCategorizedOnFailureOnly":false,)"
                                   R"("framework":{"defaultReports":false,"isTestNGXMLSuite":false,)"
                                   R"("userdefinediscovery":false},)"
                                   R"("globalPost":{"completed":false,"disableEmail":false,"downloadArtifacts":false},)"
                                   R"("globalPre":{"cache":false,"completed":false},"key":"********",)"
                                   R"("regionConfig":{"storage":{"enabled":false}},"triggerMode":false,)"
                                   R"("unzipPayload":false,"version":"0.3","waitForArtefactsUpload":false})");
    // A JSON merge patch merges nested objects member by member, so a row's `framework` adds
    // `name` and `args` beside the base booleans instead of replacing them.
    d.merge_patch(nlohmann::json::parse(members));
    // `nlohmann::json` keeps its keys sorted, so the expected text has members in alphabetical
    // order and the reply must match it byte for byte.
    return R"({"status":"success","data":)" + d.dump() + "}";
  };
  auto failed = [](const std::string& message) {
    // `ordered_json` keeps `status` before `message`, the order the server's failure replies are
    // compared in.
    return nlohmann::ordered_json{{"status", "failed"}, {"message", message}}.dump();
  };
  // Building the body through the JSON library escapes the path, so any path text stays a valid
  // string.
  auto path = [](const std::string& p) { return nlohmann::json{{"filePath", p}}.dump(); };
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string reply;
  };
  // Shared by every row whose file resolves outside the project, whether by absolute path, a link
  // or `..`.
  const std::string outsideFile = failed("Failed to read file: path is outside the project folder");
  // Used by both the absolute and the relative row, which must give the same reply.
  const std::string versionTwo = data(R"({"concurrency":1,"runson":"linux"})");
  const std::vector<Case> cases = {
      {"framework name as written, key masked without one", path(jobs + "/testng.yaml"), 200,
       data(R"({"concurrency":2,"runson":"linux","framework":{"name":"Maven/TestNG","args":{)"
            R"("artifacts":false,"autoGrantPermissions":false,"avoidAppLaunch":false,"darkMode":false,)"
            R"("disableReleaseDevice":false,"enableBluetooth":false,"enableResultBundle":false,)"
            R"("isVirtualDevice":false,"minorOsVersion":false,"mitmProxy":false,"networkHar":false,)"
            R"("networkLogsOptions":{"captureContent":false},"playwrightRD":false,"preservedDevice":false,)"
            R"("skipInstall":false,"skipUninstallPreviousBuild":false,"skipXMLOnRun":false,"testRemarks":false,)"
            R"("uninstallPreviousBuild":false}}})")},
      {"a version 0.2 file with a key", path(jobs + "/version_two.yaml"), 200, versionTwo},
      {"another framework", path(jobs + "/junit5.yaml"), 400, failed("maven/junit5 framework not supported")},
      {"empty and unsupported values", path(jobs + "/cleaned.yaml"), 200,
       data(R"({"runson":"linux","meta":{"enabled":false,"items":["","kept"]}})")},
      {"a sibling base file", path(jobs + "/child.yaml"), 200,
       data(R"({"base":{"yamls":["parent.yaml"]},"concurrency":3,"pre":["mvn -q install"],"runson":"linux"})")},
      {"a base file outside", path(jobs + "/escape.yaml"), 400,
       failed("failed to inherit base YAMLs: base yaml " + (tmp_.path() / "outside.yaml").string() +
              ": path is outside the project folder")},
      {"a path relative to the working directory", path("jobs/version_two.yaml"), 200, versionTwo},
      {"a file outside", path("/etc/passwd"), 400, outsideFile},
      {"a link inside to a file outside", path("passwd.yaml"), 400, outsideFile},
      {"a job file linked from outside", path("jobs/outside_link.yaml"), 400, outsideFile},
      {"climbing out", path("jobs/../../outside.yaml"), 400, outsideFile},
      {"a missing file", path("jobs/none.yaml"), 400,
       failed("Failed to read file: open jobs/none.yaml: No such file or directory")},
      {"a folder", path("jobs"), 400, failed("Failed to read file: read " + jobs + ": Is a directory")},
      {"not YAML", path("jobs/broken.yaml"), 400, failed("Failed to parse YAML: yaml: line 3: end of sequence flow not found")},
      {"nested 1,000 levels", path("jobs/deep.yaml"), 400,
       failed("Failed to parse YAML: yaml: value nested too deeply at \"meta" + Repeat(".k", 255) + "\"")},
      {"JSON text nested 1,000 levels", path("jobs/deep_json.yaml"), 400,
       failed("Failed to parse YAML: yaml: value nested too deeply at \"meta.k" + Repeat("[0]", 254) + "\"")},
      {"past the size limit", path("jobs/large.yaml"), 400,
       failed("Failed to read file: read " + jobs + "/large.yaml: file is larger than " +
              std::to_string(yamlconfigmanager::kMaxJobFileBytes) + " bytes")},
      {"a body that is not JSON", "jobs/testng.yaml", 400, failed("Invalid request format")},
      {"a path that is not a text", R"({"filePath":3})", 400, failed("Invalid request format")},
      {"no path", "{}", 400, failed("File path is required")},
      {"an empty path", path(""), 400, failed("File path is required")},
  };
  // Each row gets a fresh client; besides the exact reply, no body may hold the key text or a line
  // of `/etc/passwd`.
  for (const auto& c : cases) {
    auto r = serve.Client().Post("/v1/loadYaml", c.body, "application/json");
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    EXPECT_EQ(r->body, c.reply) << c.name;
    EXPECT_EQ(r->body.find("k-secret-4711"), std::string::npos) << c.name;
    EXPECT_EQ(r->body.find("root:"), std::string::npos) << c.name;
  }
  // Interrupt stops the server and hands back its output, which the checks below read for the
  // debug lines.
  auto run = serve.Interrupt();
  EXPECT_EQ(run.exit_code, 0);
  // The debug lines show the parsed file, never its key.
  EXPECT_NE(run.out.find("Parsed YAML: "), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("k-secret-4711"), std::string::npos) << run.out;
  // The server's log file, and the start-up steps' log file.
  const std::string log = testsupport::ReadFile(project() / "cindral-cli.log");
  EXPECT_NE(log.find("Parsed YAML: "), std::string::npos) << log;
  EXPECT_EQ(log.find("k-secret-4711"), std::string::npos) << log;
  // The start-up steps log under the BRS_LOGFILE folder; it must exist and be non-empty, and still
  // hold no key.
  const std::string startLog = testsupport::ReadFile(tmp_.path() / "logs" / "cindral.log");
  EXPECT_FALSE(startLog.empty());
  EXPECT_EQ(startLog.find("k-secret-4711"), std::string::npos) << startLog;
}

}  // namespace
}  // namespace cindral::testing
