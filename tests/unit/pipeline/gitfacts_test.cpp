// The git facts of a working copy, collected with the real git in temporary
// repositories, their JSON form, and their upload against the stand-in service.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>

#include "config/config.h"
#include "fakeservice/client_seam.h"
#include "fakeservice/fakeservice.h"
#include "pkg/core/storage.h"
#include "pkg/errs/errs.h"
#include "pkg/gitclient/gitclient.h"
#include "pkg/gitclient/gitinfo_manager.h"
#include "platform/process.h"
#include "support/process.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace cindral::gitclient {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Sets (or, with nullopt, removes) environment variables for one scope.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
      else unsetenv(it->first.c_str());
    }
  }
  void Set(const std::string& name, std::optional<std::string> value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

void WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

using testsupport::ReadFile;

class GitFactsTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto git = platform::LookPath("git");
    if (!git) GTEST_SKIP() << "git is not installed";
    git_ = *git;
    // Neither the machine's nor the user's git settings nor CI variables of
    // the test host may leak into the facts.
    fs::create_directories(tmp_.path() / "home");
    env_.Set("HOME", (tmp_.path() / "home").string());
    env_.Set("GIT_CONFIG_NOSYSTEM", "1");
    env_.Set("GIT_TRACE", std::nullopt);
    env_.Set("REPO_DIR", std::nullopt);
    for (auto name : CIVariables()) env_.Set(std::string(name), std::nullopt);
    repo_ = tmp_.path() / "repo";
    InitRepo();
  }

  // A new, empty repository at repo_ with its own user.
  void InitRepo() {
    fs::remove_all(repo_);
    fs::create_directories(repo_);
    Git({"init", "-q", "-b", "main"});
    Git({"config", "user.name", "Ada Config"});
    Git({"config", "user.email", "ada@config.example"});
  }

  // Runs git in the repository with fixed identities and dates.
  std::string Git(std::vector<std::string> args, const std::string& date = "2024-01-02T03:04:05+01:00") {
    args.insert(args.begin(), git_);
    auto r = testing::RunProgram(args, repo_.string(),
                                 {{"GIT_AUTHOR_NAME", "Ann Author"},
                                  {"GIT_AUTHOR_EMAIL", "ann@example.com"},
                                  {"GIT_AUTHOR_DATE", date},
                                  {"GIT_COMMITTER_NAME", "Carl Committer"},
                                  {"GIT_COMMITTER_EMAIL", "carl@example.com"},
                                  {"GIT_COMMITTER_DATE", date}});
    EXPECT_EQ(r.exit_code, 0) << args[1] << ": " << r.out;
    return r.out;
  }
  std::string Rev(const std::string& ref) {
    std::string out = Git({"rev-parse", ref});
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  void Commit(const std::string& file, const std::string& text, const std::string& message) {
    WriteFile(repo_ / file, text);
    Git({"add", file});
    Git({"commit", "-q", "-m", message});
  }

  std::optional<GitInfo> Facts(const std::string& target = "") {
    config::Config cfg;
    cfg.TargetDirectory = target.empty() ? repo_.string() : target;
    return Summary(core::Background(), cfg);
  }

  testsupport::TempDir tmp_{"cindral-gitfacts"};
  ScopedEnv env_;
  fs::path repo_;
  std::string git_;
};

TEST_F(GitFactsTest, FactsOfWorkingCopies) {
  struct Case {
    const char* name;
    std::function<void(GitFactsTest&, ScopedEnv&)> setup;  // repository and environment
    std::function<void(GitFactsTest&, const std::optional<GitInfo>&)> check;
  };
  const Case cases[] = {
      {"clean repository",
       [](GitFactsTest& t, ScopedEnv& env) {
         t.Commit("a.txt", "one\n", "first");
         t.Commit("a.txt", "one\ntwo\n", "second\n\nwith a body");
         env.Set("REPO_DIR", t.repo_.string());
       },
       [](GitFactsTest& t, const std::optional<GitInfo>& f) {
         ASSERT_TRUE(f);
         const gitCommit& c = f->LatestCommit;
         EXPECT_EQ(c.CommitID, t.Rev("HEAD"));
         EXPECT_EQ(c.CommitBody, "second\n\nwith a body");
         EXPECT_EQ(c.AuthorName, "Ann Author");
         EXPECT_EQ(c.AuthorEmail, "ann@example.com");
         EXPECT_EQ(c.AuthorDate, "2024-01-02T03:04:05+01:00");
         EXPECT_EQ(c.CommitterName, "Carl Committer");
         EXPECT_EQ(c.CommitterEmail, "carl@example.com");
         EXPECT_EQ(c.CommitDate, "2024-01-02T03:04:05+01:00");
         EXPECT_EQ(c.RefNames, "HEAD -> main");
         ASSERT_EQ(c.Parents.size(), 1u);
         EXPECT_EQ(c.Parents[0].CommitID, t.Rev("HEAD~1"));
         EXPECT_EQ(c.Parents[0].CommitBody, "first");
         EXPECT_TRUE(c.Parents[0].Parents.empty());
         EXPECT_EQ(f->Branch, "main");
         EXPECT_EQ(f->Pwd, t.repo_.string());
         EXPECT_TRUE(f->GitVersion.starts_with("git version ")) << f->GitVersion;
         EXPECT_EQ(f->Diff, t.Git({"show", "--format=", "HEAD"}));
         EXPECT_NE(f->Diff.find("+two"), std::string::npos);
       }},
      {"dirty working copy",
       [](GitFactsTest& t, ScopedEnv& env) {
         t.Commit("a.txt", "one\n", "first");
         t.Commit("a.txt", "one\ntwo\n", "second");
         WriteFile(t.repo_ / "a.txt", "one\ntwo\nthree\n\n");
         env.Set("REPO_DIR", t.repo_.string());
       },
       [](GitFactsTest& t, const std::optional<GitInfo>& f) {
         ASSERT_TRUE(f);
         const gitCommit& c = f->LatestCommit;
         EXPECT_EQ(c.CommitID, "dirty");
         EXPECT_EQ(c.CommitBody, "dirty");
         EXPECT_EQ(c.RefNames, "grafted");
         EXPECT_EQ(c.AuthorName, "Ada Config");
         EXPECT_EQ(c.CommitterEmail, "ada@config.example");
         // Now, as RFC 3339 with the local offset.
         const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))");
         EXPECT_TRUE(std::regex_match(c.AuthorDate, rfc3339)) << c.AuthorDate;
         EXPECT_EQ(c.CommitDate, c.AuthorDate);
         ASSERT_EQ(c.Parents.size(), 1u);
         EXPECT_EQ(c.Parents[0].CommitID, t.Rev("HEAD"));
         // The uncommitted changes exactly as git prints them, trailing blank line included.
         EXPECT_EQ(f->Diff, t.Git({"diff", "HEAD"}));
         EXPECT_TRUE(f->Diff.ends_with("+\n")) << f->Diff;
       }},
      {"merge at HEAD",
       [](GitFactsTest& t, ScopedEnv& env) {
         t.Commit("a.txt", "base\n", "base");
         t.Git({"checkout", "-q", "-b", "side"});
         t.Commit("b.txt", "side\n", "side work");
         t.Git({"checkout", "-q", "main"});
         t.Commit("c.txt", "main\n", "main work");
         t.Git({"merge", "-q", "--no-ff", "-m", "merge side", "side"});
         env.Set("REPO_DIR", t.repo_.string());
       },
       [](GitFactsTest& t, const std::optional<GitInfo>& f) {
         ASSERT_TRUE(f);
         ASSERT_EQ(f->LatestCommit.Parents.size(), 2u);
         std::string range = t.Rev("HEAD^1") + "..." + t.Rev("HEAD^2");
         EXPECT_EQ(f->Diff, t.Git({"diff", range}));
         EXPECT_NE(f->Diff.find("b.txt"), std::string::npos);
         EXPECT_EQ(f->Diff.find("c.txt"), std::string::npos);
       }},
      {"root commit",
       [](GitFactsTest& t, ScopedEnv& env) {
         t.Commit("a.txt", "one\n", "only");
         env.Set("REPO_DIR", t.repo_.string());
       },
       [](GitFactsTest&, const std::optional<GitInfo>& f) {
         ASSERT_TRUE(f);
         EXPECT_TRUE(f->LatestCommit.Parents.empty());
         auto j = json::parse(*MarshalJSON(*f));
         EXPECT_EQ(j["latest_commit"]["parents"], json::array());
       }},
      {"remote with user information",
       [](GitFactsTest& t, ScopedEnv& env) {
         t.Commit("a.txt", "one\n", "only");
         t.Git({"remote", "add", "origin", "https://u:p@host/r.git"});
         t.Git({"remote", "add", "up", "git@host:r.git"});
         env.Set("REPO_DIR", t.repo_.string());
       },
       [](GitFactsTest&, const std::optional<GitInfo>& f) {
         ASSERT_TRUE(f);
         EXPECT_EQ(json::parse(*MarshalJSON(*f))["remote_url"], "https://host/r.git");
       }},
      {"remote of the branch, scp-style",
       [](GitFactsTest& t, ScopedEnv& env) {
         t.Commit("a.txt", "one\n", "only");
         t.Git({"remote", "add", "origin", "https://host/origin.git"});
         t.Git({"remote", "add", "up", "git@host:r.git"});
         t.Git({"config", "branch.main.remote", "up"});
         env.Set("REPO_DIR", t.repo_.string());
       },
       [](GitFactsTest&, const std::optional<GitInfo>& f) {
         ASSERT_TRUE(f);
         EXPECT_EQ(f->RemoteURL, "git@host:r.git");
         EXPECT_EQ(json::parse(*MarshalJSON(*f))["remote_url"], "git@host:r.git");
       }},
      {"pipeline variables",
       [](GitFactsTest& t, ScopedEnv& env) {
         t.Commit("a.txt", "one\n", "only");
         t.Git({"remote", "add", "origin", "https://host/origin.git"});
         env.Set("TF_BUILD", "True");
         env.Set("BUILD_SOURCEBRANCHNAME", "feature");
         env.Set("BUILD_REPOSITORY_URI", "https://az:secret@dev.example/repo");
         env.Set("REPO_DIR", t.repo_.string());
       },
       [](GitFactsTest&, const std::optional<GitInfo>& f) {
         ASSERT_TRUE(f);
         EXPECT_EQ(f->Branch, "feature");
         auto j = json::parse(*MarshalJSON(*f));
         EXPECT_EQ(j["remote_url"], "https://dev.example/repo");
         EXPECT_EQ(j["env"]["BUILD_REPOSITORY_URI"], "https://dev.example/repo");
         EXPECT_EQ(j["env"]["TF_BUILD"], "True");
       }},
      {"CI repository wins",
       [](GitFactsTest& t, ScopedEnv& env) {
         t.Commit("a.txt", "one\n", "only");
         env.Set("TF_BUILD", "True");
         env.Set("BUILD_REPOSITORY_URI", "https://dev.example/repo");
         env.Set("CI", "true");
         env.Set("CI_REPOSITORY_URL", "https://gitlab-ci-token:tok@ci.example/g/r.git");
         env.Set("GITHUB_SHA", "");  // set but empty: not recorded
         env.Set("REPO_DIR", t.repo_.string());
       },
       [](GitFactsTest&, const std::optional<GitInfo>& f) {
         ASSERT_TRUE(f);
         EXPECT_EQ(f->Env.count("GITHUB_SHA"), 0u);
         auto j = json::parse(*MarshalJSON(*f));
         EXPECT_EQ(j["remote_url"], "https://ci.example/g/r.git");
         EXPECT_EQ(j["env"]["CI_REPOSITORY_URL"], "https://ci.example/g/r.git");
       }},
      {"lower-case pipeline switch is not the pipeline",
       [](GitFactsTest& t, ScopedEnv& env) {
         t.Commit("a.txt", "one\n", "only");
         env.Set("TF_BUILD", "true");
         env.Set("BUILD_SOURCEBRANCHNAME", "feature");
         env.Set("REPO_DIR", t.repo_.string());
       },
       [](GitFactsTest&, const std::optional<GitInfo>& f) {
         ASSERT_TRUE(f);
         EXPECT_EQ(f->Branch, "main");
       }},
      {"git not on the search path",
       [](GitFactsTest& t, ScopedEnv& env) {
         t.Commit("a.txt", "one\n", "only");
         env.Set("REPO_DIR", t.repo_.string());
         env.Set("PATH", (t.tmp_.path() / "home").string());
       },
       [](GitFactsTest&, const std::optional<GitInfo>& f) { EXPECT_FALSE(f); }},
      {"outside a repository",
       [](GitFactsTest& t, ScopedEnv& env) { env.Set("REPO_DIR", (t.tmp_.path() / "home").string()); },
       [](GitFactsTest&, const std::optional<GitInfo>& f) { EXPECT_FALSE(f); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InitRepo();
    ScopedEnv env;
    c.setup(*this, env);
    c.check(*this, Facts());
  }
}

// git runs in "REPO_DIR" when set, else in our working directory; "pwd" is
// the target directory either way.
TEST_F(GitFactsTest, RepoDirChoosesTheRepositoryNotTheTarget) {
  Commit("a.txt", "one\n", "in repo");
  fs::create_directories(tmp_.path() / "target");
  const std::string target = (tmp_.path() / "target").string();
  {
    ScopedEnv env;
    env.Set("REPO_DIR", repo_.string());
    auto f = Facts(target);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Pwd, target);
    EXPECT_EQ(f->LatestCommit.CommitID, Rev("HEAD"));
  }
  {
    ScopedCwd cwd(repo_);
    auto f = Facts(target);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Pwd, target);
    EXPECT_EQ(f->LatestCommit.CommitID, Rev("HEAD"));
  }
  {
    // The target is no repository, but git does not run there.
    ScopedEnv env;
    env.Set("REPO_DIR", "");
    ScopedCwd cwd(tmp_.path() / "home");
    EXPECT_FALSE(Facts(repo_.string()));
  }
}

// Traces and warnings go to git's standard error and never become facts.
TEST_F(GitFactsTest, TracingChangesNoFact) {
  Commit("a.txt", "one\n", "first");
  Commit("a.txt", "two\n", "second");
  WriteFile(repo_ / "a.txt", "three\n");
  ScopedEnv env;
  env.Set("REPO_DIR", repo_.string());
  auto plain = Facts();
  const std::string want_diff = Git({"diff", "HEAD"});
  env.Set("GIT_TRACE", "1");
  env.Set("GIT_TRACE_SETUP", "1");
  auto traced = Facts();
  ASSERT_TRUE(plain && traced);
  plain->LatestCommit.AuthorDate = plain->LatestCommit.CommitDate = "";
  traced->LatestCommit.AuthorDate = traced->LatestCommit.CommitDate = "";
  EXPECT_EQ(*MarshalJSON(*plain), *MarshalJSON(*traced));
  EXPECT_EQ(traced->Diff, want_diff);
  EXPECT_EQ(traced->Branch, "main");
}

TEST(GitFactsJSONTest, KeyOrderSortedEnvAndRemoteURLs) {
  GitInfo info;
  info.Pwd = "/w";
  info.Env = {{"USER", "me"},
              {"CI_REPOSITORY_URL", "git@host:g/r.git"},
              {"BUILD_REPOSITORY_URI", "https://x:y@dev.example/r"},
              {"CI", "true"}};
  info.GitVersion = "git version 2";
  info.RemoteURL = "ssh://git@host/r.git";
  info.Branch = "main";
  info.LatestCommit.CommitID = "abc";
  gitCommit parent;
  parent.CommitID = "p";
  info.LatestCommit.Parents.push_back(parent);
  info.Diff = "d";
  auto text = MarshalJSON(info);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"pwd":"/w","env":{"BUILD_REPOSITORY_URI":"https://dev.example/r","CI":"true",)"
            R"("CI_REPOSITORY_URL":"git@host:g/r.git","USER":"me"},"git_version":"git version 2",)"
            R"("remote_url":"ssh://host/r.git","branch":"main","latest_commit":{"sha":"abc","body":"",)"
            R"("author_name":"","author_email":"","authored_date":"","committer_name":"","committer_email":"",)"
            R"("committed_date":"","ref_names":"","parents":[{"sha":"p","body":"","author_name":"",)"
            R"("author_email":"","authored_date":"","committer_name":"","committer_email":"",)"
            R"("committed_date":"","ref_names":"","parents":[]}]},"diff":"d"})");

  struct Case {
    std::string remote, want;
  };
  for (const Case& c : {Case{"https://u:p@host/r.git", "https://host/r.git"},
                        Case{"https://user@host:8443/r.git", "https://host:8443/r.git"},
                        Case{"git@host:r.git", "git@host:r.git"}, Case{"", ""},
                        Case{"https://host/a@b", "https://host/a@b"}}) {
    info.RemoteURL = c.remote;
    EXPECT_EQ(json::parse(*MarshalJSON(info))["remote_url"], c.want) << c.remote;
  }
  // A commit message that is not UTF-8 does not stop the facts.
  info.LatestCommit.CommitBody = "caf\xe9";
  EXPECT_TRUE(MarshalJSON(info));
}

// What the storage got: the file's mode and content at upload time.
struct StorageDouble : core::Storage {
  struct Seen {
    std::string kind, source, link, content;
    unsigned mode = 0;
  };
  std::shared_ptr<std::vector<Seen>> seen = std::make_shared<std::vector<Seen>>();
  std::string kind;
  errs::error fail;
  errs::error Upload(const core::Context&, const std::string& source, const std::string& link) override {
    struct stat st {};
    ::lstat(source.c_str(), &st);
    seen->push_back({kind, source, link, ReadFile(source), static_cast<unsigned>(st.st_mode & 07777)});
    return fail;
  }
};

class GitFactsUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    seam_.emplace(svc_.BaseURL());
    cfg_.Env = "prod";
    cfg_.User = "gu";
    cfg_.Key = "gk";
    info_.Pwd = "/w";
    info_.RemoteURL = "https://u:p@host/r.git";
    info_.LatestCommit.CommitID = "abc";
    info_.Diff = "diff --git a/x b/x\n+secret line\n";
  }
  void TearDown() override {
    seam_.reset();
    svc_.Stop();
  }
  std::unique_ptr<core::GitInfoManager> Manager(errs::error storage_fails = nullptr) {
    return NewGitInfoManager(&cfg_, &log_, nullptr,
                             [seen = seen_, storage_fails](const std::string& kind, lumber::Logger*,
                                                           const config::Config&, terminal::TerminalHelper*) {
                               auto s = std::make_unique<StorageDouble>();
                               s->seen = seen;
                               s->kind = kind;
                               s->fail = storage_fails;
                               return s;
                             });
  }

  fakeservice::FakeService svc_;
  std::optional<fakeservice::ScopedServiceSeam> seam_;
  fakeservice::CaptureLogger log_;
  config::Config cfg_;
  GitInfo info_;
  std::shared_ptr<std::vector<StorageDouble::Seen>> seen_ = std::make_shared<std::vector<StorageDouble::Seen>>();
};

TEST_F(GitFactsUploadTest, DiffThroughPrivateFileFactsToTheJobAPI) {
  svc_.Set("POST", "/tovald/v1.0/job/J/gitinfo", fakeservice::Reply(200, "{}"));
  auto err = Manager()->UploadGitInfo(core::Background(), "J", info_, "https://acct.blob.example/c/git.diff?sig=1",
                                      "azure");
  ASSERT_FALSE(err) << err.Text();

  ASSERT_EQ(seen_->size(), 1u);
  const auto& up = seen_->front();
  EXPECT_EQ(up.kind, "AZURE");
  EXPECT_EQ(up.link, "https://acct.blob.example/c/git.diff?sig=1");
  EXPECT_EQ(up.content, info_.Diff);
  EXPECT_EQ(up.mode, 0600u);
  EXPECT_NE(up.source, (fs::temp_directory_path() / "git.diff").string());
  EXPECT_FALSE(fs::exists(fs::symlink_status(up.source))) << "the diff file is removed after the upload";

  auto posts = svc_.RequestsTo("POST", "/tovald/v1.0/job/J/gitinfo");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].BasicAuth(), std::make_pair(std::string("gu"), std::string("gk")));
  EXPECT_EQ(posts[0].Header("Content-Type"), "");
  auto body = json::parse(posts[0].body);
  EXPECT_EQ(body["diff"], "");
  EXPECT_EQ(body["remote_url"], "https://host/r.git");
  EXPECT_EQ(body["latest_commit"]["sha"], "abc");
}

TEST_F(GitFactsUploadTest, FailuresAreReported) {
  // Only 200 is success.
  svc_.Set("POST", "/tovald/v1.0/job/J/gitinfo", fakeservice::Reply(201, "created"));
  auto err = Manager()->UploadGitInfo(core::Background(), "J", info_, "https://b/l", "");
  EXPECT_EQ(errs::CodeOf(err), "ERR::HTTP::RESP") << err.Text();
  EXPECT_TRUE(log_.Has(lumber::Level::kDebug,
                       "error saving git_info on Cindral systems. Status: 201, Response: created"));

  // A server that keeps failing is a connection problem, not a reply.
  svc_.Set("POST", "/tovald/v1.0/job/J/gitinfo", fakeservice::Reply(503).Forever());
  err = Manager()->UploadGitInfo(core::Background(), "J", info_, "https://b/l", "");
  EXPECT_EQ(errs::CodeOf(err), "ERR:HTTP:HOST") << err.Text();

  // A failed diff upload stops before the job API, and leaves no file behind.
  svc_.ClearLog();
  err = Manager(errs::New("upload refused"))->UploadGitInfo(core::Background(), "J", info_, "https://b/l", "");
  EXPECT_EQ(err.Text(), "upload refused");
  EXPECT_TRUE(svc_.Requests().empty());
  EXPECT_FALSE(fs::exists(fs::symlink_status(seen_->back().source)));
}

TEST(GitFactsStorageKindTest, LinkAndTypeRule) {
  struct Case {
    const char* link;
    const char* type;
    const char* want;
  };
  const Case cases[] = {
      {"https://storage.googleapis.com/b/o", "", "GCP"},
      {"https://x.example/o", "gcp", "GCP"},
      {"https://x.example/o", "GCP", "GCP"},
      {"https://b.s3.amazonaws.com/o", "AZURE", "S3"},
      {"https://minio.local/o", "", "S3"},
      {"https://x.example/o", "aws", "S3"},
      {"https://x.example/o", "s3", "S3"},
      {"https://acct.blob.core.example/o", "", "AZURE"},
      {"https://x.example/o", "azure", "AZURE"},
      // The link's host rule for GCP comes before the type's S3.
      {"https://storage.googleapis.com/b/o", "S3", "GCP"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::StorageKindFor(c.link, c.type), c.want) << c.link << " " << c.type;
}

}  // namespace
}  // namespace cindral::gitclient
