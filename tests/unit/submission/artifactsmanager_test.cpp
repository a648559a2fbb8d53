// The artefact downloader: link layout, the flatten step, the archive status
// counts, and the downloads against the stand-in service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "config/config.h"
#include "fakeservice/client_seam.h"
#include "fakeservice/fakeservice.h"
#include "pkg/artifactsmanager/artifactsmanager.h"
#include "pkg/core/models/job_record.h"
#include "pkg/errs/errs.h"
#include "pkg/global/global.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "unit/submission/download_fixture.h"

namespace cindral::artifactsmanager {
namespace {

namespace fs = std::filesystem;
using fakeservice::Reply;
using lumber::Level;

// Creates any missing parent folders first, so a case can name a file several levels deep in one
// call; the stream opens in binary mode, so the file holds exactly the given text.
void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Flattens a folder into a map from each file's path relative to root to its contents, so a whole
// layout can be compared in one EXPECT_EQ.
std::map<std::string, std::string> Tree(const fs::path& root) { return testsupport::FilesBelow(root); }

// The exists callback stands in for the disk, so each case controls which destination names count
// as already taken.
TEST(ArtefactLayoutTest, DestinationsOfLinks) {
  const std::string A = "/art";
  std::set<std::string> taken = {"/art/logs/run.log", "/art/report.html", "/art/results.json",
                                 "/art/pkg.tar.gz"};
  auto exists = [&](const std::string& p) { return taken.count(p) > 0; };
  struct Case {
    const char* path;
    bool merge, taskIdent;
    std::int64_t n;
    LinkPlace::Kind kind;
    std::string dest;
  };
  using K = LinkPlace::Kind;
  // Without merging, the first segment after the root is dropped and the "T9" segment is replaced
  // by the task number: "/x/T9/logs/run.log" with n=3 becomes "/art/3/logs/run.log". With merging,
  // the "T9" segment is dropped, and "-n" goes before the last extension when the name is taken or
  // taskIdent is set.
  const Case cases[] = {
      {"/x/T9/logs/run.log", false, false, 3, K::kPlaced, "/art/3/logs/run.log"},
      {"/x/a/T9/run.log", false, false, 3, K::kPlaced, "/art/a/3/run.log"},  // the task id anywhere in the rest
      {"/x/T9/logs/new.log", true, false, 3, K::kPlaced, "/art/logs/new.log"},
      {"/x/T9/logs/run.log", true, false, 3, K::kPlaced, "/art/logs/run-3.log"},  // name taken
      {"/x/T9/logs/new.log", true, true, 3, K::kPlaced, "/art/logs/new-3.log"},
      {"/x/T9/report.html", true, false, 2, K::kPlaced, "/art/report-2.html"},
      {"/x/T9/results.json", true, false, 2, K::kPlaced, "/art/results-2.json"},
      {"/x/T9/pkg.tar.gz", true, false, 2, K::kPlaced, "/art/pkg.tar-2.gz"},  // only the last extension
      {"/x/T9/README", true, true, 2, K::kPlaced, "/art/README-2"},
      {"/x/T9/v1.2/notes", true, true, 2, K::kPlaced, "/art/v1.2/notes-2"},  // a dot in a folder is no extension
      {"/x", false, false, 1, K::kTooShort, ""},
      {"/x/T9", true, false, 1, K::kTooShort, ""},
      {"/x/T9/", true, false, 1, K::kTooShort, ""},
      {"", false, false, 1, K::kTooShort, ""},
      {"/x/../../etc/passwd", false, false, 1, K::kOutside, ""},
      {"/x/T9/../../up.txt", true, false, 1, K::kOutside, ""},
      {"/x//etc/passwd", false, false, 1, K::kOutside, ""},
  };
  // SCOPED_TRACE tags every failure with the case's path, since the cases share one loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    LinkPlace got = ArtefactDestination(c.path, A, c.merge, c.taskIdent, c.n, "T9", exists);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.dest, c.dest);
  }
}

TEST(ArtefactLayoutTest, ArchiveStateFromTheArtefactStatuses) {
  // As the cases show, a list is still in progress while any status is outside the exact words
  // "completed", "failed" and "deleted". Otherwise it is completed if any one completed, and
  // failed if none did, which includes the empty list.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"completed", "completed"}, "completed"},
      {{"failed", "completed"}, "completed"},
      {{"failed", "in-progress"}, "in-progress"},
      {{"failed", "Completed"}, "in-progress"},  // exact comparison
      {{"deleted", "deleted"}, "failed"},
      {{"failed", "deleted"}, "failed"},
      {{}, "failed"},
      {{"", "completed"}, "in-progress"},
  };
  for (const auto& [statuses, want] : cases) EXPECT_EQ(ArtefactsState(statuses), want) << testing::PrintToString(statuses);
}

// Every flatten call works on the "artifacts" folder inside a fresh temporary directory, with only
// the folder named "logs" listed as an upload artefact.
class FlattenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    models::UploadArtefactsStruct named;
    named.Name = "logs";
    // Only folders whose names appear in UploadArtefacts are flattened; the "folders not named
    // stay" case depends on this single entry.
    record_.UploadArtefacts = {named};
  }
  fs::path Art() const { return dir_.path() / "artifacts"; }
  errs::error Flatten() { return FlattenArtefactFolders(Art().string(), record_, log_); }

  testsupport::TempDir dir_;
  fakeservice::CaptureLogger log_;
  models::BriselYamlConfig record_;
};

// Files from subfolders of "logs" are lifted to its top. A clash gets "_1", "_2" before the
// extension, with one counter per name shared across all depths, and the emptied subfolders are
// removed.
TEST_F(FlattenTest, LiftsFilesAndNumbersClashes) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> before, after;
  };
  // In "a numbered name already taken", the counter's "a_1.txt" already exists, so x/a.txt ends up
  // as "a_1_2.txt" rather than overwriting it. "Logs2" and "other" stay untouched because only the
  // exact name "logs" is flattened.
  const Case cases[] = {
      {"a file at the top keeps its name",
       {{"logs/a.txt", "top"}, {"logs/x/a.txt", "x"}, {"logs/y/a.txt", "y"}},
       {{"logs/a.txt", "top"}, {"logs/a_1.txt", "x"}, {"logs/a_2.txt", "y"}}},
      {"none at the top",
       {{"logs/x/a.txt", "x"}, {"logs/y/a.txt", "y"}, {"logs/z/a.txt", "z"}},
       {{"logs/a.txt", "x"}, {"logs/a_1.txt", "y"}, {"logs/a_2.txt", "z"}}},
      {"deeper levels share the counter",
       {{"logs/x/deep/er/a.txt", "deep"}, {"logs/x/a.txt", "x"}, {"logs/b", "b"}, {"logs/y/b", "yb"}},
       {{"logs/a.txt", "x"}, {"logs/a_1.txt", "deep"}, {"logs/b", "b"}, {"logs/b_1", "yb"}}},
      {"a numbered name already taken",
       {{"logs/a.txt", "top"}, {"logs/a_1.txt", "one"}, {"logs/x/a.txt", "x"}},
       {{"logs/a.txt", "top"}, {"logs/a_1.txt", "one"}, {"logs/a_1_2.txt", "x"}}},
      {"folders not named stay",
       {{"other/x/a.txt", "o"}, {"logs/x/a.txt", "x"}, {"Logs2/x/a.txt", "L"}},
       {{"other/x/a.txt", "o"}, {"logs/a.txt", "x"}, {"Logs2/x/a.txt", "L"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty artefacts folder, so files from the previous case cannot
    // cause clashes.
    fs::remove_all(Art());
    for (const auto& [rel, text] : c.before) Write(Art() / rel, text);
    ASSERT_FALSE(Flatten());
    EXPECT_EQ(Tree(Art()), c.after);
    EXPECT_FALSE(fs::exists(Art() / "logs" / "x")) << "emptied folders are removed";
  }
}

// Covers three things: the artefacts folder being absent, moveFiles given a source that does not
// exist, and a subfolder that cannot be read.
TEST_F(FlattenTest, MissingFolderAndUnreadableSubfolder) {
  EXPECT_FALSE(Flatten()) << "no artefacts folder: nothing to do";
  std::map<std::string, int> counter;
  // The counter map is the per-name clash counter that moveFiles shares across calls; it starts
  // empty here.
  auto err = moveFiles(dir_.str(), (dir_.path() / "gone").string(), log_, counter);
  // A source folder that does not exist is reported with the code ERR::DAS::ODR instead of being
  // ignored.
  EXPECT_EQ(errs::CodeOf(err), "ERR::DAS::ODR") << err.Text();
  // With permissions set to none, the folder is still readable for root, so the unreadable-folder
  // part below would prove nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any folder";

  Write(Art() / "logs" / "x" / "a.txt", "x");
  Write(Art() / "logs" / "locked" / "b.txt", "b");
  fs::permissions(Art() / "logs" / "locked", fs::perms::none);
  // Flatten still reports success, and the readable sibling "x" is still lifted.
  EXPECT_FALSE(Flatten()) << "a folder that cannot be read is only logged";
  // Permissions are restored before the checks, so both the exists calls and the temp directory
  // cleanup can enter the folder.
  fs::permissions(Art() / "logs" / "locked", fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(Art() / "logs" / "a.txt"));
  EXPECT_TRUE(fs::exists(Art() / "logs" / "locked" / "b.txt"));
  EXPECT_TRUE(log_.Has(Level::kError, "Error moving files from"));
}

// A file moved during flattening must keep its permission bits, here owner read and write only,
// rather than taking on a default mode.
TEST_F(FlattenTest, MovedFilesKeepTheirMode) {
  Write(Art() / "logs" / "x" / "a.sh", "#!/bin/sh\n");
  fs::permissions(Art() / "logs" / "x" / "a.sh", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_FALSE(Flatten());
  EXPECT_EQ(fs::status(Art() / "logs" / "a.sh").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// Two tasks, T1 and T2, which the routes number 2 and 3, so per-task layouts land in folders "2"
// and "3".
class ArtifactsManagerTest : public testsupport::DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    job_.Tasks.resize(2);
    job_.Tasks[0].ID = "T1";
    job_.Tasks[1].ID = "T2";
    // Routes is virtual, so the zip fixture's override also runs here through this call in SetUp.
    Routes();
  }
  // A healthy service: two tasks numbered 2 and 3 with one log file each.
  virtual void Routes() {
    // Clearing both routes and the request log lets a test call Routes() again between cases
    // without earlier requests being counted.
    svc_.ClearRoutes();
    svc_.ClearLog();
    for (auto [task, n] : {std::pair{"T1", 2}, std::pair{"T2", 3}}) {
      // The {{base_url}} placeholder in a link is expected to become the service's base URL. Each
      // task gets one link to its own run.log, which is served with the body "log of <task>".
      svc_.Set("GET", tovald_ + "/v1.0/artefacts/" + task,
               Reply(200, std::string(R"({"status":"ok","data":["{{base_url}}/files/)") + task +
                              R"(/logs/run.log"]})"));
      svc_.Set("GET", tovald_ + "/v1.0/task/" + task + "/number",
               Reply(200, R"({"status":"ok","data":)" + std::to_string(n) + "}"));
      svc_.Set("GET", std::string("/files/") + task + "/logs/run.log", Reply(200, std::string("log of ") + task));
    }
  }
  // A new manager is built on every call, so changes made to cfg_ or record_ during a test take
  // effect on the next download.
  std::shared_ptr<ArtifactsManager> Manager() { return NewArtifactsManager(&log_, &cfg_, dir_.str()); }
  errs::error Download() { return Manager()->DownloadArtifacts(core::Background(), job_, record_); }
  fs::path Art() const { return dir_.path() / "artifacts"; }
};

// Each case wipes the artefacts folder and downloads again, so one service run yields all three
// layouts. In merged mode T1 keeps "run.log" because it is saved first, and T2 gets "-3" because
// the name is taken.
TEST_F(ArtifactsManagerTest, LayoutsPerSwitches) {
  struct Case {
    const char* name;
    bool merge, taskIdent;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {"per task number", false, false, {{"2/logs/run.log", "log of T1"}, {"3/logs/run.log", "log of T2"}}},
      {"merged", true, false, {{"logs/run.log", "log of T1"}, {"logs/run-3.log", "log of T2"}}},
      {"merged with task numbers", true, true, {{"logs/run-2.log", "log of T1"}, {"logs/run-3.log", "log of T2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Art());
    record_.MergeArtifacts = c.merge;
    record_.TaskIdentifierInNonConflictingArtefacts = c.taskIdent;
    ASSERT_FALSE(Download());
    EXPECT_EQ(Tree(Art()), c.want);
  }
  // The requests to the file host and to the task-number route must both carry the account's basic
  // credentials, "u" and "k".
  auto seen = svc_.RequestsTo("GET", "/files/T1/logs/run.log");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].BasicAuth(), std::make_pair(std::string("u"), std::string("k")));
  EXPECT_EQ(svc_.RequestsTo("GET", tovald_ + "/v1.0/task/T2/number")[0].BasicAuth().second, "k");
}

// The T2 link names the same server through a literal "localhost" host instead of the {{base_url}}
// form. That request must go without any Authorization header, yet its file is still saved.
TEST_F(ArtifactsManagerTest, CredentialsGoOnlyToTheServicesHosts) {
  svc_.Set("GET", tovald_ + "/v1.0/artefacts/T2",
           Reply(200, R"({"data":["http://localhost:)" + std::to_string(svc_.Port()) + R"(/files/T2/logs/run.log"]})"));
  ASSERT_FALSE(Download());
  EXPECT_EQ(svc_.RequestsTo("GET", "/files/T1/logs/run.log")[0].Header("Authorization").substr(0, 6), "Basic ");
  auto other = svc_.RequestsTo("GET", "/files/T2/logs/run.log");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].Header("Authorization"), "");
  EXPECT_EQ(testsupport::ReadFile(Art() / "3" / "logs" / "run.log"), "log of T2");
}

// A bad or missing task number skips only that task without an error, while a 404 on the number
// request files the task under "0". When a task has no links, its number is never requested.
TEST_F(ArtifactsManagerTest, TaskNumberAndLinkReplies) {
  struct Case {
    const char* name;
    Reply links2, number2;
    std::map<std::string, std::string> want;
    // True when the T2 number route is expected to be asked exactly once; a task with no links or
    // with a failed link request is not asked.
    bool numberAsked = true;
  };
  const std::string links = R"({"data":["{{base_url}}/files/T2/logs/run.log"]})";
  // In every case T1 answers normally, so "2/logs/run.log" is the baseline that each expected tree
  // keeps.
  const Case cases[] = {
      {"number -1", Reply(200, links), Reply(200, R"({"data":-1})"), {{"2/logs/run.log", "log of T1"}}},
      {"number missing", Reply(200, links), Reply(200, R"({"status":"x"})"), {{"2/logs/run.log", "log of T1"}}},
      {"number request 404", Reply(200, links), Reply(404, "no"),
       {{"2/logs/run.log", "log of T1"}, {"0/logs/run.log", "log of T2"}}},
      {"no links", Reply(200, R"({"data":[]})"), Reply(200, R"({"data":3})"), {{"2/logs/run.log", "log of T1"}}, false},
      {"later link request 404", Reply(404, "gone"), Reply(200, R"({"data":3})"), {{"2/logs/run.log", "log of T1"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Art());
    // Routes() resets all routes and the request log, so the count of number requests below sees
    // only this case.
    Routes();
    svc_.Set("GET", tovald_ + "/v1.0/artefacts/T2", c.links2);
    svc_.Set("GET", tovald_ + "/v1.0/task/T2/number", c.number2);
    ASSERT_FALSE(Download());
    EXPECT_EQ(Tree(Art()), c.want);
    EXPECT_EQ(svc_.RequestsTo("GET", tovald_ + "/v1.0/task/T2/number").size(), c.numberAsked ? 1u : 0u);
  }
}

// The first link request refused before any task answered ends the download.
// Any other failure of a task's requests costs only that task: it is an error
// line with the failure's own code and text and the task's id, the next task
// is still fetched, and the end names the task that is missing.
TEST_F(ArtifactsManagerTest, Failures) {
  // Each case breaks one of T1's requests. Only the first case is a refusal that ends the whole
  // download; in the other cases T2 is still saved, under "3".
  struct Case {
    const char* name;
    std::string route;
    Reply reply;
    std::string code, part;
    bool ends;  // the download ends with this failure itself
  };
  const Case cases[] = {
      {"first link request 404", tovald_ + "/v1.0/artefacts/T1", Reply(404, "no"), "ERR::DWN::ART",
       "Status code for failed download artificats: 404", true},
      {"link reply not JSON", tovald_ + "/v1.0/artefacts/T1", Reply(200, "[1"), "ERR::DAR::PAR",
       "Unable to parse download artifacts response", false},
      {"job API down", tovald_ + "/v1.0/artefacts/T1", Reply(503).Forever(), "ERR:HTTP:HOST", ":ARTIFACTS", false},
      {"number reply not JSON", tovald_ + "/v1.0/task/T1/number", Reply(200, R"({"data":"2"})"), "ERR::ART::POL",
       "Unable to parse download artifacts response", false},
      {"number API down", tovald_ + "/v1.0/task/T1/number", Reply(503).Forever(), "ERR:HTTP:HOST", "TOVALD_HOST",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Art());
    svc_.Set("GET", c.route, c.reply);
    // Log lines written before this case's download are skipped by the search below.
    const size_t before = log_.Lines().size();
    auto err = Download();
    ASSERT_TRUE(err);
    // An ending failure returns its own code and text, leaves no files, and never asks for T2's
    // links.
    if (c.ends) {
      EXPECT_EQ(errs::CodeOf(err), c.code) << err.Text();
      EXPECT_NE(err.Text().find(c.part), std::string::npos) << err.Text();
      EXPECT_TRUE(Tree(Art()).empty()) << "no file is left from a failed download";
      EXPECT_TRUE(svc_.RequestsTo("GET", tovald_ + "/v1.0/artefacts/T2").empty());
    } else {
      // A failure limited to T1 surfaces as a summary under ERR::DWN::ART that names the missing
      // task, while the failure's own code and text appear in exactly one error line.
      EXPECT_EQ(errs::CodeOf(err), "ERR::DWN::ART") << err.Text();
      EXPECT_NE(err.Text().find("Artifacts of 1 of 2 task(s) not downloaded: T1"), std::string::npos) << err.Text();
      int told = 0;
      const auto lines = log_.Lines();
      for (size_t i = before; i < lines.size(); ++i) {
        const std::string& line = lines[i].second;
        if (lines[i].first == Level::kError && line.find(c.code) != std::string::npos &&
            line.find(c.part) != std::string::npos &&
            line.find("Error in downloading the artifacts of task T1.") != std::string::npos) {
          ++told;
        }
      }
      EXPECT_EQ(told, 1);
      EXPECT_EQ(Tree(Art()), (std::map<std::string, std::string>{{"3/logs/run.log", "log of T2"}}));
    }
    // Replies set with Forever() would otherwise persist into the next case, so the healthy routes
    // are put back.
    Routes();
  }
}

// A link that cannot be saved costs only itself: it is logged (without its
// signature), the links after it and the later task are still fetched, and the
// download ends saying how many failed.
TEST_F(ArtifactsManagerTest, AFailedLinkIsPassedOverAndCounted) {
  struct Case {
    const char* name;
    Reply reply;
  };
  // The bad link fails in three ways: a plain 404, a body that ends early, and server errors that
  // outlast the retries.
  const Case cases[] = {
      {"404", Reply(404, "not here")},
      {"body cut short", Reply(200, "partial body").Drop().Forever()},
      {"server errors past the retries", Reply(503).Forever()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Art());
    Routes();
    // T1 gets two links: a bad one carrying a signature in its query, then its normal run.log.
    // Together with T2's one link that makes three links in all, so the count reads "1 of 3".
    svc_.Set("GET", tovald_ + "/v1.0/artefacts/T1",
             Reply(200, R"({"data":["{{base_url}}/files/T1/logs/bad.log?sv=1&sig=s3cret",
                                    "{{base_url}}/files/T1/logs/run.log"]})"));
    svc_.Set("GET", "/files/T1/logs/bad.log", c.reply);
    const size_t before = log_.Lines().size();
    auto err = Download();
    ASSERT_TRUE(err);
    EXPECT_EQ(errs::CodeOf(err), "ERR::DWN::ART");
    EXPECT_NE(err.Text().find("1 of 3 artefact link(s) failed"), std::string::npos) << err.Text();
    EXPECT_EQ(Tree(Art()), (std::map<std::string, std::string>{{"2/logs/run.log", "log of T1"},
                                                                {"3/logs/run.log", "log of T2"}}));
    bool logged = false;
    const auto lines = log_.Lines();
    for (size_t i = before; i < lines.size(); ++i) {
      // No log line may contain the signature from the failed link's query string.
      EXPECT_EQ(lines[i].second.find("s3cret"), std::string::npos) << lines[i].second;
      // The logged link ends at its path, which shows that the query string is dropped before the
      // link is written to the log.
      const std::string want = "Unable to download artefact link " + svc_.BaseURL() + "/files/T1/logs/bad.log: ";
      logged |= lines[i].first == Level::kError && lines[i].second.find(want) != std::string::npos;
    }
    EXPECT_TRUE(logged);
    // The returned error's text must not contain the signature either.
    EXPECT_EQ(err.Text().find("s3cret"), std::string::npos);
  }
}

TEST_F(ArtifactsManagerTest, LinksOutsideTheLayoutAreSkipped) {
  // The first link decodes to a path with ".." segments, so it is refused and counted as failed.
  // "/short" has too few segments to place and is only warned about. Together with run.log and
  // T2's link, that gives four links.
  svc_.Set("GET", tovald_ + "/v1.0/artefacts/T1",
           Reply(200, R"({"data":["{{base_url}}/x/..%2F..%2Fescape.txt","{{base_url}}/short",
                                  "{{base_url}}/files/T1/logs/run.log"]})"));
  // The refused link is counted as not downloaded; the one without a place
  // in the layout is only warned about.
  auto err = Download();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("1 of 4 artefact link(s) failed"), std::string::npos) << err.Text();
  // The tree is taken from the temp directory root, so a file that escaped the artefacts folder
  // would show up here.
  EXPECT_EQ(Tree(dir_.path()), (std::map<std::string, std::string>{{"artifacts/2/logs/run.log", "log of T1"},
                                                                   {"artifacts/3/logs/run.log", "log of T2"}}));
  EXPECT_TRUE(log_.Has(Level::kError, "would leave the artefacts folder"));
  EXPECT_TRUE(log_.Has(Level::kWarn, "has no place in the artefacts folder"));
  // A link with no place in the layout is never requested.
  EXPECT_TRUE(svc_.RequestsTo("GET", "/short").empty());
}

// Flattening runs only when both MergeArtifacts and StripParentDirectory are set; either one alone
// leaves logs/x/a.txt where it is.
TEST_F(ArtifactsManagerTest, FlattenRunsOnlyWithMergeAndStrip) {
  models::UploadArtefactsStruct named;
  named.Name = "logs";
  record_.UploadArtefacts = {named};
  // With no tasks, the download makes no requests, which the final check confirms, so only the
  // flatten step acts on the folder.
  job_.Tasks.clear();  // no task: no request, the flatten step alone
  for (auto [merge, strip, flattened] : {std::tuple{true, false, false}, std::tuple{false, true, false},
                                          std::tuple{true, true, true}}) {
    fs::remove_all(Art());
    Write(Art() / "logs" / "x" / "a.txt", "x");
    record_.MergeArtifacts = merge;
    record_.StripParentDirectory = strip;
    ASSERT_FALSE(Download());
    EXPECT_EQ(fs::exists(Art() / "logs" / "a.txt"), flattened) << merge << strip;
  }
  EXPECT_TRUE(svc_.Requests().empty());
}

TEST_F(ArtifactsManagerTest, TheDownloadPathSettingNamesTheFolder) {
  // The configured path replaces the default "artifacts" folder under the working directory, which
  // is never created.
  cfg_.DownloadArtifactsPath = (dir_.path() / "elsewhere").string();
  ASSERT_FALSE(Download());
  EXPECT_TRUE(fs::exists(dir_.path() / "elsewhere" / "2" / "logs" / "run.log"));
  EXPECT_FALSE(fs::exists(Art()));
}

// The zip fixture adds a status route whose first two replies are still in progress and whose
// third is completed, a links route with four links, and one route that serves every "/zips/"
// path.
class ArtifactsZipTest : public ArtifactsManagerTest {
 protected:
  void Routes() override {
    ArtifactsManagerTest::Routes();
    svc_.Set("GET", tovald_ + "/v1.0/job/job-1/artefacts",
             {Reply(200, Statuses("completed", "in-progress")).Repeat(2), Reply(200, Statuses("completed", "failed"))});
    svc_.Set("GET", logistics_ + "/v1.0/artefacts/job-1/user/download",
             Reply(200, R"({"status":"ok","data":["{{base_url}}/zips/one.zip?sig=1","{{base_url}}/zips/UP.ZIP",
                                                  "{{base_url}}/zips/t.tar","{{base_url}}/zips/sub/two%2Ezip"]})"));
    svc_.Set("GET", "/zips/*", Reply(200, "PK-bytes").Type("application/zip"));
  }
  // Builds a two-entry status list with the given statuses. The extra fields on the first entry
  // are carried along but are not what any of these tests check.
  static std::string Statuses(const std::string& a, const std::string& b) {
    return R"({"status":"ok","data":[{"id":"1","status":")" + a + R"(","removed":false,
              "created_at":"2024-01-01T00:00:00Z"},{"id":"2","status":")" + b + R"("}]})";
  }
  errs::error Zip() { return Manager()->DownloadArtifactsZip(core::Background(), "job-1"); }
  std::size_t Polls() const { return svc_.RequestsTo("GET", tovald_ + "/v1.0/job/job-1/artefacts").size(); }
};

// Only links whose name ends in lowercase ".zip" are fetched. The query is dropped from the name,
// and "%2E" is decoded, so "two%2Ezip" is saved as "two.zip".
TEST_F(ArtifactsZipTest, WaitsForTheArtefactsThenSavesTheZipLinks) {
  ASSERT_FALSE(Zip());
  EXPECT_EQ(Polls(), 3u);
  EXPECT_EQ(Tree(Art()), (std::map<std::string, std::string>{{"one.zip", "PK-bytes"}, {"two.zip", "PK-bytes"}}));
  auto links = svc_.RequestsTo("GET", logistics_ + "/v1.0/artefacts/job-1/user/download");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].BasicAuth().first, "u");
  EXPECT_EQ(svc_.RequestsTo("GET", tovald_ + "/v1.0/job/job-1/artefacts")[0].BasicAuth().second, "k");
  auto fetched = svc_.RequestsTo("GET", "/zips/one.zip");
  ASSERT_EQ(fetched.size(), 1u);
  // Archive links are fetched without credentials, unlike the status and links requests, which
  // both carry basic auth.
  EXPECT_EQ(fetched[0].Header("Authorization"), "") << "archive links go without the account";
  EXPECT_TRUE(svc_.RequestsTo("GET", "/zips/UP.ZIP").empty());
  EXPECT_TRUE(svc_.RequestsTo("GET", "/zips/t.tar").empty());
}

TEST_F(ArtifactsZipTest, EndsAndFailures) {
  struct Case {
    const char* name;
    std::string route;
    Reply reply;
    std::string text;  // a part of the error's text; "" for success
    std::size_t polls;
  };
  // In each case one route is replaced. Status failures stop at the poll that saw them; link and
  // zip failures come after the three polls.
  const std::string linksRoute = logistics_ + "/v1.0/artefacts/job-1/user/download";
  const std::string statusRoute = tovald_ + "/v1.0/job/job-1/artefacts";
  // A 404 on the links request counts as success with nothing saved. "stays in progress" and "no
  // zip links" both stop at 8 polls and end with the same message.
  const Case cases[] = {
      {"status 404", statusRoute, Reply(404, "{}"), "artifacts status check failed with status code: 404", 1},
      {"status down", statusRoute, Reply(503).Forever(), "TOVALD_HOST", 5},  // the client's own attempts
      {"status not JSON", statusRoute, Reply(200, "{"), "Unable to parse download artifacts status response", 1},
      {"artefacts failed", statusRoute, Reply(200, Statuses("deleted", "failed")),
       "artifacts generation failed for job ID: job-1", 1},
      {"no artefacts", statusRoute, Reply(200, R"({"data":[]})"), "artifacts generation failed for job ID: job-1", 1},
      {"stays in progress", statusRoute, Reply(200, Statuses("completed", "queued")).Forever(),
       "Unable to download artifacts from tovald ", 8},
      {"link request 503", linksRoute, Reply(503).Forever(), "LOGISTICS_HOST", 3},
      {"link request 404", linksRoute, Reply(404, "{}"), "", 3},
      {"link reply not JSON", linksRoute, Reply(200, "nope"), "Unable to parse download artifacts zip response", 3},
      {"no zip links", linksRoute, Reply(200, R"({"data":["{{base_url}}/zips/a.ZIP"]})"),
       "Unable to download artifacts from tovald ", 8},
      {"zip link 403", "/zips/one.zip", Reply(403, "denied"), "Unable to download artifacts zip from the download links",
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Art());
    Routes();
    svc_.Set("GET", c.route, c.reply);
    auto err = Zip();
    // An empty text marks the one case expected to succeed, and it must leave the artefacts folder
    // empty.
    if (c.text.empty()) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_TRUE(Tree(Art()).empty());
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find(c.text), std::string::npos) << err.Text();
    }
    EXPECT_EQ(Polls(), c.polls);
    // one.zip must be missing in every case, including "zip link 403".
    EXPECT_FALSE(fs::exists(Art() / "one.zip")) << "a refused archive leaves no file";
  }
}

TEST_F(ArtifactsZipTest, AnEscapedSlashStaysInTheName) {
  // After "%2F" is decoded, the link's final piece is written as ".zip" inside the artefacts
  // folder, and nothing lands above it.
  svc_.Set("GET", logistics_ + "/v1.0/artefacts/job-1/user/download",
           Reply(200, R"({"data":["{{base_url}}/zips/..%2F.zip","{{base_url}}/zips/ok.zip"]})"));
  ASSERT_FALSE(Zip());
  EXPECT_EQ(Tree(dir_.path()), (std::map<std::string, std::string>{{"artifacts/.zip", "PK-bytes"},
                                                                   {"artifacts/ok.zip", "PK-bytes"}}));
}

}  // namespace
}  // namespace cindral::artifactsmanager
