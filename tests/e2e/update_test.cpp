// The pre-run step and self-update end to end: a copy of the built binary in a
// temporary folder, updated from the in-process stand-in service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "demo_support.h"
#include "fakeservice/fakeservice.h"
#include "support/child_process.h"
#include "support/files.h"
#include "pkg/global/version.h"
#include "support/process.h"
#include "support/release_signing.h"
#include "support/temp_dir.h"
#include "validate_support.h"

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;
using fakeservice::Reply;
using testsupport::ReadFileBytes;

bool Has(const std::string& out, const std::string& part) { return out.find(part) != std::string::npos; }

const std::string kReleasePath = "/cindral/cli/9.9.9/linux/cindral";

// Prints its arguments and ends with the given code.
std::string ReleaseScript(int exit_code) {
  return "#!/bin/sh\necho \"release-script $*\"\nexit " + std::to_string(exit_code) + "\n";
}

void WriteExecutable(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    svc_.Set("GET", "/tovald/v1.0/featureflags", Reply(200, R"({"status":"success","data":[]})"));
    SetMax("9.9.9");
    fs::create_directories(dir_.path() / "bin");
    fs::create_directories(dir_.path() / "work");
    fs::create_directories(dir_.path() / "home");
    // The client built to trust the test release key.
    fs::copy_file(CINDRAL_TESTKEY_BINARY, Exe());
    original_ = ReadFileBytes(Exe());
  }

  void SetMax(const std::string& max) {
    svc_.Set("GET", "/tovald/v1.0/asset-version/cli",
             Reply(200, R"({"name":"cli","min":"0.0.1","max":")" + max + "\"}"));
  }

  // Serves content as the release of 9.9.9 (or of path), with its signature
  // unless another one is given.
  void ServeRelease(const std::string& content, std::optional<std::string> signature = std::nullopt,
                    const std::string& path = kReleasePath) {
    svc_.Set("GET", path, Reply(200, content).Type("application/octet-stream"));
    svc_.Set("GET", path + ".sig",
             Reply(200, signature.value_or(testsupport::SignRelease(content))).Type("application/octet-stream"));
  }

  std::string Exe() const { return (dir_.path() / "bin" / "cindral").string(); }
  fs::path Work() const { return dir_.path() / "work"; }

  std::map<std::string, std::string> Env(std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> env = {
        {"CI", "true"},
        {"HOME", (dir_.path() / "home").string()},
        {"CINDRAL_TEST_SERVICE_URL", svc_.BaseURL()},
        {"CINDRAL_WAIT_SCALE", "0.001"},
        {"BRS_ENV!", ""},
        {"CINDRAL_RESTARTED_BY_UPDATE!", ""},
        {"MV_USERNAME!", ""},
        {"MV_ACCESS_KEY!", ""},
    };
    for (const char* proxy : {"http_proxy!", "HTTP_PROXY!", "https_proxy!", "HTTPS_PROXY!", "all_proxy!",
                              "ALL_PROXY!", "ftp_proxy!", "no_proxy!", "NO_PROXY!"}) {
      env[proxy] = "";
    }
    for (auto& [k, v] : extra) {
      env.erase(k + "!");  // a value given here wins over the clean-up
      env[k] = v;
    }
    return env;
  }

  RunResult Update(std::vector<std::string> extra = {}, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args = {Exe(), "update", "-u", "upd-user", "-k", "upd-key"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProgram(args, Work().string(), Env(std::move(env)));
  }

  size_t Calls(const std::string& path) const { return svc_.RequestsTo("GET", path).size(); }
  bool AnyCallUnder(const std::string& prefix) const {
    for (const auto& r : svc_.Requests()) {
      if (r.path.starts_with(prefix)) return true;
    }
    return false;
  }
  // The files beside the executable other than itself.
  std::vector<std::string> Strays() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path() / "bin")) {
      if (e.path().filename() != "cindral") out.push_back(e.path().filename().string());
    }
    return out;
  }

  fakeservice::FakeService svc_;
  testsupport::TempDir dir_{"cindral-update"};
  std::string original_;
};

TEST_F(UpdateTest, DisabledUpdatesOnlyWarn) {
  auto r = Update({"--disable-updates"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "A new version of cindral-cli is available (9.9.9). Please update the binary")) << r.out;
  EXPECT_FALSE(AnyCallUnder("/cindral/cli/"));
  EXPECT_TRUE(std::regex_search(r.out, std::regex("Generating TraceID for tracking request: [0-9A-HJKMNP-TV-Z]{26} ")))
      << r.out;
}

TEST_F(UpdateTest, InstallsTheSignedReleaseAndRestartsIt) {
  std::string script = ReleaseScript(0);
  ServeRelease(script);
  auto r = Update({"--disable-updates=false"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "Current binary version " + std::string(global::kVersion) +
                             " is less than max upstream version 9.9.9."))
      << r.out;
  EXPECT_TRUE(Has(r.out, "Auto updating binary ...................\n"));
  EXPECT_TRUE(Has(r.out, "Update successfully installed. Restarting the binary..."));
  EXPECT_TRUE(Has(r.out, "release-script update -u upd-user -k upd-key --disable-updates=false\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("Error: Parent process exited gracefully.\n")) << r.out;
  EXPECT_FALSE(Has(r.out, "Generating TraceID")) << r.out;

  EXPECT_EQ(ReadFileBytes(Exe()), script);
  EXPECT_TRUE(Strays().empty());
  EXPECT_TRUE(fs::is_regular_file(Work() / "cindralupdate"));
  for (const std::string& path : {kReleasePath, kReleasePath + ".sig"}) {
    auto seen = svc_.RequestsTo("GET", path);
    ASSERT_EQ(seen.size(), 1u) << path;
    EXPECT_EQ(seen[0].BasicAuth(), std::make_pair(std::string("upd-user"), std::string("upd-key")));
  }
}

// A link planted under the marker's name is not followed: its target keeps its
// content, and the installed update still ends well.
TEST_F(UpdateTest, MarkerNeverFollowsALink) {
  ServeRelease(ReleaseScript(0));
  std::ofstream(Work() / "precious.txt") << "keep me";
  fs::create_symlink(Work() / "precious.txt", Work() / "cindralupdate");
  auto r = Update();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "Unable to write the update marker cindralupdate: ")) << r.out;
  EXPECT_TRUE(Has(r.out, "release-script update")) << r.out;
  EXPECT_EQ(ReadFileBytes((Work() / "precious.txt").string()), "keep me");
}

TEST_F(UpdateTest, RefusedReleasesLeaveTheExecutableAsItWas) {
  const std::string script = ReleaseScript(0);
  struct Case {
    const char* name;
    std::function<void()> serve;
    const char* code;
  };
  const Case cases[] = {
      {"signature of other bytes", [&] { ServeRelease(script, testsupport::SignRelease(script + "x")); },
       "ERR::BIN::UPD"},
      {"signature cut short", [&] { ServeRelease(script, testsupport::SignRelease(script).substr(0, 40)); },
       "ERR::BIN::UPD"},
      {"no signature", [&] {
         ServeRelease(script);
         svc_.Set("GET", kReleasePath + ".sig", Reply(404));
       }, "ERR::BIN::UPD"},
      {"no release", [&] { svc_.Set("GET", kReleasePath, Reply(404, "not here")); }, "ERR::HTTP::RESP"},
      // Held to the download ceiling, lowered to 64 KiB below.
      {"release without end", [&] { svc_.Set("GET", kReleasePath, Reply(200, script).Endless().Forever()); },
       "ERR::BIN::UPD"},
      {"release longer than announced", [&] {
         svc_.Set("GET", kReleasePath,
                  Reply(200, script).Endless().Header("Content-Length", std::to_string(script.size())).Forever());
       }, "ERR::BIN::UPD"},
  };
  for (const auto& c : cases) {
    svc_.ClearRoutes();
    svc_.Set("GET", "/tovald/v1.0/featureflags", Reply(200, R"({"status":"success","data":[]})"));
    SetMax("9.9.9");
    c.serve();
    auto r = Update({}, {{"CINDRAL_TEST_DOWNLOAD_CEILING", "65536"}});
    EXPECT_EQ(r.exit_code, 1) << c.name << ": " << r.out;
    EXPECT_TRUE(Has(r.out, c.code)) << c.name << ": " << r.out;
    EXPECT_TRUE(Has(r.out, "Unable to update binary: ")) << c.name;
    EXPECT_TRUE(Has(r.out, "Please ensure " + svc_.BaseURL() + " is reachable from your network.")) << c.name;
    EXPECT_FALSE(Has(r.out, "release-script")) << c.name;
    EXPECT_TRUE(ReadFileBytes(Exe()) == original_) << c.name;
    EXPECT_TRUE(Strays().empty()) << c.name;
    EXPECT_FALSE(fs::exists(Work() / "cindralupdate")) << c.name;
  }
}

// A bare name is found through PATH; the working directory's own "cindral"
// is neither replaced nor run.
TEST_F(UpdateTest, BareNameNeverRunsTheWorkingDirectorysFile) {
  std::string script = ReleaseScript(0);
  ServeRelease(script);
  std::string decoy = "#!/bin/sh\necho decoy-ran\ntouch decoy-ran\n";
  WriteExecutable(Work() / "cindral", decoy);
  auto env = Env({{"PATH", (dir_.path() / "bin").string() + ":/usr/bin:/bin"}});
  auto r = RunProgram({"/bin/sh", "-c", "exec cindral update -u upd-user -k upd-key"}, Work().string(), env);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "release-script update -u upd-user -k upd-key")) << r.out;
  EXPECT_FALSE(Has(r.out, "decoy-ran")) << r.out;
  EXPECT_FALSE(fs::exists(Work() / "decoy-ran"));
  EXPECT_EQ(ReadFileBytes(Work() / "cindral"), decoy);
  EXPECT_EQ(ReadFileBytes(Exe()), script);
}

TEST_F(UpdateTest, FailingChildMakesTheParentFail) {
  ServeRelease(ReleaseScript(2));
  auto r = Update({"-v"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "Child binary process exited with error: exit status 2")) << r.out;
  EXPECT_TRUE(Has(r.out, "Error: exit status 2")) << r.out;
}

// A release that still fails the version check restarts once, not forever.
TEST_F(UpdateTest, ProcessStartedByAnUpdateDoesNotUpdateAgain) {
  ServeRelease(original_);
  auto r = Update();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(Calls(kReleasePath), 1u) << r.out;
  EXPECT_TRUE(Has(r.out, "Not updating to 9.9.9 again: this process was started by an update")) << r.out;
  EXPECT_TRUE(Has(r.out, "Generating TraceID for tracking request: ")) << r.out;
  EXPECT_TRUE(r.out.ends_with("Error: Parent process exited gracefully.\n")) << r.out;
}

TEST_F(UpdateTest, EnvironmentRules) {
  // dev never updates, whatever the versions.
  auto r = Update({"--env", "dev"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_FALSE(AnyCallUnder("/cindral/cli/"));
  EXPECT_TRUE(Has(r.out, "Generating TraceID for tracking request: ")) << r.out;

  // Another environment than the build's installs its release of the same version.
  std::string script = ReleaseScript(0);
  SetMax(global::kVersion);
  std::string path = "/cindral/cli/" + std::string(global::kVersion) + "/linux/cindral";
  ServeRelease(script, std::nullopt, path);
  r = Update({"--env", "stage"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(Calls(path), 1u);
  EXPECT_EQ(ReadFileBytes(Exe()), script);
}

TEST_F(UpdateTest, FlagChecksComeBeforeAnyCall) {
  auto r = RunProgram({Exe(), "update", "-u", "u", "-k", "k", "--insecure"}, Work().string(), Env());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.out, "OnPrem host is required with insecure flag")) << r.out;
  EXPECT_TRUE(Has(r.out, "Error: Invalid flag\n")) << r.out;
  EXPECT_TRUE(svc_.Requests().empty());

  // ".env" is read by the job run only, after this step.
  std::ofstream(Work() / ".env") << "MV_USERNAME=dot-user\nMV_ACCESS_KEY=dot-key\n";
  r = RunProgram({Exe()}, Work().string(), Env());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.out, "ERR::NO::USER")) << r.out;
  EXPECT_TRUE(svc_.Requests().empty());
}

TEST_F(UpdateTest, AutoProxyReportsWithoutCredentials) {
  auto r = Update({"--auto-proxy", "--disable-updates"},
                  {{"https_proxy", "http://alice:s3cret@proxy.invalid:3128"}, {"NO_PROXY", "127.0.0.1"}});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "Detected https proxies: env|http://<username>:<password>@proxy.invalid:3128\n")) << r.out;
  EXPECT_FALSE(Has(r.out, "Detected http proxies")) << r.out;
  std::string log = ReadFileBytes((Work() / "cindral-cli.log").string());
  EXPECT_TRUE(Has(log, "Detected https proxies")) << log;
  for (const char* secret : {"alice", "s3cret"}) {
    EXPECT_FALSE(Has(r.out, secret)) << secret;
    EXPECT_FALSE(Has(log, secret)) << secret;
  }
}

TEST_F(UpdateTest, ServiceFailures) {
  // The feature list is optional: the step goes on.
  svc_.Set("GET", "/tovald/v1.0/featureflags", Reply(500).Forever());
  auto r = Update({"--disable-updates"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "Unable to fetch feature flags from API: ")) << r.out;
  EXPECT_TRUE(Has(r.out, "Generating TraceID for tracking request: ")) << r.out;

  // The version range is not.
  svc_.Set("GET", "/tovald/v1.0/asset-version/cli", Reply(500).Forever());
  r = Update({"--disable-updates"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "ERR::UP::VER")) << r.out;
  EXPECT_TRUE(Has(r.out, "Unable to fetch latest version from upstream  ")) << r.out;
  EXPECT_FALSE(Has(r.out, "Generating TraceID")) << r.out;
}

// While the parent waits, a terminate signal or a hangup sent to it reaches
// the child, and the parent ends with the child's outcome instead of leaving
// it running.
TEST_F(UpdateTest, ParentPassesStopSignalsToTheChild) {
  struct Case {
    const char* name;  // the signal's name for the shell's trap
    int signal;
  };
  for (const Case c : {Case{"TERM", SIGTERM}, Case{"HUP", SIGHUP}}) {
    SCOPED_TRACE(c.name);
    svc_.ClearLog();
    fs::remove(Exe());
    fs::copy_file(CINDRAL_TESTKEY_BINARY, Exe());
    const std::string got = std::string("child-got-") + c.name;
    // A child that the signal never reaches ends by itself, so a parent that
    // left it running does not keep the test waiting on its output for ever.
    ServeRelease("#!/bin/sh\ntrap 'echo " + got + "; exit 3' " + c.name + "\necho child-ready\n"
                 "i=0; while [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto env = Env();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      ::close(fds[0]);
      ::close(fds[1]);
      ::signal(SIGHUP, SIG_DFL);
      if (::chdir(Work().c_str()) != 0) _exit(127);
      for (const auto& [k, v] : env) {
        if (k.back() == '!') ::unsetenv(k.substr(0, k.size() - 1).c_str());
        else ::setenv(k.c_str(), v.c_str(), 1);
      }
      std::string exe = Exe();
      ::execl(exe.c_str(), exe.c_str(), "update", "-u", "u", "-k", "k", static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    bool signalled = false;
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      if (!signalled && Has(out, "child-ready")) {
        ::kill(pid, c.signal);
        signalled = true;
      }
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(signalled) << out;
    EXPECT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 1) << out;
    EXPECT_TRUE(Has(out, got)) << out;
    EXPECT_TRUE(Has(out, "Error: exit status 3")) << out;
  }
}

// The ids of the children of pid's main thread, as the system lists them
// (empty once pid is gone).
std::set<pid_t> ChildrenOf(pid_t pid) {
  std::set<pid_t> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t child; in >> child;) out.insert(child);
  return out;
}

// A stop signal that comes the instant the release exists, before the parent
// can have learned its id (it waits inside the start until the release runs):
// a watcher sends it to the parent as soon as the parent's main thread has a
// child other than the first one it had (the keeper, started with every
// command). That was when a parent that put its forwarding in place only
// after the start, or on one thread alone, died by the signal and left the
// release running without it. In every round the parent passes the signal on
// and ends with 1; the release never runs to its end alone.
TEST_F(UpdateTest, StopSignalTheInstantTheReleaseExistsReachesIt) {
  // Each round installs over a fresh link to the client, which the update
  // replaces by a rename.
  const fs::path pristine = dir_.path() / "pristine";
  fs::copy_file(Exe(), pristine);
  constexpr int kRounds = 10;
  for (const auto& [name, signal] : {std::pair{"TERM", SIGTERM}, std::pair{"HUP", SIGHUP}}) {
    // A release the signal never reaches ends by itself after 3 s, so that
    // a parent that left it running does not hold the test for long.
    ServeRelease(std::string("#!/bin/sh\ntrap 'exit 3' ") + name +
                 "\ni=0; while [ $i -lt 60 ]; do sleep 0.05; i=$((i+1)); done\necho release-ran-alone\n");
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(name) + ", round " + std::to_string(round));
      fs::remove(Exe());
      fs::create_hard_link(pristine, Exe());
      const std::vector<std::string> argv = {Exe(), "update", "-u", "upd-user", "-k", "upd-key"};
      const auto env = Env();
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      const pid_t pid = ::fork();
      if (pid == 0) ExecInChild(argv, Work().string(), env, fds[1], fds[0]);
      ::close(fds[1]);
      bool sent = false;
      std::jthread watcher([&, pid, signal = signal] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::optional<pid_t> first;
        while (std::chrono::steady_clock::now() < until && ::kill(pid, 0) == 0) {
          const std::set<pid_t> children = ChildrenOf(pid);
          if (!first && !children.empty()) first = *children.begin();
          if (first && std::any_of(children.begin(), children.end(), [&](pid_t c) { return c != *first; })) {
            ::kill(pid, signal);
            sent = true;
            return;
          }
        }
      });
      std::string out;
      char buf[4096];
      for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
      ::close(fds[0]);
      int status = 0;
      ::waitpid(pid, &status, 0);
      watcher.join();
      ASSERT_TRUE(sent) << out;
      EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << out;
      EXPECT_EQ(WEXITSTATUS(status), 1) << out;
      EXPECT_FALSE(Has(out, "release-ran-alone")) << out;
      // The release took it in its trap, or before it could set one.
      EXPECT_TRUE(Has(out, "Error: exit status 3") || Has(out, "Error: signal: ")) << out;
    }
  }
}

// A whole job of the demo project run by a release the update installs and
// restarts, the job held running on the service: each run restarts from a
// fresh copy of the client, leads a process group of its own and is
// returned once the release follows the job.
class RestartedRunTest : public UpdateTest {
 protected:
  static constexpr const char* kJobId = "8a6e0f5c-2b1d-4e7a-9c3f-5d2b7e9a1c04";

  void SetUp() override {
    UpdateTest::SetUp();
    ASSERT_EQ(svc_.LoadScenario(testsupport::ReadFile(kDemo / "scenario.json"), kDemo.string()), "");
    fs::copy(kDemo / "project", project_, fs::copy_options::recursive);
    SetMax("9.9.9");
    ServeRelease(ReadFileBytes(CINDRAL_TESTKEY_BINARY));
    const std::string running = std::string(R"({"jobId":")") + kJobId + R"(","status":"running"})";
    svc_.Set("GET", "/api/v1/sse/cindral",
             Reply::Stream({{"connection", "{}"}, {"JOB_UPDATED", running}}, fakeservice::StreamEnd::kHold).Forever());
    fs::copy_file(Exe(), pristine_);
  }

  // wrapper: the command the client runs under (its first word leads the
  // group); env: more of the client's environment.
  std::unique_ptr<ChildProcess> Tracking(const std::string& scale, std::vector<std::string> wrapper = {},
                                         std::map<std::string, std::string> env = {}) {
    svc_.ClearLog();
    fs::remove(Exe());
    fs::copy_file(pristine_, Exe());
    for (const std::string& a : {Exe(), std::string("-u"), std::string("e2e-user"), std::string("-k"),
                                 std::string("e2e-key"), std::string("-t"), project_.string()}) {
      wrapper.push_back(a);
    }
    env.insert({{"CINDRAL_WAIT_SCALE", scale}, {"TRIGGER_BY!", ""}, {"REPO_NAME!", ""}});
    auto child = std::make_unique<ChildProcess>(wrapper, Work().string(), Env(env), /*own_group=*/true);
    EXPECT_TRUE(ChildProcess::WaitUntil([&] { return !svc_.RequestsTo("GET", "/api/v1/sse/cindral").empty(); },
                                        std::chrono::seconds(60)))
        << child->OutputSoFar();
    return child;
  }

  const std::string abort_ = std::string("/orchestrator/v1.0/abort/") + kJobId;
  const fs::path project_ = dir_.path() / "project";
  const fs::path pristine_ = dir_.path() / "pristine";
};

// One stop signal sent to the whole process group while a run goes on in
// the release the update restarted, as CI runners and "kill %1" send it:
// the release has it twice, directly and passed on by the parent, and
// counts it once: one orderly wind-down that aborts the job, never the at
// once end of a second signal. Both end with 1.
TEST_F(RestartedRunTest, OneStopSignalToTheGroupIsOneStop) {
  for (const auto& [name, signal] : {std::pair{"INT", SIGINT}, std::pair{"TERM", SIGTERM}, std::pair{"HUP", SIGHUP},
                                     std::pair{"INT", SIGINT}}) {
    SCOPED_TRACE(name);
    auto child = Tracking("0.05");
    child->SignalGroup(signal);
    auto r = child->WaitFor(std::chrono::seconds(90));
    ASSERT_TRUE(r) << "the run did not end: " << child->OutputSoFar();
    EXPECT_EQ(r->exit_code, 1) << r->out;
    EXPECT_TRUE(Has(r->out, "Restarting the binary")) << r->out;
    EXPECT_FALSE(Has(r->out, "Stopped at once")) << r->out;
    EXPECT_EQ(svc_.RequestsTo("PUT", abort_).size(), 1u) << r->out;
  }
}

// The process the update restarted (of the parent's children, the one
// marked as restarted), as the system shows it; 0 when none is.
pid_t RestartedChild(pid_t parent) {
  std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
  for (pid_t child = 0; in >> child;) {
    std::ifstream env("/proc/" + std::to_string(child) + "/environ", std::ios::binary);
    for (std::string var; std::getline(env, var, '\0');) {
      if (var == "CINDRAL_RESTARTED_BY_UPDATE=1") return child;
    }
  }
  return 0;
}

// Two stops during a restart are two, however close, while the wind-down
// waits on an abort that the service never answers: the second, a second
// after the first, ends the run at once. One to the whole group, then one
// to the parent alone; one to the parent, then one to the release alone
// (one sender, one signal, each copy reaching the release once); and the
// other way round.
TEST_F(RestartedRunTest, AGroupStopAndAnotherAreTwo) {
  enum Target { kGroup, kParent, kRelease };
  struct Case {
    const char* name;
    Target first;
    Target second;
  };
  const Case cases[] = {{"to the group, then to the parent", kGroup, kParent},
                        {"to the parent, then to the release", kParent, kRelease},
                        {"to the release, then to the parent", kRelease, kParent}};
  svc_.Set("PUT", abort_, Reply(200, R"({"status":"success"})").Hang().Forever());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = Tracking("1");
    const pid_t release = RestartedChild(child->Pid());
    ASSERT_GT(release, 0) << child->OutputSoFar();
    auto send = [&](Target t) {
      if (t == kGroup) child->SignalGroup(SIGINT);
      if (t == kParent) child->Signal(SIGINT);
      if (t == kRelease) ::kill(release, SIGINT);
    };
    send(c.first);
    ASSERT_TRUE(
        ChildProcess::WaitUntil([&] { return !svc_.RequestsTo("PUT", abort_).empty(); }, std::chrono::seconds(20)))
        << child->OutputSoFar();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    send(c.second);
    const auto again = std::chrono::steady_clock::now();
    auto r = child->WaitFor(std::chrono::seconds(60));
    ASSERT_TRUE(r) << "the run did not end: " << child->OutputSoFar();
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(5)) << r->out;
    EXPECT_EQ(r->exit_code, 1) << r->out;
    EXPECT_TRUE(Has(r->out, "Stopped at once by a second stop signal")) << r->out;
  }
}

// One stop is one however the parent of a restarted run passes it on: a
// parent that passes it on as the signal itself, telling no sender (an
// earlier client that restarted into this one, or one that cannot see
// whether the release catches the tagged kind), a stop to the group; and
// coreutils' timeout, which sends the signal it gets to the client and
// then to the whole group, so that the parent has it twice. Each is one
// orderly wind-down that aborts the job once.
TEST_F(RestartedRunTest, OneStopPassedOnByAnyParentIsOneStop) {
  // Runs the client as if restarted, and passes each stop on as itself.
  const std::vector<std::string> plain_parent = {
      "/bin/bash", "-c",
      "CINDRAL_RESTARTED_BY_UPDATE=1 \"$0\" \"$@\" & c=$!\n"
      "for s in INT TERM HUP; do trap \"kill -$s $c\" $s; done\n"
      "while :; do wait $c; s=$?; kill -0 $c 2>/dev/null || exit $s; done"};
  struct Case {
    const char* name;
    std::vector<std::string> wrapper;
    int signal;
    bool group;  // else to the wrapper alone
  };
  const Case cases[] = {
      {"a plain parent, INT to the group", plain_parent, SIGINT, true},
      {"a plain parent, TERM to the group", plain_parent, SIGTERM, true},
      {"timeout's TERM", {"/usr/bin/timeout", "600"}, SIGTERM, false},
      {"timeout's TERM again", {"/usr/bin/timeout", "600"}, SIGTERM, false},
      {"timeout's HUP", {"/usr/bin/timeout", "600"}, SIGHUP, false},
  };
  svc_.Set("PUT", abort_, Reply(200, R"({"status":"success"})").Delay(std::chrono::milliseconds(2000)).Forever());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = Tracking("0.05", c.wrapper);
    if (c.group) {
      child->SignalGroup(c.signal);
    } else {
      child->Signal(c.signal);
    }
    auto r = child->WaitFor(std::chrono::seconds(90));
    ASSERT_TRUE(r) << "the run did not end: " << child->OutputSoFar();
    EXPECT_NE(r->exit_code, 0) << r->out;
    EXPECT_FALSE(Has(r->out, "Stopped at once")) << r->out;
    EXPECT_EQ(svc_.RequestsTo("PUT", abort_).size(), 1u) << r->out;
  }
}

// A stop while the update downloads the release (its reply held), or a kill:
// the update ends with 1 (or by the kill), and no temporary file of the
// release is left beside the program, after the kill too.
TEST_F(UpdateTest, StopDuringTheDownloadLeavesNoTemporaryFile) {
  svc_.Set("GET", kReleasePath, Reply(200, "release").Hang().Forever());
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
    SCOPED_TRACE(signal);
    svc_.ClearLog();
    ChildProcess child({Exe(), "update", "-u", "upd-user", "-k", "upd-key"}, Work().string(), Env());
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(ChildProcess::WaitUntil([&] { return Calls(kReleasePath) > 0 && !Strays().empty(); },
                                        std::chrono::seconds(30)))
        << child.OutputSoFar();
    child.Signal(signal);
    auto r = child.WaitFor(std::chrono::seconds(20));
    ASSERT_TRUE(r) << "the update did not end: " << child.OutputSoFar();
    EXPECT_EQ(r->exit_code, signal == SIGKILL ? 128 + SIGKILL : 1) << r->out;
    EXPECT_TRUE(ChildProcess::WaitUntil([&] { return Strays().empty(); }, std::chrono::seconds(10)))
        << ::testing::PrintToString(Strays());
    EXPECT_TRUE(ReadFileBytes(Exe()) == original_);
  }
}

// The client built without a release key (the README's build) cannot check
// a release, so it never installs one: it says a newer version exists and
// that it cannot update itself, and the command goes on; only "update" and an
// on-premises range that leaves it out end with an error.
class KeylessUpdateTest : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    fs::remove(Exe());
    fs::copy_file(CINDRAL_BINARY, Exe());
    original_ = ReadFileBytes(Exe());
    ServeRelease(ReleaseScript(0));
  }
  void ExpectNothingInstalled(const RunResult& r) {
    EXPECT_FALSE(AnyCallUnder("/cindral/cli/")) << r.out;
    EXPECT_FALSE(Has(r.out, "release-script")) << r.out;
    EXPECT_FALSE(Has(r.out, "Unable to update binary")) << r.out;
    EXPECT_TRUE(ReadFileBytes(Exe()) == original_);
  }
  const std::string cannot_ = "This build of cindral-cli cannot update itself: it was built without a release signing key";
};

TEST_F(KeylessUpdateTest, RunsGoOnWithTheWarning) {
  SetValidateRoutes(svc_);
  SetMax("9.9.9");
  fs::copy(kValidateFixtures / "valid.yaml", Work() / "cindral.yaml");
  auto r = RunProgram({Exe(), "--validate", "-u", "upd-user", "-k", "upd-key"}, Work().string(), Env());
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "A new version of cindral-cli is available (9.9.9). Please update the binary\n")) << r.out;
  EXPECT_TRUE(Has(r.out, cannot_ + "\n")) << r.out;
  EXPECT_TRUE(Has(r.out, kValidatedLine)) << r.out;
  ExpectNothingInstalled(r);
}

TEST_F(KeylessUpdateTest, UpdateCommandSaysSoAndFails) {
  auto r = Update();
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "A new version of cindral-cli is available (9.9.9). Please update the binary\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("Error: " + cannot_ + "\n")) << r.out;
  ExpectNothingInstalled(r);

  // With the version in range there is nothing to say.
  SetMax(global::kVersion);
  r = Update();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_FALSE(Has(r.out, "cannot update itself")) << r.out;
}

TEST_F(KeylessUpdateTest, OnPremisesRangeThatLeavesTheVersionOutEndsTheRun) {
  fakeservice::FakeService onprem(fakeservice::Options::Https());
  ASSERT_TRUE(onprem.Start());
  SetValidateRoutes(onprem);
  onprem.Set("GET", "/tovald/v1.0/asset-version/cli", Reply(200, R"({"name":"cli","min":"0.0.1","max":"0.0.2"})"));
  const std::string host = "localhost:" + std::to_string(onprem.Port());
  auto r = RunProgram({Exe(), "-u", "upd-user", "-k", "upd-key", "--insecure", "--onprem-host", host},
                      Work().string(), Env());
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "Error: Current binary version " + std::string(global::kVersion) +
                             " is not in range 0.0.1-0.0.2 of the on-premises host. " + cannot_ + "\n"))
      << r.out;
  EXPECT_FALSE(Has(r.out, "Generating TraceID")) << r.out;
  ExpectNothingInstalled(r);
  for (const auto& req : onprem.Requests()) EXPECT_FALSE(req.path.starts_with("/cindral/cli/")) << req.path;
}

}  // namespace
}  // namespace cindral::testing
