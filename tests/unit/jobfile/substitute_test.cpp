/*
 * Tests the job-file variable substitution. FindReferences finds the ${...} references in a text.
 * Replacer expands one text against a VarScope into every combination of list values. PrepareVars
 * expands the scope's own values and names, with flag values taking precedence, and SubstituteText
 * joins list results with commas. The last two tests go through NewYamlConfigManager: they decode
 * a header, then replace either in job text or in a config record. Several tests set and unset
 * process environment variables and restore them at the end, so the tests share that state.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "pkg/core/models/codec.h"
#include "pkg/errs/errs.h"
#include "pkg/lumber/logger.h"
#include "pkg/yamlconfigmanager/manager.h"
#include "pkg/yamlconfigmanager/replacer.h"
#include "pkg/yamlconfigmanager/substitute.h"
#include "support/capture_logger.h"

namespace cindral::yamlconfigmanager {
namespace {

using CaptureLogger = testsupport::CaptureLogger;

// Builds a VarScope from plain name-to-list pairs, storing each as an Entry with false in its
// second field; strict and the logger are passed through, and the logger defaults to null.
VarScope Scope(std::map<std::string, std::vector<std::string>> vars, bool strict = false,
               lumber::Logger* logger = nullptr) {
  VarScope scope;
  for (auto& [k, v] : vars) scope.vars[k] = VarScope::Entry{v, false};
  scope.strict = strict;
  scope.logger = logger;
  return scope;
}

// The table shows the expected forms: a "${{" opening is not a reference, while "$${A}" still
// yields ${A}. A nested or unclosed brace yields nothing. Inner spaces stay in the name, an empty
// name is reported, and a repeated reference is listed once per occurrence.
TEST(FindReferences, Forms) {
  struct Case {
    std::string text;
    std::vector<VarRef> want;
  };
  const std::vector<Case> cases = {
      {"plain", {}},
      {"${A}", {{"${A}", "A"}}},
      {"a ${ B } c ${}", {{"${ B }", " B "}, {"${}", ""}}},
      {"${{ secrets.X }}", {}},
      {"$${A}", {{"${A}", "A"}}},
      {"${a{b}", {}},
      {"${open", {}},
      {"${A}${A}", {{"${A}", "A"}, {"${A}", "A"}}},
      {"${matrix.os}", {{"${matrix.os}", "matrix.os"}}},
  };
  // Streaming c.text names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(FindReferences(c.text), c.want) << c.text;
}

// The first reference varies fastest: A takes 1 and 2 with B fixed at x, then again with y, giving
// four texts.
TEST(Replacer, ListCrossedWithListIsGroupedByValue) {
  VarScope scope = Scope({{"A", {"1", "2"}}, {"B", {"x", "y"}}});
  auto refs = FindReferences("${A}-${B}");
  ReplaceResult r = Replacer(scope, refs, "${A}-${B}");
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.texts, (std::vector<std::string>{"1-x", "2-x", "1-y", "2-y"}));
}

// Both occurrences of A take the same value within a combination, so two values give two texts
// rather than four.
TEST(Replacer, RepeatedReferenceYieldsEachCombinationOnce) {
  VarScope scope = Scope({{"A", {"1", "2"}}});
  ReplaceResult r = Replacer(scope, FindReferences("${A}/${A}"), "${A}/${A}");
  EXPECT_EQ(r.texts, (std::vector<std::string>{"1/1", "2/2"}));
}

// In strict mode an unresolved reference only fails when it is the last one handled; an earlier
// one is logged at error level and left as written.
TEST(Replacer, StrictFailsOnlyOnLastUnresolved) {
  ::unsetenv("CDR_TEST_UNSET");
  CaptureLogger log;
  // The scope is strict and logs into log, so the error line can be inspected.
  VarScope scope = Scope({{"A", {"1"}}}, true, &log);
  // Unresolved first, resolved last: logged, no failure.
  ReplaceResult r = Replacer(scope, FindReferences("${CDR_TEST_UNSET}${A}"), "${CDR_TEST_UNSET}${A}");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.texts, (std::vector<std::string>{"${CDR_TEST_UNSET}1"}));
  ASSERT_EQ(log.Count(lumber::Level::kError), 1);
  EXPECT_NE(log.lines[0].second.find(
                "Invalid yaml content: Environment variable not set against the variable- CDR_TEST_UNSET mentioned"),
            std::string::npos);

  // The same references in the other order: the unresolved name is now last, so the call returns
  // an ERR::YML::VAL error.
  r = Replacer(scope, FindReferences("${A}${CDR_TEST_UNSET}"), "${A}${CDR_TEST_UNSET}");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(errs::CodeOf(r.err), "ERR::YML::VAL");
  EXPECT_NE(r.err.Text().find("Environment variable not set against the variable given in .cindral.yaml"),
            std::string::npos);
}

// Resolution order: a scope variable beats the environment. An empty string value resolves to one
// empty text, while an empty list resolves to nothing. An environment variable set to "" counts as
// unset, and a scope with no variables falls back to the environment.
TEST(Replacer, ResolutionOrder) {
  ::setenv("CDR_TEST_ENV", "from-env", 1);
  ::setenv("CDR_TEST_EMPTY", "", 1);
  VarScope scope = Scope({{"CDR_TEST_ENV", {"from-var"}}, {"EMPTYTEXT", {""}}, {"NOVALUES", {}}});
  EXPECT_EQ(scope.Resolve("CDR_TEST_ENV"), (std::vector<std::string>{"from-var"}));  // variable wins
  EXPECT_EQ(scope.Resolve("EMPTYTEXT"), (std::vector<std::string>{""}));             // empty text resolves
  EXPECT_TRUE(scope.Resolve("NOVALUES").empty());
  EXPECT_TRUE(scope.Resolve("CDR_TEST_EMPTY").empty());  // set but empty counts as unset
  VarScope bare;
  EXPECT_EQ(bare.Resolve("CDR_TEST_ENV"), (std::vector<std::string>{"from-env"}));
  ::unsetenv("CDR_TEST_ENV");
  ::unsetenv("CDR_TEST_EMPTY");
}

// The map passed to PrepareVars overrides the scope's A, and C is expanded with the new value,
// giving 7-x and 7-y. A variable name containing a reference is expanded too, and the unexpanded
// key is removed.
TEST(PrepareVars, ExpandsValuesAndNamesWithFlagPrecedence) {
  ::setenv("CDR_TEST_SUFFIX", "prod", 1);
  VarScope scope = Scope({{"A", {"1", "2"}}, {"B", {"x", "y"}}, {"C", {"${A}-${B}"}}, {"host_${CDR_TEST_SUFFIX}", {"h"}}});
  // The flag replaces the file's A, also inside C.
  ASSERT_FALSE(PrepareVars(scope, {{"A", {"7"}}}));
  EXPECT_EQ(scope.vars["C"].values, (std::vector<std::string>{"7-x", "7-y"}));
  ASSERT_TRUE(scope.vars.contains("host_prod"));
  EXPECT_FALSE(scope.vars.contains("host_${CDR_TEST_SUFFIX}"));

  // Not strict: C's list is joined with commas, and the unset CDR_TEST_NOPE stays as written
  // without an error.
  SubstituteResult r = SubstituteText(scope, "c: ${C}\nh: ${host_prod}\nu: ${CDR_TEST_NOPE}\n");
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.text, "c: 7-x,7-y\nh: h\nu: ${CDR_TEST_NOPE}\n");
  ::unsetenv("CDR_TEST_SUFFIX");
}

// Without overrides, a header variable crossing two lists follows the same order as Replacer, and
// a list substituted into text becomes "1,2".
TEST(PrepareVars, HeaderListCrossedWithList) {
  VarScope scope = Scope({{"A", {"1", "2"}}, {"B", {"x", "y"}}, {"V", {"${A}-${B}"}}});
  ASSERT_FALSE(PrepareVars(scope, {}));
  EXPECT_EQ(scope.vars["V"].values, (std::vector<std::string>{"1-x", "2-x", "1-y", "2-y"}));
  EXPECT_EQ(SubstituteText(scope, "${A}").text, "1,2");
}

// Strict mode keeps substituting after a failure: both unresolved names are logged and the
// resolved A still becomes 1. The call returns an error along with the partly replaced text.
TEST(SubstituteText, StrictKeepsGoingAndReportsFailure) {
  CaptureLogger log;
  VarScope scope = Scope({{"A", {"1"}}}, true, &log);
  SubstituteResult r = SubstituteText(scope, "${CDR_TEST_NOPE} ${A} ${CDR_TEST_NOPE2}");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(errs::CodeOf(r.err), "ERR::YML::VAL");
  EXPECT_EQ(r.text, "${CDR_TEST_NOPE} 1 ${CDR_TEST_NOPE2}");
  EXPECT_EQ(log.Count(lumber::Level::kError), 2);

  // Without strict: stays, only debug lines.
  CaptureLogger quiet;
  VarScope lax = Scope({}, false, &quiet);
  r = SubstituteText(lax, "${CDR_TEST_NOPE}");
  EXPECT_FALSE(r.err);
  // found is set when a reference was examined, even though nothing resolved; the "${{" text at
  // the end sets no found.
  EXPECT_TRUE(r.found);  // looked at, though unresolved
  EXPECT_EQ(r.text, "${CDR_TEST_NOPE}");
  EXPECT_EQ(quiet.Count(lumber::Level::kDebug), 1);
  EXPECT_EQ(quiet.lines[0].second,
            "Environment variable not set against the variable - CDR_TEST_NOPE mentioned in yaml");
  EXPECT_FALSE(SubstituteText(lax, "no refs ${{ secret }}").found);
}

// Each case either expands or must stop with the given message. "${A}" alone is a fixed point and
// an empty list leaves the text as written. Growth, doubling and two-step cycles report the path
// of names. Two 3000-value lists cross to 9,000,000 values, past the 250000 limit.
TEST(PrepareVars, LoopsAndExplosionsStopPromptly) {
  struct Case {
    const char* name;
    std::map<std::string, std::vector<std::string>> vars;
    std::string error;  // "" when the variables expand
  };
  // 3000 values "0" to "2999", so M crossed with N yields 3000 × 3000 values.
  std::vector<std::string> many(3000);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = std::to_string(i);
  const std::vector<Case> cases = {
      {"itself", {{"A", {"${A}"}}}, ""},                        // a fixed point: left as written
      {"empty list", {{"E", {}}, {"V", {"x${E}"}}}, ""},         // nothing to put in: left as written
      {"grows", {{"A", {"x${A}"}}}, "Variable A refers to itself (A -> A)"},
      {"doubles", {{"A", {"${A}${A}"}}, {"B", {"1"}}}, "Variable A refers to itself (A -> A)"},
      {"through two", {{"A", {"a${B}"}}, {"B", {"b${A}"}}}, "Variable A refers to itself (A -> B -> A)"},
      {"lists explode", {{"M", many}, {"N", many}, {"V", {"${M}${N}"}}},
       "Variable references expand to more than 250000 values"},
  };
  for (const auto& c : cases) {
    VarScope scope = Scope(c.vars);
    errs::error err = PrepareVars(scope, {});
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
      continue;
    }
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(errs::CodeOf(err), "ERR::YML::VAL") << c.name;
    EXPECT_NE(err.Text().find(c.error), std::string::npos) << c.name << ": " << err.Text();
  }
}

// Large but finite variables expand in full: the bounds are for loops and
// explosions, not for big job files.
TEST(PrepareVars, LargeVariablesExpand) {
  // 12000 list values and one 1,500,000-character value, both well under the loop and explosion
  // bounds.
  std::vector<std::string> values(12000);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = "v" + std::to_string(i);
  VarScope scope = Scope({{"L", values}, {"BIG", {std::string(1'500'000, 'x')}}, {"R", {"<${BIG}>"}}});
  ASSERT_FALSE(PrepareVars(scope, {}));
  EXPECT_EQ(scope.vars["L"].values.size(), 12000u);
  // R is "<" + BIG + ">", so 1,500,000 + 2 characters.
  EXPECT_EQ(scope.vars["R"].values.at(0).size(), 1'500'002u);
  SubstituteResult r = SubstituteText(scope, "list: [${L}]\nbig: ${BIG}\n");
  ASSERT_FALSE(r.err) << r.err.Text();
  std::string want = "list: [";
  // Builds the expected text by joining the 12000 values with commas, as SubstituteText is
  // expected to do.
  for (std::size_t i = 0; i < values.size(); ++i) want += (i > 0 ? "," : "") + values[i];
  want += "]\nbig: " + std::string(1'500'000, 'x') + "\n";
  EXPECT_EQ(r.text, want);
}

// Reads a header variable as a list of strings; the "<not a list>" and "<not text>" markers make a
// shape mismatch show up in the EXPECT_EQ output.
std::vector<std::string> VarList(const models::YamlPreProcessPayload& h, const std::string& name) {
  std::vector<std::string> out;
  auto it = h.Vars.find(name);
  if (it == h.Vars.end() || it->second.AsArray() == nullptr) return {"<not a list>"};
  for (const auto& v : *it->second.AsArray()) out.push_back(v.AsString() ? *v.AsString() : "<not text>");
  return out;
}

// The file's HOME must beat the environment's HOME. cfg.Vars replaces N's 3 with 4 and 5, also
// inside V, so V crosses OS with N into four values. Substituting a list such as OS yields
// "linux,win".
TEST(ReplaceEnvVariables, JobTextWithHeaderFlagAndEnvironment) {
  const char* home = std::getenv("HOME");
  const std::string saved_home = home != nullptr ? home : "";
  ::setenv("HOME", "/home/from-env", 1);
  const std::string text =
      "vars:\n  HOME: /home/from-file\n  OS: [linux, win]\n  N: 3\n  V: ${OS}-${N}\n"
      "runson: ${OS}\nworkingDirectory: ${HOME}\npre: [\"${V}\", \"${UNSET_LOADER_VAR}\", \"${{ secret }}\"]\n";
  config::Config cfg;
  cfg.Vars = {{"N", {"4", "5"}}};  // "--vars" wins over the header, also inside V
  CaptureLogger log;
  auto m = NewYamlConfigManager(cfg, &log);
  auto header = m->decodeHeader(text, "job.yaml");
  ASSERT_TRUE(header);
  SubstituteResult r = m->replaceEnvVariables(text, *header);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_TRUE(r.found);
  EXPECT_EQ(VarList(*header, "V"), (std::vector<std::string>{"linux-4", "win-4", "linux-5", "win-5"}));
  EXPECT_EQ(VarList(*header, "N"), (std::vector<std::string>{"4", "5"}));
  auto rec = models::DecodeYaml(r.text);
  ASSERT_TRUE(rec) << rec.error().Text() << "\n" << r.text;
  EXPECT_EQ(rec->Runson, "linux,win");
  EXPECT_EQ(rec->WorkingDirectory, "/home/from-file");  // the file's variable wins over the environment
  // HOME is restored as soon as the job text has been decoded; rec is already built, so the later
  // checks no longer depend on it.
  if (home != nullptr) {
    ::setenv("HOME", saved_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  EXPECT_EQ(rec->Pre, (std::vector<std::string>{"linux-4,win-4,linux-5,win-5", "${UNSET_LOADER_VAR}", "${{ secret }}"}));

  // Strict: the same unresolved reference fails the substitution with the fixed text.
  auto strict = m->decodeHeader("strict: true\n", "job.yaml");
  ASSERT_TRUE(strict);
  r = m->replaceEnvVariables("runson: ${UNSET_LOADER_VAR}\n", *strict);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(errs::CodeOf(r.err), "ERR::YML::VAL");
  EXPECT_NE(r.err.Text().find("Invalid yaml content: Environment variable not set against the variable given in .cindral.yaml"),
            std::string::npos);
}

// Each string field of the config record is substituted separately from cfg.Vars, header variables
// and the environment. The result is a new record, and cfg keeps its original texts. A multi-line
// value is copied into JobLabel as plain text.
TEST(ReplaceEnvVarsInConfigObject, FieldByFieldWithoutLeakingTheKey) {
  ::setenv("CDR_LOADER_SECRET", "s3cr3t-value", 1);
  config::Config cfg;
  cfg.Key = "${CDR_LOADER_SECRET}";
  cfg.User = "${WHO}";
  cfg.RunsOn = "${OS}";
  cfg.JobLabel = "${YAMLISH}";
  cfg.TargetPath = {"${WHO}/src"};
  cfg.LogConfig.FileLocation = "${WHO}.log";
  cfg.Vars = {{"WHO", {"alice"}}};
  CaptureLogger log;
  auto m = NewYamlConfigManager(cfg, &log);
  models::YamlPreProcessPayload header;
  header.Vars["OS"] = yaml::Any(yaml::Any::Array{"linux", "mac"});
  header.Vars["YAMLISH"] = yaml::Any("a: b\nc: d");
  auto out = m->replaceEnvVarsInConfigObject(header);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->Key, "s3cr3t-value");
  EXPECT_EQ(out->User, "alice");
  EXPECT_EQ(out->RunsOn, "linux,mac");
  EXPECT_EQ(out->JobLabel, "a: b\nc: d");  // a value never reshapes the record
  EXPECT_EQ(out->TargetPath, std::vector<std::string>{"alice/src"});
  EXPECT_EQ(out->LogConfig.FileLocation, "alice.log");
  EXPECT_EQ(cfg.Key, "${CDR_LOADER_SECRET}");  // the caller's record keeps its values

  // Strict and an unresolved reference in the key: the failure and the log
  // show neither the key's text nor the name inside it.
  cfg.Key = "${CDR_LOADER_NOT_SET_KEY_PART}";
  header.Strict = true;
  log.lines.clear();
  out = m->replaceEnvVarsInConfigObject(header);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text().find("CDR_LOADER_NOT_SET_KEY_PART"), std::string::npos);
  for (const auto& line : log.lines) EXPECT_EQ(line.second.find("CDR_LOADER_NOT_SET_KEY_PART"), std::string::npos);
  ::unsetenv("CDR_LOADER_SECRET");
}

}  // namespace
}  // namespace cindral::yamlconfigmanager
