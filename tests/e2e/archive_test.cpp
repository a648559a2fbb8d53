// The project archive end to end: the built binary archives a project, keeps
// the archive when asked and uploads it to the stand-in's blob store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <xxhash.h>

#include <nlohmann/json.hpp>

#include "fakeservice/fakeservice.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/marked_processes.h"
#include "support/process.h"
#include "support/run_env.h"
#include "support/temp_dir.h"
#include "support/text_files.h"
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

// The paths below root, relative to it, files and folders alike.
std::set<std::string> PathsBelow(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.insert(fs::relative(e.path(), root).generic_string());
  return out;
}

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
  std::vector<std::string> Args(const fs::path& project, std::vector<std::string> extra, bool preserve = true) {
    std::vector<std::string> args = {CINDRAL_BINARY, "-u", "e2e-user", "-k", "e2e-key", "-t", project.string(),
                                     "--no-track"};
    if (preserve) args.push_back("--preserve-payload");
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // scale: the client's wait scale (CINDRAL_WAIT_SCALE).
  std::map<std::string, std::string> Env(const std::string& scale = "0.001") {
    return testsupport::StandInEnv((dir_.path() / "home").string(), svc_.BaseURL(), scale);
  }
  RunResult Cindral(const fs::path& project, std::vector<std::string> extra = {}, bool preserve = true) {
    return RunProgram(Args(project, std::move(extra), preserve), dir_.path().string(), Env());
  }
  // The run's archives left in the project and in the working folder (the
  // fixture's earlier archive is not one).
  std::vector<std::string> LeftArchives(const fs::path& project) {
    std::vector<std::string> out;
    for (const auto& dir : {project, dir_.path()}) {
      for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().starts_with(std::string("cindral-code-") + kJobID)) {
          out.push_back(e.path().string());
        }
      }
    }
    return out;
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

  // The stand-in gives the next job the same id: the kept archive of that
  // name would be refused as someone else's file.
  fs::remove(kept);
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

// A rule with many stars that fails only at its end is answered at once: the
// archive is built and the run ends (the guard only catches a hang).
TEST_F(ArchiveRunTest, ManyStarIgnoreRuleDoesNotStallTheArchive) {
  fs::path project = Project("project");
  std::string rule;
  for (int i = 0; i < 16; ++i) rule += "*a";
  std::ofstream(project / ".gitignore") << rule << "*b\n";
  const std::string name(60, 'a');
  std::ofstream(project / name) << "kept\n";
  Scenario("archive.json");
  ChildProcess child(Args(project, {}), dir_.path().string(), Env());
  ASSERT_TRUE(child.Started());
  auto r = child.WaitFor(std::chrono::seconds(30));
  ASSERT_TRUE(r) << "the run did not end: " << child.OutputSoFar();
  ASSERT_EQ(r->exit_code, 0) << r->out;
  EXPECT_NE(Names(Kept(project)).find(name + "\n"), std::string::npos);
  EXPECT_TRUE(Whole(Kept(project)));
}

// A project far too large to archive in the time a test has: an interrupt,
// the terminate signal or a closed terminal's hangup (to the client's whole
// process group, as a shell sends it to its job) stops the archive where it
// stands, the job is aborted and no part of the archive stays, kept or not,
// nor any other file the run began.
TEST_F(ArchiveRunTest, StopSignalDuringTheArchiveStopsItAndRemovesIt) {
  struct Case {
    const char* name;
    int signal;
    bool group;
  };
  const Case cases[] = {
      {"interrupt", SIGINT, false}, {"terminate", SIGTERM, false}, {"hangup", SIGHUP, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_.ClearLog();
    fs::path project = Project("project-" + std::to_string(n++));
    testsupport::WriteSparseFile(project / "huge.bin", 64ull << 30);
    const auto before = PathsBelow(project);
    Scenario("archive.json");
    // At real waits: the interrupted run's tasks have their whole minute to
    // end, so a slow machine does not give up on them (and on the clean-up).
    ChildProcess child(Args(project, {}), dir_.path().string(), Env("1"), /*own_group=*/c.group);
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(ChildProcess::WaitUntil([&] { return fs::exists(Kept(project)); }, std::chrono::seconds(20)))
        << child.OutputSoFar();
    if (c.group) child.SignalGroup(c.signal);
    else child.Signal(c.signal);
    auto r = child.WaitFor(std::chrono::seconds(30));
    ASSERT_TRUE(r) << "the run did not end: " << child.OutputSoFar();
    EXPECT_EQ(r->exit_code, 1) << r->out;
    EXPECT_EQ(svc_.RequestsTo("PUT", std::string("/orchestrator/v1.0/abort/") + kJobID).size(), 1u) << r->out;
    EXPECT_EQ(r->out.find("Payload successfully created"), std::string::npos) << r->out;
    EXPECT_EQ(r->out.find("Graceful timeout exceeded"), std::string::npos) << r->out;
    EXPECT_TRUE(svc_.RequestsTo("PUT", "/blobs/code.zip").empty());
    EXPECT_EQ(LeftArchives(project), std::vector<std::string>{}) << r->out;
    EXPECT_EQ(PathsBelow(project), before) << r->out;
  }
}

// A stop that runs out of time (the waits scaled down, so the run's minute is
// 6 ms, well within the second a stalled transfer may take to see that its
// run has ended) while the archive goes to a store that never answers: the
// forced end removes the archive as the graceful end does, and keeps it only
// when the run is told to.
TEST_F(ArchiveRunTest, ForcedEndRemovesTheArchiveUnlessKept) {
  int n = 0;
  for (bool preserve : {false, true}) {
    SCOPED_TRACE(preserve ? "kept" : "not kept");
    svc_.ClearLog();
    fs::path project = Project("project-" + std::to_string(n++));
    Scenario("archive.json");
    svc_.Set("PUT", "/blobs/code.zip", fakeservice::Reply(200).Hang().Forever());
    ChildProcess child(Args(project, {}, preserve), dir_.path().string(), Env("0.0001"));
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(ChildProcess::WaitUntil([&] { return !svc_.RequestsTo("PUT", "/blobs/code.zip").empty(); },
                                        std::chrono::seconds(20)))
        << child.OutputSoFar();
    child.Signal(SIGINT);
    auto r = child.WaitFor(std::chrono::seconds(30));
    ASSERT_TRUE(r) << "the run did not end: " << child.OutputSoFar();
    EXPECT_EQ(r->exit_code, 1) << r->out;
    ASSERT_TRUE(Has(r->out, "Graceful timeout exceeded")) << r->out;
    EXPECT_EQ(LeftArchives(project).size(), preserve ? 1u : 0u) << r->out;
    if (preserve) {
      EXPECT_TRUE(Whole(Kept(project)));
    }
  }
}

// A client killed outright while its archive goes to a store that never
// answers leaves no archive: the keeper, which outlives the client, removes
// it. It removes only that file: what was put in its place meanwhile (a link
// to another file, another file) stays, and so does what a link points to.
TEST_F(ArchiveRunTest, KilledClientLeavesNoArchive) {
  struct Case {
    const char* name;
    // Puts something in the archive's place, given the archive and a file of the test's.
    std::function<void(const fs::path&, const fs::path&)> plant;
  };
  const Case cases[] = {
      {"the archive", nullptr},
      {"a link put in its place",
       [](const fs::path& archive, const fs::path& other) {
         fs::remove(archive);
         fs::create_symlink(other, archive);
       }},
      {"another file put in its place",
       [](const fs::path& archive, const fs::path& other) {
         fs::copy_file(other, archive.string() + ".new");
         fs::rename(archive.string() + ".new", archive);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_.ClearLog();
    fs::path project = Project("project-" + std::to_string(n++));
    const fs::path other = dir_.path() / "other.txt";
    std::ofstream(other, std::ios::trunc) << "not the client's\n";
    Scenario("archive.json");
    svc_.Set("PUT", "/blobs/code.zip", fakeservice::Reply(200).Hang().Forever());
    // The project's full path marks the client and its keeper, a copy of it.
    ChildProcess child(Args(project, {}, /*preserve=*/false), dir_.path().string(), Env("0.01"));
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(ChildProcess::WaitUntil([&] { return !svc_.RequestsTo("PUT", "/blobs/code.zip").empty(); },
                                        std::chrono::seconds(20)))
        << child.OutputSoFar();
    if (c.plant) c.plant(Kept(project), other);
    child.Signal(SIGKILL);
    child.Wait();
    EXPECT_TRUE(ChildProcess::WaitUntil([&] { return testsupport::ProcessesMarked(project.string()).empty(); },
                                        std::chrono::seconds(3)))
        << "the keeper did not end";
    if (c.plant) {
      EXPECT_TRUE(fs::exists(fs::symlink_status(Kept(project)))) << "what was put in its place stays";
    } else {
      EXPECT_EQ(LeftArchives(project), std::vector<std::string>{});
    }
    EXPECT_EQ(ReadFile(other), "not the client's\n");
  }
}

// A stop removes what the run made, and only that: the archive and the
// encrypted secrets file, with the folder the run made for the latter,
// however the client ends: one Ctrl-C (its own clean-up), two stop signals
// at once (the forced end), or killed outright (its keeper). Files renamed
// into their places meanwhile stay; so do files of the same names in a folder
// put where the project was, while the run's own go from the project that
// was moved away.
TEST_F(ArchiveRunTest, StopsRemoveOnlyTheRunsOwnFiles) {
  struct Ending {
    const char* name;
    std::vector<int> signals;
    int exit_code;
  };
  const Ending endings[] = {{"one Ctrl-C", {SIGINT}, 1},
                            {"two stop signals", {SIGINT, SIGTERM}, 1},
                            {"killed outright", {SIGKILL}, 128 + SIGKILL}};
  enum class Change { kNone, kFilesReplaced, kFolderReplaced };
  const std::pair<Change, const char*> changes[] = {{Change::kNone, "nothing changed"},
                                                    {Change::kFilesReplaced, "files renamed into their places"},
                                                    {Change::kFolderReplaced, "the project folder replaced"}};
  const std::string decoy = "not the run's\n";
  auto plant = [&](const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path.string() + ".new") << decoy;
    fs::rename(path.string() + ".new", path);
  };
  std::ofstream(dir_.path() / "secrets.env") << "API_TOKEN=token-value\n";
  int n = 0;
  for (const auto& ending : endings) {
    for (const auto& [change, change_name] : changes) {
      SCOPED_TRACE(std::string(ending.name) + ", " + change_name);
      svc_.ClearLog();
      const fs::path project = Project("stops-" + std::to_string(n++));
      const fs::path moved = project.string() + "-moved";
      Scenario("archive.json");
      svc_.Set("GET", "/tovald/v1.0/featureflags",
               fakeservice::Reply(200, R"({"status":"success","data":["job-secret-file"]})").Forever());
      svc_.Set("PUT", "/blobs/code.zip", fakeservice::Reply(200).Hang().Forever());
      // The project's full path marks the client and its keeper, a copy of it.
      ChildProcess child(Args(project, {"--job-secret-file", "secrets.env"}, /*preserve=*/false),
                         dir_.path().string(), Env("0.01"));
      ASSERT_TRUE(child.Started());
      ASSERT_TRUE(ChildProcess::WaitUntil([&] { return !svc_.RequestsTo("PUT", "/blobs/code.zip").empty(); },
                                          std::chrono::seconds(20)))
          << child.OutputSoFar();
      const fs::path archive = Kept(project);
      const fs::path sealed = project / ".secrets" / "job_secrets.txt";
      ASSERT_TRUE(fs::exists(archive) && fs::exists(sealed)) << child.OutputSoFar();
      if (change == Change::kFilesReplaced) {
        plant(archive);
        plant(sealed);
      } else if (change == Change::kFolderReplaced) {
        fs::rename(project, moved);
        plant(archive);
        plant(sealed);
      }
      for (int sig : ending.signals) child.Signal(sig);
      auto r = child.WaitFor(std::chrono::seconds(60));
      ASSERT_TRUE(r) << "the client did not end\n" << child.OutputSoFar();
      EXPECT_EQ(r->exit_code, ending.exit_code) << r->out;
      EXPECT_TRUE(ChildProcess::WaitUntil([&] { return testsupport::ProcessesMarked(project.string()).empty(); },
                                          std::chrono::seconds(5)))
          << "the keeper did not end";
      if (change == Change::kNone) {
        EXPECT_FALSE(fs::exists(archive));
        EXPECT_FALSE(fs::exists(project / ".secrets")) << "the folder the run made goes too";
      } else {
        EXPECT_EQ(ReadFile(archive), decoy);
        EXPECT_EQ(ReadFile(sealed), decoy);
      }
      if (change == Change::kFolderReplaced) {
        EXPECT_FALSE(fs::exists(Kept(moved)));
        EXPECT_FALSE(fs::exists(moved / ".secrets"));
      }
    }
  }
}

// The archive is always a new file of the run: a file or a link already
// named as the archive is never written through, nor removed; the run says
// so, naming it, and uploads nothing.
TEST_F(ArchiveRunTest, ArchiveNameAlreadyTakenIsLeftAsItIs) {
  const fs::path target = dir_.path() / "outside.txt";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  const Case cases[] = {
      {"a file", [](const fs::path& at) { std::ofstream(at) << "the user's own\n"; }},
      {"a link", [&](const fs::path& at) { fs::create_symlink(target, at); }},
      {"a dangling link", [&](const fs::path& at) { fs::create_symlink(dir_.path() / "nowhere.txt", at); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_.ClearLog();
    std::ofstream(target, std::ios::trunc) << "outside\n";
    const fs::path project = Project("taken-" + std::to_string(n++));
    const fs::path archive = Kept(project);
    c.plant(archive);
    const auto before = fs::symlink_status(archive).type();
    Scenario("archive.json");
    auto r = Cindral(project, {}, /*preserve=*/false);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(Has(r.out, archive.string() + " already exists")) << r.out;
    EXPECT_TRUE(svc_.RequestsTo("PUT", "/blobs/code.zip").empty());
    ASSERT_EQ(fs::symlink_status(archive).type(), before);
    if (before == fs::file_type::regular) {
      EXPECT_EQ(ReadFile(archive), "the user's own\n");
    }
    EXPECT_EQ(ReadFile(target), "outside\n");
    EXPECT_FALSE(fs::exists(dir_.path() / "nowhere.txt"));
  }
}

// An archive that fails part way is removed; a whole one is removed when its
// upload fails, unless the run is told to keep it, and then it is whole.
TEST_F(ArchiveRunTest, NoArchiveIsLeftBehindUnlessKept) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> setup;
    bool preserve;
    bool kept;
  };
  const Case cases[] = {
      {"unreadable file, kept", [](const fs::path& p) { fs::create_symlink("/proc/self/mem", p / "src" / "mem"); },
       true, false},
      {"upload refused", [this](const fs::path&) { svc_.Set("PUT", "/blobs/code.zip", fakeservice::Reply(500).Forever()); },
       false, false},
      {"upload refused, kept",
       [this](const fs::path&) { svc_.Set("PUT", "/blobs/code.zip", fakeservice::Reply(500).Forever()); }, true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path project = Project("project-" + std::to_string(n++));
    Scenario("archive.json");
    c.setup(project);
    auto r = Cindral(project, {}, c.preserve);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(svc_.RequestsTo("POST", "/dispatcher/api/dispatcher").empty());
    if (c.kept) {
      EXPECT_EQ(LeftArchives(project), std::vector<std::string>{Kept(project).string()});
      EXPECT_TRUE(Whole(Kept(project)));
    } else {
      EXPECT_EQ(LeftArchives(project), std::vector<std::string>{});
    }
    svc_.ClearLog();
  }
}

// A write that the file system refuses (here a file size limit, as a full disk
// would) fails the archive, and its part is removed.
TEST_F(ArchiveRunTest, RefusedWriteRemovesThePartialArchive) {
  fs::path project = Project("project");
  std::ofstream(project / "noise.bin", std::ios::binary) << testsupport::Incompressible(4u << 20);
  Scenario("archive.json");
  // The shell ignores the signal of an oversized write, so the write fails
  // with an error; the limit is in blocks of 1024 bytes.
  std::vector<std::string> args = {"/bin/bash", "-c", "trap '' XFSZ; ulimit -f 1024; exec \"$@\"", "bash"};
  for (const auto& a : Args(project, {})) args.push_back(a);
  auto r = RunProgram(args, dir_.path().string(), Env());
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("ERR::ZIP::ARC"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("File too large"), std::string::npos) << r.out;
  EXPECT_EQ(LeftArchives(project), std::vector<std::string>{});
}

}  // namespace
}  // namespace cindral::testing
