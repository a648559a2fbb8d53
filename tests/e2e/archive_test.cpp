// The project archive end to end: the built binary archives a project, keeps
// the archive when asked and uploads it to the stand-in's blob store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <xxhash.h>

#include <nlohmann/json.hpp>

#include "fakeservice/fakeservice.h"
#include "support/files.h"
#include "support/process.h"
#include "support/run_env.h"
#include "support/temp_dir.h"
#include "validate_support.h"

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;

const fs::path kSubmission = fs::path(CINDRAL_FIXTURES) / "submission";
constexpr const char* kJobID = "4f0c2a4e-8d3b-4c1e-9a55-2b7f0d6e1c10";

// What another reader lists and tests of an archive: its names, one a line,
// and whether `unzip -t` passes.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "<cannot run>";
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// What a whole archive of the fixture project holds, in order.
const char* const kEntries =
    ".gitignore\nREADME\ncindral-code-notes.txt\ncindral.yaml\nsrc/\nsrc/a.txt\nsub/\nsub/build/\n"
    "sub/build/keep.txt\nvantler/tool.txt\n.cindral.yaml\n";

// The names of a ZIP archive's entries, as another reader lists them.
std::string Names(const fs::path& zip) { return Shell("unzip -Z1 '" + zip.string() + "'"); }
std::string Entry(const fs::path& zip, const std::string& name) {
  return Shell("unzip -p '" + zip.string() + "' '" + name + "'");
}
bool Whole(const fs::path& zip) { return std::system(("unzip -tq '" + zip.string() + "' >/dev/null").c_str()) == 0; }

class ArchiveRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    SetValidateRoutes(svc_);
    fs::create_directories(dir_.path() / "home");
  }
  // The fixture project below dir/<where>, with the valid job file.
  fs::path Project(const fs::path& where) {
    fs::path p = dir_.path() / where;
    fs::create_directories(p.parent_path());
    fs::copy(kSubmission / "archive-project", p, fs::copy_options::recursive);
    fs::copy_file(kValidateFixtures / "valid.yaml", p / "cindral.yaml", fs::copy_options::overwrite_existing);
    return p;
  }
  void Scenario(const std::string& name) { ASSERT_EQ(svc_.LoadScenario(ReadFile(kSubmission / name)), ""); }
  RunResult Cindral(const fs::path& project, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {CINDRAL_BINARY, "-u", "e2e-user", "-k", "e2e-key", "-t", project.string(),
                                     "--no-track", "--preserve-payload"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProgram(args, dir_.path().string(),
                      testsupport::StandInEnv((dir_.path() / "home").string(), svc_.BaseURL(), "0.001"));
  }

  fs::path Kept(const fs::path& project) { return project / (std::string("cindral-code-") + kJobID + ".zip"); }
  std::string Log() { return ReadFile(dir_.path() / "cindral-cli.log"); }
  // A digest of the archived part of the project as it is now (none of it
  // when empty), served as the stored project's.
  void ServeDigestOf(const fs::path& project, bool empty = false) {
    nlohmann::json data = nlohmann::json::array();
    std::istringstream names(empty ? "" : kEntries);
    for (std::string name; std::getline(names, name);) {
      if (name == ".cindral.yaml") continue;
      if (name.ends_with("/")) {
        data.push_back({{"filePath", name.substr(0, name.size() - 1)}, {"isDir", true}, {"Digest", 0}, {"Size", 0}});
      } else {
        std::string body = ReadFile(project / name);
        data.push_back({{"filePath", name},
                        {"isDir", false},
                        {"Digest", XXH64(body.data(), body.size(), 0)},
                        {"Size", body.size()}});
      }
    }
    std::string json = nlohmann::json{{"basePath", "stored/project"}, {"data", data}}.dump();
    svc_.Set("GET", "/digest.zip", fakeservice::Reply(200, fakeservice::ZipBody({{"digest.json", json}})));
  }

  testsupport::TempDir dir_{"cindral-archive"};
  fakeservice::FakeService svc_;
};

TEST_F(ArchiveRunTest, KeptArchiveHoldsTheProjectAndIsTheUploadedOne) {
  fs::path project = Project("project");
  Scenario("archive.json");
  auto r = Cindral(project);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  fs::path kept = Kept(project);
  ASSERT_TRUE(fs::exists(kept)) << r.out;
  EXPECT_EQ(Names(kept), kEntries);
  EXPECT_TRUE(Whole(kept));
  auto blob = svc_.Blob("/blobs/code.zip");
  ASSERT_TRUE(blob);
  EXPECT_TRUE(*blob == ReadFile(kept));
}

// Ignore rules see the path below the project: a rule naming a folder above
// it leaves the project whole.
TEST_F(ArchiveRunTest, IgnoreRuleNamingAFolderAboveTheProject) {
  fs::path project = Project("tmp/project");
  std::ofstream(project / ".gitignore") << "tmp\n*.tmp\n/build\n";
  Scenario("archive.json");
  auto r = Cindral(project);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(Names(Kept(project)), kEntries);
}

// A FIFO would block a reader for ever and a link to a folder can loop: both
// are passed over, and the run ends well.
TEST_F(ArchiveRunTest, FifoAndFolderLinkNeitherHangNorFail) {
  fs::path project = Project("project");
  ASSERT_EQ(::mkfifo((project / "pipe").c_str(), 0600), 0);
  fs::create_directory_symlink(project, project / "src" / "loop");
  Scenario("archive.json");
  auto r = Cindral(project);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(Names(Kept(project)), kEntries);
}

// Against the stored project's digest only new and changed entries travel,
// with what the service is to delete.
TEST_F(ArchiveRunTest, DifferentialSendsOnlyChanges) {
  fs::path project = Project("project");
  std::ofstream(project / "README") << "README\n";  // same size, other content
  Scenario("differential.json");
  auto r = Cindral(project);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  fs::path kept = Kept(project);
  EXPECT_EQ(Names(kept), "README\ncindral__metadata__.json\n.cindral.yaml\n");
  EXPECT_EQ(Entry(kept, "cindral__metadata__.json"), R"({"files":["gone.txt","old"],"fullUpload":false})");
  EXPECT_TRUE(Whole(kept));
  EXPECT_EQ(svc_.RequestsTo("GET", "/digest.zip").size(), 1u);

  ServeDigestOf(project);
  r = Cindral(project);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(Names(kept), "cindral__metadata__.json\n.cindral.yaml\n");
  EXPECT_EQ(Entry(kept, "cindral__metadata__.json"), R"({"files":null,"fullUpload":false})");
}

// Mostly changed: the differential archive is refused and a full one sent,
// with the job file marking differential uploads as turned off.
TEST_F(ArchiveRunTest, MostlyChangedProjectIsSentWhole) {
  fs::path project = Project("project");
  Scenario("differential.json");
  ServeDigestOf(project, true);
  auto r = Cindral(project);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  fs::path kept = Kept(project);
  std::string names = Names(kept);
  EXPECT_NE(names.find("src/a.txt\n"), std::string::npos) << names;
  EXPECT_EQ(Entry(kept, "cindral__metadata__.json"), R"({"files":[],"fullUpload":true})");
  auto config = svc_.Blob("/blobs/config.yaml");
  ASSERT_TRUE(config);
  EXPECT_NE(config->find("forcedDisabled: true"), std::string::npos) << *config;
}

// A digest that cannot be had is logged and the run goes on without it.
TEST_F(ArchiveRunTest, DigestFailuresAreLoggedAndTheRunGoesOn) {
  struct Case {
    std::string name;
    fakeservice::Reply reply;
  };
  std::vector<Case> cases = {{"not found", fakeservice::Reply(404, "missing")},
                             {"endless body", fakeservice::Reply(200).Endless()}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path project = Project("project-" + std::to_string(&c - cases.data()));
    Scenario("differential.json");
    svc_.Set("GET", "/digest.zip", c.reply);
    fs::remove(dir_.path() / "cindral-cli.log");
    auto r = Cindral(project, {"--verbose"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(Log().find("unable to download saas digest"), std::string::npos);
    EXPECT_EQ(Entry(Kept(project), "cindral__metadata__.json"), R"({"files":[],"fullUpload":true})");
  }
}

}  // namespace
}  // namespace cindral::testing
