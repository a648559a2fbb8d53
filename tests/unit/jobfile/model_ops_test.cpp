// Operations of the job record and the execution-plan print.
#include <gtest/gtest.h>

#include <cstdlib>

#include "config/config.h"
#include "pkg/core/context.h"
#include "pkg/core/models/codec.h"
#include "pkg/global/global.h"
#include "pkg/lumber/logger.h"
#include "pkg/requests/requests.h"
#include "pkg/utils/terminal/terminal.h"
#include "support/capture_logger.h"

namespace cindral::models {
namespace {

using CaptureLogger = testsupport::CaptureLogger;

// Same helper as the merge test: a decode failure is reported but yields a default record.
BriselYamlConfig Yaml(const std::string& text) {
  auto r = DecodeYaml(text);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : BriselYamlConfig{};
}

// The table fits ceil(tasks / testsPerTunnel) capped at 10. For example, 25/10 gives 3, 200/10
// gives 20 and is capped to 10, and 25/5 gives 5. A testsPerTunnel of 0 or below behaves like 10.
// A matrix replaces concurrency with its combination count: 2×3 = 6 gives 1, and an empty axis
// gives 0. An empty job still gives 1.
TEST(JobRecordOps, GetTunnelCount) {
  struct Case {
    const char* yaml;
    int testsPerTunnel;
    int want;
  };
  const Case cases[] = {
      {"concurrency: 25\n", 10, 3},
      {"concurrency: 200\n", 10, 10},
      {"concurrency: 5\nmatrix: {os: [a, b], browser: [c, d, e]}\n", 10, 1},
      {"matrix: {os: [a, b], browser: []}\nconcurrency: 3\n", 10, 0},
      {"concurrency: 25\n", 0, 3},
      {"concurrency: 25\n", -4, 3},
      {"concurrency: 25\n", 5, 5},
      {"", 10, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Yaml(c.yaml).GetTunnelCount(c.testsPerTunnel), c.want) << c.yaml << " t=" << c.testsPerTunnel;
  }
  // With 40 discovered groups and no concurrency, the groups are the task count: 40/10 = 4.
  BriselYamlConfig groups;
  groups.TestDiscoveryResult2D.assign(40, {"t"});
  EXPECT_EQ(groups.GetTunnelCount(10), 4);
}

// Several rules appear in the table. testsPerTunnel is taken only from an integer and otherwise
// falls back to 10, so a quoted "4" and 2.5 both give 10. A V3 discovery result is counted ahead
// of the 2D one (1, not 2). Pre stages start at 1 and grow with pre, dataJsonPath and runtime.
// Dependent scenarios need a non-empty list, so a string or an empty list gives false. Hybrid
// needs matrix plus autosplit, and JMeter is matched case-sensitively.
TEST(JobRecordOps, CountsAndTests) {
  struct Case {
    const char* yaml;
    int testsPerTunnel, discovered, pre, post;
    bool dependent, hybrid, jmeter;
  };
  const Case cases[] = {
      {"", 10, 0, 1, 0, false, false, false},
      {"tunnelOpts: {testsPerTunnel: 4}\ntestDiscoveryResult2D: [[a, b], [c]]\npre: [x]\npost: [y]\n", 4, 3, 2, 1,
       false, false, false},
      {"tunnelOpts: {testsPerTunnel: \"4\"}\ntestDiscoveryResultV3: [a]\ntestDiscoveryResult2D: [[a, b]]\n", 10, 1, 1,
       0, false, false, false},
      {"tunnelOpts: {testsPerTunnel: 2.5}\ndataJsonPath: [a, b]\nruntime: {language: java}\n", 10, 0, 4, 0, false,
       false, false},
      {"testDiscovery: {dependentScenariosJsonPaths: [d.json]}\nmatrix: {os: [a]}\nautosplit: true\n", 10, 0, 1, 0,
       true, true, false},
      {"testDiscovery: {dependentScenariosJsonPaths: d.json}\nperformance: {type: jmeter}\n", 10, 0, 1, 0, false,
       false, true},
      {"testDiscovery: {dependentScenariosJsonPaths: []}\nperformance: {type: JMeter}\n", 10, 0, 1, 0, false, false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    BriselYamlConfig cfg = Yaml(c.yaml);
    EXPECT_EQ(cfg.GetTestsPerTunnel(), c.testsPerTunnel);
    EXPECT_EQ(cfg.TotalDiscoveredTests(), c.discovered);
    EXPECT_EQ(cfg.TotalPreStagesPerTask(), c.pre);
    EXPECT_EQ(cfg.TotalPostStagesPerTask(), c.post);
    EXPECT_EQ(cfg.IsDependentScenariosEnabled(), c.dependent);
    EXPECT_EQ(cfg.IsHybridMode(), c.hybrid);
    EXPECT_EQ(cfg.IsJMeter(), c.jmeter);
  }
  // IsPointThree is an exact string comparison, so a trailing space fails.
  BriselYamlConfig v;
  v.Version = "0.3";
  EXPECT_TRUE(v.IsPointThree());
  v.Version = "0.3 ";
  EXPECT_FALSE(v.IsPointThree());
}

TEST(JobRecordOps, TunnelNamesAndDiscoveryV2) {
  // Only the first of several tunnel names is returned.
  BriselYamlConfig cfg = Yaml("tunnelNames: [a, b, c]\ntestDiscoveryResult: [t1, t2]\ntestDiscoveryResult2D: [[g]]\n");
  EXPECT_EQ(cfg.GetTunnelNames(), StringList{"a"});
  // Each v1 test is appended as its own one-element group after the existing groups, and the v1
  // list itself is left in place.
  cfg.ConvertToTestDiscoveryV2();
  EXPECT_EQ(cfg.TestDiscoveryResult2D, (std::vector<StringList>{{"g"}, {"t1"}, {"t2"}}));
  EXPECT_EQ(cfg.TestDiscoveryResult, (StringList{"t1", "t2"}));

  // With no names configured, each call makes a fresh random 16-letter name, so two calls are
  // expected to differ.
  BriselYamlConfig none;
  auto first = none.GetTunnelNames();
  auto second = none.GetTunnelNames();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].size(), 16u);
  for (char ch : first[0]) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(ch)));
  EXPECT_NE(first, second);
}

// Each case decodes the matrix text with the artefact list appended. variable means some artefact
// name uses $ with a real matrix key, whatever its position in the list. invalid is set only when
// $ references appear and none of them names a matrix key.
TEST(JobRecordOps, VariableArtefactNames) {
  const char* matrix = "matrix: {browser: [c]}\n";
  auto check = [&](const std::string& artefacts, bool variable, bool invalid) {
    BriselYamlConfig cfg = Yaml(matrix + artefacts);
    auto r = HasVariableArtefactName(cfg);
    EXPECT_EQ(r.variable, variable) << artefacts;
    EXPECT_EQ(r.invalid, invalid) << artefacts;
  };
  check("uploadArtefacts: [{name: rep-$browser}, {name: rep-$nokey}]\n", true, false);
  check("uploadArtefacts: [{name: rep-$nokey}, {name: rep-$browser}]\n", true, false);
  check("uploadArtefacts: [{name: rep-$nokey}]\n", false, true);
  check("uploadArtefacts: [{name: plain}]\n", false, false);
}

// Email settings are copied from upload artefacts into globalPost. The uploadArtifacts spelling
// wins when both spellings are present. Local mode or disableEmail leaves To empty, and an
// explicit globalPost.email.to is kept.
TEST(JobRecordOps, GlobalPostEmailFromArtefacts) {
  struct Case {
    const char* yaml;
    StringList to;
  };
  const Case cases[] = {
      {"uploadArtefacts: [{name: a, email: {to: [x@y.io], linkValidity: 3}}]\n", {"x@y.io"}},
      {"uploadArtefacts: [{name: a, email: {to: [x@y.io]}}]\nuploadArtifacts: [{name: b, email: {to: [b@y.io]}}]\n",
       {"b@y.io"}},
      {"uploadArtefacts: [{name: a, email: {to: [x@y.io]}}]\nglobalPost: {mode: local}\n", {}},
      {"uploadArtefacts: [{name: a, email: {to: [x@y.io]}}]\nglobalPost: {disableEmail: true}\n", {}},
      {"uploadArtefacts: [{name: a, email: {to: [x@y.io]}}]\nglobalPost: {email: {to: [own@y.io]}}\n", {"own@y.io"}},
  };
  for (const auto& c : cases) {
    const std::string text = c.yaml;
    // A globalPost holding only a template path is appended when the case has none, so To starts
    // empty and the copy is what fills it.
    BriselYamlConfig cfg = Yaml(text.find("globalPost") != std::string::npos
                                    ? text
                                    : text + "globalPost: {email: {templatePath: keep.html}}\n");
    cfg.PopulateGlobalPostEmailFromUploadArtifacts();
    EXPECT_EQ(cfg.GlobalPost.Email.Email.To, c.to) << c.yaml;
  }
  // The copy keeps an existing templatePath while still taking linkValidity (3) from the artefact.
  BriselYamlConfig keep = Yaml(
      "uploadArtefacts: [{name: a, email: {to: [x@y.io], linkValidity: 3}}]\nglobalPost: {email: {templatePath: t.html}}\n");
  keep.PopulateGlobalPostEmailFromUploadArtifacts();
  EXPECT_EQ(keep.GlobalPost.Email.TemplatePath, "t.html");
  EXPECT_EQ(keep.GlobalPost.Email.Email.LinkValidity, 3);
}

TEST(JobRecordOps, HeaderVariables) {
  // Header vars become string lists: a scalar gives a one-element list, list items are each turned
  // to text, and numbers and booleans appear as their literal text. An unknown name gives an empty
  // list.
  auto header = FromYamlText<YamlPreProcessPayload>("vars:\n  A: one\n  B: [x, y]\n  C: 5\n  D: true\n  E: [1, z]\n");
  ASSERT_TRUE(header);
  EXPECT_EQ(header->VarsWithBackwardSupport("A"), StringList{"one"});
  EXPECT_EQ(header->VarsWithBackwardSupport("B"), (StringList{"x", "y"}));
  EXPECT_EQ(header->VarsWithBackwardSupport("C"), StringList{"5"});
  EXPECT_EQ(header->VarsWithBackwardSupport("D"), StringList{"true"});
  EXPECT_EQ(header->VarsWithBackwardSupport("E"), (StringList{"1", "z"}));
  EXPECT_TRUE(header->VarsWithBackwardSupport("missing").empty());
  auto all = header->AllVarsWithBackwardSupport();
  EXPECT_EQ(all.size(), 5u);
  // OldVars goes the other way, turning each string list back into an Any array of strings.
  AnyMap old = YamlPreProcessPayload::OldVars({{"A", {"1", "2"}}});
  EXPECT_EQ(old.at("A"), Any(Any::Array{Any("1"), Any("2")}));
}

// Only the ios/xcui framework triggers the warning. The maven call must add no line, so exactly
// one warn-level line is expected.
TEST(JobRecordOps, WarnUnsupportedCapability) {
  CaptureLogger log;
  terminal::TerminalHelper th(&log, true);
  BriselYamlConfig cfg;
  cfg.Framework.Name = "ios/xcui";
  cfg.WarnUnsupportedCapability(log, th);
  cfg.Framework.Name = "maven";
  cfg.WarnUnsupportedCapability(log, th);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].first, lumber::Level::kWarn);
  EXPECT_NE(log.lines[0].second.find("WARN"), std::string::npos);
  EXPECT_NE(log.lines[0].second.find(": Screenshot download is currently not supported in Espresso/XCUI."),
            std::string::npos);
}

TEST(JobRecordOps, SlackChannelIsOneEscapedSegment) {
  struct Sent {
    std::string method, url, user, key;
  };
  std::vector<Sent> sent;
  // SendRequest is a swappable function object. The test replaces it with a recorder that answers
  // with the adjustable status, then puts the original back at the end.
  auto saved = requests::SendRequest;
  int status = 200;
  requests::SendRequest = [&](const core::Context&, std::string_view method, std::string_view url, std::string_view,
                              const requests::Query&, std::string_view user, std::string_view key) {
    sent.push_back({std::string(method), std::string(url), std::string(user), std::string(key)});
    requests::Response r;
    r.Status = status;
    return r;
  };
  config::Config settings;
  settings.Env = "prod";
  settings.User = "u";
  settings.Key = "k";
  // The base URL is looked up by settings.Env, so registering it under "prod" decides the
  // request's host.
  global::TovaldBaseURL()["prod"] = "https://api.test";
  core::Context ctx = core::Background();
  CaptureLogger log;

  // With no SlackChannel set, no request is sent at all.
  BriselYamlConfig none;
  none.SetCustomSlackChannel(ctx, settings, log, "job1");
  EXPECT_TRUE(sent.empty());

  BriselYamlConfig cfg;
  cfg.SlackChannel = "qa/../x?y #1";
  cfg.SetCustomSlackChannel(ctx, settings, log, "job1");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // The whole channel is percent-encoded into a single path segment: / becomes %2F, ? becomes %3F,
  // a space becomes %20 and # becomes %23, while dots stay. The job id follows as the next
  // segment.
  EXPECT_EQ(sent[0].url, "https://api.test/v1.0/slack/notify/qa%2F..%2Fx%3Fy%20%231/job1");
  // The raw, unencoded channel is also exported into the job's environment.
  EXPECT_EQ(cfg.Env.at("CINDRAL_SLACK_CHANNEL"), "qa/../x?y #1");
  EXPECT_TRUE(log.lines.empty());

  // Only status 200 counts as success. Any other status, 201 included, logs one failure line
  // carrying the status and a nil error.
  status = 201;
  cfg.SetCustomSlackChannel(ctx, settings, log, "job1");
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].second.find("Failed to set custom slack channel: StatusCode - 201 Error - <nil>"),
            std::string::npos);
  requests::SendRequest = saved;
}

// An empty record prints just the header and "Report: disabled", with a blank line at each end.
TEST(ExecutionPlan, EmptyRecord) {
  CaptureLogger log;
  terminal::TerminalHelper th(&log, true);
  BriselYamlConfig cfg;
  cfg.PrettyPrint(log, th);
  EXPECT_EQ(log.Text(), "\nExecution Plan\nReport:    disabled\n\n");
}

TEST(ExecutionPlan, Golden) {
  CaptureLogger log;
  terminal::TerminalHelper th(&log, true);
  BriselYamlConfig cfg = Yaml(R"(
matrix: {os: [linux]}
autosplit: true
sourcePayload: {platform: git, gitProvider: github}
parallelism: 5
macParallelism: 2
runson: linux
concurrency: 3
failFast: {maxNumberOfTests: 4}
framework:
  name: maven
  flags: [-X, -e]
  additional_args: {discoveryCommand: find}
report: true
uploadArtefacts:
  - {name: logs, path: [a.log, b/]}
  - {name: one, path: [r.html]}
cacheDirectories: [.m2]
dataJsonPath: [d.json]
jobLabel: [team-a, HIGH, low]
captureCSVResult: true
)");
  cfg.PrettyPrint(log, th);
  // Mode is hybrid because matrix and autosplit are both set. Mac parallelism is printed before
  // the default. discoveryLevel is listed, empty, ahead of discoveryCommand, and discoveryType is
  // printed even when blank. An artefact with several paths gets one line per path, while a single
  // path is printed inline. Of the labels, HIGH is chosen as the priority and printed lowercased.
  const char* want =
      "\nExecution Plan\n"
      "Mode:    hybrid\n"
      "Source Payload Platform:    git\n"
      "Source Payload Git Provider:    github\n"
      "Source Payload URL:    \n"
      "Source Payload Verify SSL certificate:    true\n"
      "Parallelism:     Mac - 2  Default - 5\n"
      "Runson:    linux\n"
      "Concurrency:    3\n"
      "Fail Fast:\n"
      "    Max Number of Tests:    4\n"
      "Framework:\n"
      "    Name:    maven\n"
      "    Flags:\n"
      "        -X\n"
      "        -e\n"
      "    Additional Args:\n"
      "        discoveryLevel: \n"
      "        discoveryCommand: find\n"
      "    discoveryType:    \n"
      "Report:    enabled\n"
      "Artefacts:\n"
      "    logs\n"
      "        a.log\n"
      "        b/\n"
      "    one:    r.html\n"
      "    performanceStats:    performanceStats\n"
      "Cache Directories:\n"
      "    .m2\n"
      "Data Json:\n"
      "    d.json\n"
      "Job Priority:    high\n"
      "\n";
  EXPECT_EQ(log.Text(), want);
  // Every line of the plan is logged at info level.
  for (const auto& l : log.lines) EXPECT_EQ(l.first, lumber::Level::kInfo);
  // Every print adds the statistics artefact again.
  cfg.PrettyPrint(log, th);
  // PrettyPrint changes UploadArtefacts, so two prints leave two performanceStats entries.
  int stats = 0;
  for (const auto& a : cfg.UploadArtefacts) stats += a.Name == "performanceStats";
  EXPECT_EQ(stats, 2);
}

TEST(ExecutionPlan, ModesAndParallelismPieces) {
  struct Case {
    const char* yaml;
    const char* line;  // expected line, nullptr when none starts with the prefix
    const char* prefix;
  };
  const Case cases[] = {
      {"autosplit: true\n", "Mode:    autosplit", "Mode:"},
      {"matrix: {os: [a]}\n", "Mode:    matrix", "Mode:"},
      {"", nullptr, "Mode:"},
      {"parallelism: 5\n", "Parallelism:     5", "Parallelism:"},
      {"winParallelism: 1\nlinuxParallelism: 2\n", "Parallelism:     Linux - 2 Windows - 1", "Parallelism:"},
      {"sourcePayload: {platform: git, verifySSL: false}\n", "Source Payload Verify SSL certificate:    false",
       "Source Payload Verify"},
      {"jobLabel: [Medium]\n", "Job Priority:    medium", "Job Priority:"},
  };
  for (const auto& c : cases) {
    CaptureLogger log;
    terminal::TerminalHelper th(&log, true);
    BriselYamlConfig cfg = Yaml(c.yaml);
    cfg.PrettyPrint(log, th);
    // If several lines start with the prefix, the last one is kept. An empty string means none
    // matched.
    std::string found;
    for (const auto& l : log.lines)
      if (l.second.rfind(c.prefix, 0) == 0) found = l.second;
    EXPECT_EQ(found, c.line ? c.line : "") << c.yaml;
  }
}

}  // namespace
}  // namespace cindral::models
