/*
 * Tests two analyzer helpers. The pattern module splits user patterns into RE2 regexes and globs
 * and uses them to match or ignore test-file paths. The command runner from cmdutils::SharedRunner
 * captures both output streams, runs in a given folder, stops when its context is cancelled, and
 * does not resolve a bare tool name to a program in the current folder. EnvRestore undoes the
 * working-folder and PATH changes that the last test makes, so later tests in the same process see
 * the original environment.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <re2/re2.h>

#include "analyzer/cmdutils/cmdutils.h"
#include "analyzer/pattern/pattern.h"
#include "fakeservice/client_seam.h"
#include "support/temp_dir.h"
#include "support/slow_build.h"

namespace cindral::analyzer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(PatternTest, ExtractMatchersSplitsRegexAndGlob) {
  auto m = pattern::extractMatchers({"integration", "src/**/*.spec.js", "(unclosed", "[abc", "a{b"});
  // "integration" is both; "src/**/*.spec.js" only a glob ("**" is no valid
  // repetition); "(unclosed" only a glob; "[abc" neither; "a{b" only a regex.
  EXPECT_EQ(m.glob, (std::vector<std::string>{"integration", "src/**/*.spec.js", "(unclosed"}));
  // The regex list keeps input order and holds only the patterns RE2 compiled, so indexes 0 and 1
  // are the two that survived.
  ASSERT_EQ(m.regex.size(), 2u);
  EXPECT_EQ(m.regex[0]->pattern(), "integration");
  EXPECT_EQ(m.regex[1]->pattern(), "a{b");
}

TEST(PatternTest, IgnoreAndMatch) {
  fakeservice::CaptureLogger logger;
  // The first list drives Match and the second drives Ignore. The table shows that regexes are
  // searched anywhere in the path unless the user anchors them, while globs must cover the whole
  // path.
  auto matcher = pattern::NewTestFileMatcher(&logger, {"integration", "e2e/**/*.js"}, {"^legacy/", "**/*.snap.js"});
  const std::tuple<std::string, bool, bool> cases[] = {
      // path                        match  ignore
      {"src/integration/Flow.java", true, false},   // regex found anywhere
      {"e2e/a/b/c.js", true, false},                // glob over the whole path
      {"x/e2e/a.js", false, false},                 // glob is not found inside
      {"legacy/a.js", false, true},                 // regex anchored by the user
      {"src/legacy/a.js", false, false},
      {"a/b.snap.js", false, true},
      {"plain.java", false, false},
  };
  for (const auto& [path, match, ignore] : cases) {
    EXPECT_EQ(matcher->Match(path), match) << path;
    EXPECT_EQ(matcher->Ignore(path), ignore) << path;
  }
  // With no patterns at all, neither Match nor Ignore accepts any path.
  auto empty = pattern::NewTestFileMatcher(&logger, {}, {});
  EXPECT_FALSE(empty->Match("anything"));
  EXPECT_FALSE(empty->Ignore("anything"));
}

TEST(CommandRunnerTest, CapturesBothStreamsWithTheError) {
  // The shell writes one line to each stream and exits with status 3. Both captured streams
  // survive the failure, and the error text must carry the exit status.
  auto out = cmdutils::SharedRunner().Run(core::Context::Background(), "sh",
                                          {"-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(out.Stdout, "out\n");
  EXPECT_EQ(out.Stderr, "err\n");
  ASSERT_TRUE(out.Err);
  EXPECT_NE(out.Err.Text().find("3"), std::string::npos) << out.Err.Text();
  // SharedRunner must hand back the same instance every time, which is checked by comparing
  // addresses.
  EXPECT_EQ(&cmdutils::SharedRunner(), &cmdutils::SharedRunner());
}

TEST(CommandRunnerTest, RunsInTheGivenFolder) {
  testsupport::TempDir dir;
  auto out = cmdutils::SharedRunner().RunInDir(core::Context::Background(), dir.str(), "pwd", {});
  ASSERT_FALSE(out.Err) << out.Err.Text();
  // The pwd output ends in a newline, which substr drops. canonical resolves links, such as a
  // linked temp folder, so the two paths compare equal.
  EXPECT_EQ(fs::canonical(out.Stdout.substr(0, out.Stdout.size() - 1)), fs::canonical(dir.path()));
}

TEST(CommandRunnerTest, ContextEndStopsTheProgram) {
  // The canceller thread fires after 200 ms while sleep would run for 30 s, so a run that returns
  // an error inside kEndsWindow shows the child was ended rather than waited for. The jthread
  // joins when it goes out of scope.
  auto [ctx, cancel] = ::cindral::core::WithCancel(core::Context::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto out = cmdutils::SharedRunner().Run(ctx, "sleep", {"30"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(out.Err);
  EXPECT_LT(took, testsupport::kEndsWindow);
}

// Restores the working folder and PATH after a test changed them.
class EnvRestore {
 public:
  // Records the working folder, and PATH if it is set, at construction. The destructor puts the
  // folder back, ignoring errors through error_code, and unsets PATH when it was unset at the
  // start.
  EnvRestore() : cwd_(fs::current_path()) {
    if (const char* p = std::getenv("PATH")) path_ = p;
  }
  ~EnvRestore() {
    std::error_code ec;
    fs::current_path(cwd_, ec);
    if (path_) ::setenv("PATH", path_->c_str(), 1);
    else ::unsetenv("PATH");
  }

 private:
  fs::path cwd_;
  std::optional<std::string> path_;
};

TEST(CommandRunnerTest, NeverRunsAProgramFromTheWorkingFolder) {
  testsupport::TempDir dir;
  const fs::path marker = dir.path() / "ran";
  // Writes executable scripts named java and node into the temp folder. If either one ever runs,
  // it creates the marker file.
  for (const char* tool : {"java", "node"}) {
    const fs::path fake = dir.path() / tool;
    {
      std::ofstream f(fake);
      f << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
    }
    fs::permissions(fake, fs::perms::owner_all);
  }
  EnvRestore restore;
  fs::current_path(dir.path());
  // Each PATH value has an empty or "." entry, which a shell lookup treats as the current folder.
  // With the current folder set to the scripts' folder, neither Run nor RunInDir may pick those
  // scripts.
  for (const char* path : {":/usr/bin:/bin", "/usr/bin:/bin:", ".:/usr/bin", "/usr/bin::/bin"}) {
    ::setenv("PATH", path, 1);
    for (const char* tool : {"java", "node"}) {
      // The results are ignored here; only the absence of the marker matters.
      cmdutils::SharedRunner().Run(core::Context::Background(), tool, {"--version"});
      cmdutils::SharedRunner().RunInDir(core::Context::Background(), dir.str(), tool, {"--version"});
      EXPECT_FALSE(fs::exists(marker)) << "PATH=" << path << " ran ./" << tool;
    }
  }
  // A folder part is the caller's explicit choice and is honoured.
  auto out = cmdutils::SharedRunner().Run(core::Context::Background(), "./java", {});
  EXPECT_FALSE(out.Err) << out.Err.Text();
  // This shows the scripts do work when named with a folder, so the earlier absence of the marker
  // means something.
  EXPECT_TRUE(fs::exists(marker));
}

}  // namespace
}  // namespace cindral::analyzer
