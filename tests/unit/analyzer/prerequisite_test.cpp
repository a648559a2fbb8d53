// The local API's prerequisite analysis: the probe of the service hosts, the
// checks of the analysed project and the runtime-version fix-ups.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "analyzer/urlanalyzer/urlanalyzer.h"
#include "fakeservice/client_seam.h"
#include "pkg/analyzer/prerequisite.h"
#include "pkg/global/global.h"
#include "support/faketool.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace cindral::pkganalyzer {
namespace {

namespace fs = std::filesystem;
using analyzer::core::AnalysisResult;
using Lines = std::vector<std::string>;

// Answers every look-up after a short pause, or fails them all; counts how
// many run at once.
class ProbeResolver : public analyzer::urlanalyzer::Resolver {
 public:
  // The flag holds for the resolver's whole life: either every look-up fails, or every one
  // succeeds with the same single address.
  explicit ProbeResolver(bool fail) : fail_(fail) {}
  // Each call raises inFlight, records any new peak in maxInFlight and holds for 5 ms so that
  // concurrent probes overlap. It then lowers inFlight before answering, so the peak reflects how
  // many look-ups the caller runs at once.
  analyzer::core::Result<std::vector<std::string>> LookupHost(const core::Context&, const std::string& host) override {
    int now = ++inFlight;
    // compare_exchange_weak reloads seen when it fails, so the loop stops once the peak is at
    // least now. With seen 3 and now 4 it stores 4. If another thread has meanwhile stored 5, seen
    // becomes 5 and the loop ends without lowering it.
    for (int seen = maxInFlight.load(); now > seen && !maxInFlight.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --inFlight;
    // The text begins with "lookup <host>", which the log check in the failing test matches after
    // "Error: ".
    if (fail_) return errs::Fail(errs::New("lookup " + host + ": no such host"));
    return std::vector<std::string>{"203.0.113.7"};
  }
  // The tests read these after the analysis. Both are atomic because the probes call LookupHost
  // from several threads.
  std::atomic<int> inFlight{0}, maxInFlight{0};

 private:
  bool fail_;
};

// Every checker the factory builds shares this one resolver, because the lambda holds the
// shared_ptr. The counts and the peak therefore add up over all checkers made during one analysis.
ProbeCheckerFactory With(std::shared_ptr<ProbeResolver> resolver) {
  return [resolver] { return analyzer::urlanalyzer::NewLocalURLAnalyzerWith(resolver); };
}

// The stand-in's address through the test seam, tables rebuilt around it.
class SeamTables {
 public:
  // The env_ member is initialised before this body runs, so the tables are rebuilt with the
  // override variable already in place.
  SeamTables() { global::RebuildTables(); }
  ~SeamTables() {
    // The scoped variable is ended first and the tables rebuilt after it, which leaves them as
    // they were and spares later tests the override. A plain member would only be ended after this
    // body, too late for the rebuild.
    env_.reset();
    global::RebuildTables();
  }

 private:
  std::optional<testsupport::ScopedEnv> env_{std::in_place, global::kServiceOverrideVariable, "http://127.0.0.1:9"};
};

// Only these two switches are set; every other setting keeps its default.
config::Config AnalysisSettings() {
  config::Config cfg;
  cfg.LocalResolver = true;
  cfg.HideFileTree = true;
  return cfg;
}

// With the override in place, the probe reports no failures and writes no log line.
TEST(PrerequisiteTest, ThroughTheSeamEveryServiceHostResolves) {
  SeamTables seam;
  fakeservice::CaptureLogger logger;
  auto failures = analyzeCXAccessibilityFromLocalSystem(logger, core::Context::Background());
  EXPECT_TRUE(failures.empty());
  EXPECT_TRUE(logger.Lines().empty());
}

TEST(PrerequisiteTest, UnresolvedServiceHostsAreAllListedAndNothingIsAnalysed) {
  fakeservice::CaptureLogger logger;
  auto resolver = std::make_shared<ProbeResolver>(/*fail=*/true);
  testsupport::TempDir project("cindral-prereq");  // empty: an analysis would fail
  // Every probe fails and the project is empty, yet no error comes back, because the unresolved
  // hosts end the check before any analysis.
  auto [result, err] = AnalyzePrerequisiteWith(AnalysisSettings(), logger, core::Context::Background(),
                                               project.str(), With(resolver));
  EXPECT_FALSE(err) << err.Text();
  ASSERT_TRUE(result.InaccessibleURLsCX);
  const auto& probes = global::ServiceProbeURLs();
  // Multisets compare regardless of order, which the concurrent probes leave open, while still
  // counting repeats.
  EXPECT_EQ(std::multiset<std::string>(result.InaccessibleURLsCX->begin(), result.InaccessibleURLsCX->end()),
            std::multiset<std::string>(probes.begin(), probes.end()));
  // The peak number of overlapping look-ups must not exceed kMaxServiceProbes.
  EXPECT_LE(resolver->maxInFlight.load(), static_cast<int>(kMaxServiceProbes));
  EXPECT_TRUE(logger.Has(lumber::Level::kInfo, "Error while analyzing URL: " + probes[0] + ", Error: lookup "));
  // The absence of this message shows that the project was never analysed.
  EXPECT_FALSE(logger.Has(lumber::Level::kInfo, "Analyzing project test environment"));

  // ordered_json keeps the keys in the order written, so the order itself can be checked.
  auto json = nlohmann::ordered_json::parse(model::MarshalJSON(result));
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  // The eleven keys of a plain analysis come first, then inaccessibleURLsCX last.
  EXPECT_EQ(keys, (Lines{"language", "runtimeVersion", "packageManager", "packageManagerVersion", "testFrameworks",
                         "privateRegistry", "privateEndpoints", "inaccessibleURLs", "externalReporters", "testFiles",
                         "langStat", "inaccessibleURLsCX"}));
  EXPECT_EQ(json["language"], "");
  // An analysis that never ran leaves the framework list unset, and it is written as null.
  EXPECT_TRUE(json["testFrameworks"].is_null());
  // By the comparison above this equals the size of the probe list, so 25 service hosts are
  // expected.
  EXPECT_EQ(json["inaccessibleURLsCX"].size(), 25u);
}

TEST(PrerequisiteTest, AResolvingMachineGetsTheCheckedAnalysis) {
  fakeservice::CaptureLogger logger;
  testsupport::FakeTools tools(/*isolated=*/true);
  // The fake dotnet answers --version with a line ending in CRLF, and anything else with the NuGet
  // lines.
  tools.Add("dotnet", "case \"$1\" in --version) printf '8.0.101\\r\\n' ;; *) printf 'NuGet Command Line\\n6.8.0.122\\n' ;; esac");
  const fs::path fixture = fs::path(CINDRAL_FIXTURES) / "analyze" / "csharp";
  auto resolver = std::make_shared<ProbeResolver>(/*fail=*/false);
  auto [result, err] = AnalyzePrerequisiteWith(AnalysisSettings(), logger, core::Context::Background(),
                                               fixture.string(), With(resolver));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(logger.Has(lumber::Level::kInfo, "Analyzing project test environment"));
  EXPECT_EQ(result.Language, "C#");
  // The runtime keeps its trailing carriage return: only the newline is removed, and C# gets no
  // fix-up.
  EXPECT_EQ(result.RuntimeVersion, "8.0.101\r");
  EXPECT_EQ(result.TestFrameworks, Lines{"nunit -> NUnit3TestAdapter"});
  // Every probe resolved, so the list is set but empty and is written as [] rather than null.
  EXPECT_EQ(result.InaccessibleURLsCX, Lines{});
  EXPECT_TRUE(model::MarshalJSON(result).ends_with(",\"inaccessibleURLsCX\":[]}"));

  // A failed analysis: an empty analysis, an empty list and the error.
  testsupport::TempDir empty("cindral-prereq-empty");
  // The same resolver serves a second run over an empty folder.
  auto [failed, why] = AnalyzePrerequisiteWith(AnalysisSettings(), logger, core::Context::Background(), empty.str(),
                                               With(resolver));
  ASSERT_TRUE(why);
  EXPECT_EQ(why.Text(), "No language detected");
  // After a failed analysis the result stays empty and TestFiles stays unset, while the URL list
  // is still set and empty.
  EXPECT_EQ(failed.Language, "");
  EXPECT_FALSE(failed.TestFiles);
  EXPECT_EQ(failed.InaccessibleURLsCX, Lines{});
}

// Runs checkProjectTestEnv on results built by hand. gradle is refused first, only the first
// framework entry decides the check, and the framework must suit the language. A passing check may
// rewrite the version fields.
TEST(PrerequisiteTest, ProjectChecksAndFixUps) {
  struct Case {
    const char* what;
    std::string language, manager;
    std::optional<Lines> frameworks;
    std::string runtime, managerVersion;
    std::string error;  // "" for none
    std::string wantRuntime, wantManagerVersion;
  };
  const std::string jdk17 =
      "openjdk version \"17.0.2\" 2022-01-18\nOpenJDK Runtime Environment (build 17.0.2+8-86)\n"
      "OpenJDK 64-Bit Server VM (build 17.0.2+8-86, mixed mode, sharing)\n";
  // JUnit5 matches junit regardless of letter case. The Java fix-up trims the JDK text to
  // "17.0.2", or turns "Unknown" into "", and it also runs for testng on JavaScript. cypress on
  // TypeScript drops the runtime's leading v and both newlines. Every failing case leaves both
  // versions untouched.
  const Case cases[] = {
      {"gradle even with a known framework", "Java", "gradle", Lines{"junit5 -> x"}, jdk17, "", "gradle not supported",
       jdk17, ""},
      {"no framework", "Java", "maven", std::nullopt, jdk17, "", "test framework not recognized", jdk17, ""},
      {"an empty framework list", "Java", "maven", Lines{}, jdk17, "", "test framework not recognized", jdk17, ""},
      {"an unknown first framework", "JavaScript", "npm", Lines{"mocha@10", "cypress@13"}, "v20.11.1\n", "",
       "test framework not recognized", "v20.11.1\n", ""},
      {"JUnit in any case takes the Java fix-up", "Java", "maven", Lines{"JUnit5 -> org.junit:x:5", "nunit -> y"}, jdk17,
       "", "", "17.0.2", ""},
      {"the second entry is never read", "C#", "nuget", Lines{"JUnit5 -> x", "nunit -> NUnit3TestAdapter"}, "8.0.101\r",
       "", "java not found", "8.0.101\r", ""},
      {"JavaScript passes the Java check", "JavaScript", "npm", Lines{"testng -> x"}, "Unknown", "", "", "", ""},
      {"cucumber outside Java", "Kotlin", "maven", Lines{"cucumber -> x"}, jdk17, "", "java not found", jdk17, ""},
      {"nunit on C# leaves the versions", "C#", "nuget", Lines{"nunit -> NUnit3TestAdapter"}, "8.0.101\r", "6.8\n", "",
       "8.0.101\r", "6.8\n"},
      {"nunit outside C#", "Java", "maven", Lines{"nunit -> x"}, jdk17, "", "c# not found", jdk17, ""},
      {"cypress on TypeScript", "TypeScript", "npm", Lines{"cypress@13.6.0"}, "v20.11.1\n", "10.2.4\n", "", "20.11.1",
       "10.2.4"},
      {"cypress outside JavaScript", "Java", "maven", Lines{"cypress@13"}, jdk17, "", "javascript/typescript not found",
       jdk17, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh logger for each case keeps one case's debug line from counting for the next.
    fakeservice::CaptureLogger logger;
    AnalysisResult r;
    r.Language = c.language;
    r.PackageManager = c.manager;
    r.TestFrameworks = c.frameworks;
    r.RuntimeVersion = c.runtime;
    r.PackageManagerVersion = c.managerVersion;
    errs::error err = checkProjectTestEnv(logger, r);
    // A null error compares as "", which matches the cases that expect none.
    EXPECT_EQ(err ? err.Text() : "", c.error);
    EXPECT_EQ(r.RuntimeVersion, c.wantRuntime);
    EXPECT_EQ(r.PackageManagerVersion, c.wantManagerVersion);
    // Only an entry that names no known framework is logged.
    EXPECT_EQ(logger.Has(lumber::Level::kDebug, "test framework not recognized"),
              c.frameworks && !c.frameworks->empty() && c.error == "test framework not recognized");
  }
}

// SetJavaVersion returns no error for any of these cases. It takes the third blank-separated
// field, quotes removed, from the last line that contains "version". It turns "Unknown" into ""
// and falls back to "11" when no such field exists.
TEST(PrerequisiteTest, JavaRuntimeVersionFixUp) {
  const std::pair<std::string, std::string> cases[] = {
      {"Unknown", ""},
      {"openjdk version \"17.0.2\" 2022-01-18\nOpenJDK Runtime Environment (build 17.0.2+8-86)\n", "17.0.2"},
      {"java version \"1.8.0_391\"\r\nJava(TM) SE Runtime Environment (build 1.8.0_391-b13)\r\n", "1.8.0_391"},
      {"openjdk version \"11\"\nlater version \t\"21\"  x\ntail", "21"},  // the last line naming a version
      {"Apache Maven 3.9.6\nJava home: /opt/jdk", "11"},                   // no version line
      {"openjdk version", "11"},                                         // too few fields
      {"", "11"},
  };
  // Each case starts from a fresh Java result.
  for (const auto& [runtime, want] : cases) {
    AnalysisResult r;
    r.Language = "Java";
    r.RuntimeVersion = runtime;
    EXPECT_FALSE(SetJavaVersion(r));
    EXPECT_EQ(r.RuntimeVersion, want) << runtime;
  }
}

}  // namespace
}  // namespace cindral::pkganalyzer
