// The values with decoders of their own: beforeAll/afterAll forms, one-or-list
// values, Cypress options, visual-testing defaults, region configuration and the
// reference booleans in YAML and JSON.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "pkg/core/models/codec.h"

namespace cindral::models {
namespace {

struct FormCase {
  const char* name;
  const char* yaml;
  std::function<void(const BriselYamlConfig&)> check;
};

// Each case decodes a small YAML text with DecodeYaml and hands the record to its own check, so
// one loop covers the hand-written decoders for beforeAll, afterAll, runtime, partialReports,
// cypressOps, glimra, regionConfig and platformConfig entries.
TEST(CustomDecoders, Forms) {
  const FormCase cases[] = {
      {"beforeAll local commands win over top-level commands and mode",
       "beforeAll:\n  mode: remote\n  commands: [top]\n  local:\n    commands: [a, b]\n",
       [](const BriselYamlConfig& c) {
         // When both are given, the commands under local replace the top-level list [top], and the
         // mode reads "local" even though remote was written.
         EXPECT_EQ(c.BeforeAll.Pre.Commands, (StringList{"a", "b"}));
         EXPECT_EQ(c.BeforeAll.Mode, "local");
       }},
      {"beforeAll keeps neither shell nor maxRetries nor completed",
       "beforeAll:\n  commands: [x]\n  shell: bash\n  maxRetries: 3\n  completed: true\n  yamlPath: p\n",
       [](const BriselYamlConfig& c) {
         // Only commands survive here: the four checks below require that shell, maxRetries,
         // completed and yamlPath are read by no decoder and keep their empty values.
         EXPECT_EQ(c.BeforeAll.Pre.Commands, StringList{"x"});
         EXPECT_EQ(c.BeforeAll.Pre.Shell, "");
         EXPECT_EQ(c.BeforeAll.Pre.MaxRetries, 0);
         EXPECT_FALSE(c.BeforeAll.Completed);
         EXPECT_FALSE(c.BeforeAll.YAMLPath.has_value());
       }},
      {"beforeAll local without commands gives no commands",
       "beforeAll:\n  commands: [top]\n  local: {other: 1}\n",
       [](const BriselYamlConfig& c) { EXPECT_TRUE(c.BeforeAll.Pre.Commands.empty()); }},
      {"beforeAll mode that is no text is dropped", "beforeAll:\n  mode: 5\n  type: discovery\n  cache: true\n",
       [](const BriselYamlConfig& c) {
         // A mode of 5 is no text, so it is left empty without failing the decode, while type and
         // cache beside it are still read.
         EXPECT_EQ(c.BeforeAll.Mode, "");
         EXPECT_EQ(c.BeforeAll.Type, "discovery");
         EXPECT_TRUE(c.BeforeAll.Cache);
       }},
      {"afterAll with mode local keeps no e-mail",
       "afterAll:\n  mode: local\n  commands: [c]\n  downloadArtifacts: true\n  disableEmail: true\n"
       "  email: {to: [a@x.io]}\n",
       [](const BriselYamlConfig& c) {
         // With the lowercase "local" mode the commands are kept, but the e-mail,
         // downloadArtifacts and disableEmail are dropped; the next case sets this against
         // "Local".
         EXPECT_EQ(c.AfterAll.Post.Commands, StringList{"c"});
         EXPECT_TRUE(c.AfterAll.Email.Email.To.empty());
         EXPECT_FALSE(c.AfterAll.DownloadArtifacts);
         EXPECT_FALSE(c.AfterAll.DisableEmail);
       }},
      {"afterAll with mode Local keeps the e-mail and only its text addresses",
       "afterAll:\n  mode: Local\n  email:\n    to: [a@x.io, 42, b@x.io]\n    metaInfo: [m]\n    linkValidity: 5\n"
       "    templatePath: t.html\n",
       [](const BriselYamlConfig& c) {
         // Of the three addresses, 42 is a number, so only the two text entries remain, in their
         // given order.
         EXPECT_EQ(c.AfterAll.Email.Email.To, (StringList{"a@x.io", "b@x.io"}));
         EXPECT_EQ(c.AfterAll.Email.Email.MetaInfo, StringList{"m"});
         EXPECT_EQ(c.AfterAll.Email.Email.LinkValidity, 5);
         EXPECT_EQ(c.AfterAll.Email.TemplatePath, "t.html");
       }},
      {"afterAll e-mail with a linkValidity that is no integer",
       "afterAll:\n  email: {to: [a@x.io], linkValidity: soon}\n",
       [](const BriselYamlConfig& c) { EXPECT_EQ(c.AfterAll.Email.Email.LinkValidity, 0); }},
      {"runtime given as one mapping", "runtime:\n  language: node\n  version: \"20\"\n",
       [](const BriselYamlConfig& c) {
         // A single mapping is accepted where a list is expected and becomes a list of one entry;
         // "20" is quoted so the version stays text.
         ASSERT_EQ(c.Runtime.size(), 1u);
         EXPECT_EQ(c.Runtime[0].Language, "node");
         EXPECT_EQ(c.Runtime[0].Version, "20");
       }},
      {"runtime given as a list", "runtime:\n  - language: node\n  - language: java\n",
       [](const BriselYamlConfig& c) { EXPECT_EQ(c.Runtime.size(), 2u); }},
      {"partialReports given as one mapping", "partialReports:\n  type: json\n  frameworkName: cucumber-v2\n",
       [](const BriselYamlConfig& c) {
         // The YAML key frameworkName fills the field spelled FrameWork.
         ASSERT_EQ(c.PartialReports.size(), 1u);
         EXPECT_EQ(c.PartialReports[0].FrameWork, "cucumber-v2");
       }},
      {"cypressOps keeps unknown keys in additional capabilities",
       "cypressOps:\n  build: b1\n  colour: red\n  foo: {deep: [1, 2.5]}\n",
       [](const BriselYamlConfig& c) {
         ASSERT_TRUE(c.CypressOps);
         EXPECT_EQ(c.CypressOps->Build, "b1");
         // Of build, colour and foo, build is a member of its own, so only two keys land in the
         // capabilities map.
         EXPECT_EQ(c.CypressOps->AdditionalCapabilities.size(), 2u);
         EXPECT_EQ(c.CypressOps->AdditionalCapabilities.at("colour"), Any("red"));
         // The 2.5 inside the nested list must come through as a float and not be turned into an
         // integer.
         EXPECT_TRUE(c.CypressOps->AdditionalCapabilities.at("foo").AsObject()->at("deep").AsArray()->at(1).IsFloat());
         EXPECT_FALSE(c.CypressOps->AdditionalCapabilities.contains("build"));
       }},
      {"glimra without cropStatusBar is true", "framework:\n  args:\n    glimra: {project: p}\n",
       [](const BriselYamlConfig& c) { EXPECT_EQ(c.Framework.Args->GlimraCaps->CropStatusBar, std::optional<bool>(true)); }},
      {"glimra with cropStatusBar false stays false", "framework:\n  args:\n    glimra: {cropStatusBar: false}\n",
       [](const BriselYamlConfig& c) { EXPECT_EQ(c.Framework.Args->GlimraCaps->CropStatusBar, std::optional<bool>(false)); }},
      {"regionConfig as a bare list", "regionConfig:\n  - {region: eu, os: linux}\n  - {region: us, os: win}\n",
       [](const BriselYamlConfig& c) {
         // A bare list is read as the vm list alone, so storage keeps its default and Enabled is
         // false.
         ASSERT_EQ(c.RegionConfig.VM.size(), 2u);
         EXPECT_EQ(c.RegionConfig.VM[1].OS, "win");
         EXPECT_FALSE(c.RegionConfig.Storage.Enabled);
       }},
      {"regionConfig as a mapping", "regionConfig:\n  vm: [{region: eu, os: linux}]\n  storage: {region: EU, enabled: true}\n",
       [](const BriselYamlConfig& c) {
         EXPECT_EQ(c.RegionConfig.VM.size(), 1u);
         EXPECT_TRUE(c.RegionConfig.Storage.Enabled);
       }},
      {"platformConfig entry keeps unknown keys as capabilities",
       "platformConfig:\n  platform:\n    - {os: win, browserName: chrome, \"goog:opts\": {a: 1}}\n",
       [](const BriselYamlConfig& c) {
         // os and browserName are members of the entry, which leaves "goog:opts" as its one
         // capability.
         EXPECT_EQ(c.PlatformConfig->Platform[0].BrowserName, "chrome");
         EXPECT_EQ(c.PlatformConfig->Platform[0].Capabilities.size(), 1u);
       }},
  };
  // The ASSERT ends the loop at the first failed decode, so no check is handed a record that did
  // not decode.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = DecodeYaml(c.yaml);
    ASSERT_TRUE(cfg) << cfg.error().Text();
    c.check(*cfg);
  }
}

// A value of the wrong shape in any of these keys must fail the whole decode rather than be
// skipped; only failure is checked, not the message.
TEST(CustomDecoders, Refusals) {
  const char* cases[] = {
      "beforeAll: [a, b]\n",                          // neither a mapping nor the second form
      "beforeAll:\n  local:\n    commands: run\n",    // commands under local must be a list
      "beforeAll:\n  commands: [ok, {x: 1}]\n",       // a command that is no text
      "runtime: just-a-text\n",
      "runtime:\n  - language: node\n  - [nested]\n",  // a bad entry is reported
      "cypressOps:\n  build: 123\n",                  // JSON-form reading: a number is no text
      "cypressOps: [a]\n",
      "regionConfig: eu\n",
  };
  for (const char* yaml : cases) {
    auto cfg = DecodeYaml(yaml);
    EXPECT_FALSE(cfg) << yaml;
  }
}

// ReportConfigArray takes a JSON array of texts or one text, which becomes a list of one.
TEST(CustomDecoders, ReportConfigArrayFromJson) {
  auto list = FromJsonText<ReportConfigArray>(R"(["a","b"])");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (ReportConfigArray{"a", "b"}));
  auto one = FromJsonText<ReportConfigArray>(R"("only")");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, ReportConfigArray{"only"});
  // 42 is neither a text nor an array.
  EXPECT_FALSE(FromJsonText<ReportConfigArray>("42"));
  // One item that is no text refuses the whole array instead of being dropped from it.
  EXPECT_FALSE(FromJsonText<ReportConfigArray>(R"(["a",1])"));
}

// As in the YAML cases of Forms, an absent cropStatusBar reads as true and an explicit false is
// kept.
TEST(CustomDecoders, GlimraFromJsonDefaultsCropStatusBar) {
  auto g = FromJsonText<GlimraFrameworkArgs>(R"({"project":"p"})");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->CropStatusBar, std::optional<bool>(true));
  auto f = FromJsonText<GlimraFrameworkArgs>(R"({"cropStatusBar":false})");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->CropStatusBar, std::optional<bool>(false));
}

TEST(CustomDecoders, ProjectDetailsJsonAndDigestLink) {
  ProjectDetails p;
  p.Name = "demo";
  auto json = ToJsonText(p);
  ASSERT_TRUE(json);
  // The written text leaves out id altogether, yet writes the empty path and link fields, in this
  // order.
  EXPECT_EQ(*json, R"({"name":"demo","basePath":"","digestPath":"","digestSASURL":""})");
  auto back = FromJsonText<ProjectDetails>(
      R"({"id":"1","name":"n","basePath":"b","digestPath":"d","digestSASURL":"https://x/d?sig=1"})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->GetDigestSASUrl(), "https://x/d?sig=1");
  // With the digest path cleared, GetDigestSASUrl gives an empty text although the link is still
  // held, so the link is only handed out alongside a path.
  back->Default.DigestPath.clear();
  EXPECT_EQ(back->GetDigestSASUrl(), "");
}

// Sets or clears an environment variable for one test case.
class EnvVar {
 public:
  // Passing nullptr unsets the variable, so a case can test an absent variable apart from an empty
  // one.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  // The destructor unsets the variable whatever it held before the object was made.
  ~EnvVar() { unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
};

// Each value is decoded as YAML and as JSON under the same environment, and both results must
// agree on type, boolean and error text.
TEST(ReferenceBools, TunnelInYamlAndJson) {
  struct Case {
    const char* value;    // the text given to "tunnel"
    const char* env;      // CDR_TEST_TUNNEL, nullptr: unset
    const char* type;     // expected Type, nullptr: a failure
    bool bool_value;
    const char* error;    // expected failure text (part of it)
  };
  // Rows cover literal booleans, a ${...} reference resolved from the environment, one whose
  // variable is unset, empty or not a boolean, a text starting with $ kept as a string, and texts
  // that are no booleans; "F" reads false while " true" with a leading space is refused.
  const Case cases[] = {
      {"true", nullptr, "bool", true, nullptr},
      {"F", nullptr, "bool", false, nullptr},
      {"${CDR_TEST_TUNNEL}", "True", "bool", true, nullptr},
      {"${CDR_TEST_TUNNEL}", "0", "bool", false, nullptr},
      {"${CDR_TEST_TUNNEL}", nullptr, nullptr, false, "no environment variable found for CDR_TEST_TUNNEL"},
      {"${CDR_TEST_TUNNEL}", "", nullptr, false, "no environment variable found for CDR_TEST_TUNNEL"},
      {"${CDR_TEST_TUNNEL}", "yes", nullptr, false, "no environment variable found for CDR_TEST_TUNNEL"},
      {"$browser", nullptr, "string", false, nullptr},
      {"yes", nullptr, nullptr, false, "invalid syntax"},
      {" true", nullptr, nullptr, false, "invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Made inside the loop, so each row sets or clears CDR_TEST_TUNNEL before decoding and clears
    // it when the iteration ends.
    EnvVar env("CDR_TEST_TUNNEL", c.env);
    // The value is quoted in both forms, so the decoders always see text, never a YAML or JSON
    // boolean literal.
    auto yaml = DecodeYaml(std::string("tunnel: \"") + c.value + "\"\n");
    auto json = FromJson(std::string(R"({"tunnel":")") + c.value + "\"}");
    // Pointers let one body check both results; continue moves on to the other result, not to the
    // next row.
    for (const auto* r : {&yaml, &json}) {
      if (c.type == nullptr) {
        ASSERT_FALSE(*r);
        EXPECT_NE(r->error().Text().find(c.error), std::string::npos) << r->error().Text();
        continue;
      }
      ASSERT_TRUE(*r) << r->error().Text();
      EXPECT_EQ((*r)->Tunnel.Type, c.type);
      EXPECT_EQ((*r)->Tunnel.GetBoolValue(), c.bool_value);
      // Only a string-typed reference is checked for keeping its original text, here "$browser",
      // whose boolean reads false.
      if (std::string(c.type) == "string") {
        EXPECT_EQ(*(*r)->Tunnel.Value.AsString(), c.value);
      }
    }
  }
}

// null leaves the reference empty in either form, while a number given for tunnel is refused in
// JSON.
TEST(ReferenceBools, NullAndLiteralForms) {
  auto yaml = DecodeYaml("appium: null\ntunnel: true\n");
  ASSERT_TRUE(yaml);
  EXPECT_TRUE(yaml->Appium.IsEmpty());
  EXPECT_TRUE(yaml->Tunnel.GetBoolValue());
  auto json = FromJson(R"({"appium":null,"tunnel":true})");
  ASSERT_TRUE(json);
  EXPECT_TRUE(json->Appium.IsEmpty());
  EXPECT_EQ(json->Tunnel.Type, "bool");
  EXPECT_FALSE(FromJson(R"({"tunnel":5})"));

  // Written forms: YAML the text "true", JSON the literal; empty is null in both.
  BriselYamlConfig cfg;
  // SetValue(true) makes a bool reference, which YAML writes as the quoted text "true" and JSON as
  // the bare literal.
  cfg.Appium.SetValue(true);
  std::string text = EncodeYaml(cfg);
  EXPECT_NE(text.find("appium: \"true\"\n"), std::string::npos) << text;
  EXPECT_NE(ToJson(cfg)->find("\"appium\":true"), std::string::npos);
  // Resetting to a default-made value makes it empty, written as null in both forms.
  cfg.Appium = {};
  EXPECT_NE(EncodeYaml(cfg).find("appium: null\n"), std::string::npos);
  EXPECT_NE(ToJson(cfg)->find("\"appium\":null"), std::string::npos);

  // A text given to SetValue makes a string reference whose boolean reads false.
  yaml::ReferenceBool r;
  r.SetValue(Any("$os"));
  EXPECT_EQ(r.Type, "string");
  EXPECT_FALSE(r.GetBoolValue());
}

// The YAML-only result is kept apart from the JSON one because they differ for an unset variable;
// -1 marks a failure, 1 and 0 true and false.
TEST(SafeBools, CypressSwitchesInYamlAndJson) {
  struct Case {
    const char* value;
    const char* env;  // CDR_TEST_HAR
    int yaml;         // 1 true, 0 false, -1 failure
    int json;
    const char* json_error;
  };
  // "pre-${CDR_TEST_HAR}-post" with 0 must decode to false, so a reference is resolved inside
  // surrounding text; "maybe", as a variable's value or as the literal, is refused everywhere.
  const Case cases[] = {
      {"True", nullptr, 1, 1, nullptr},
      {"0", nullptr, 0, 0, nullptr},
      {"${CDR_TEST_HAR}", "t", 1, 1, nullptr},
      {"pre-${CDR_TEST_HAR}-post", "0", 0, 0, nullptr},
      {"${CDR_TEST_HAR}", nullptr, 0, -1, "environment variable CDR_TEST_HAR is not set"},
      {"${CDR_TEST_HAR}", "maybe", -1, -1, "failed to parse boolean from environment variable CDR_TEST_HAR: "},
      {"maybe", nullptr, -1, -1, "invalid boolean value: maybe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EnvVar env("CDR_TEST_HAR", c.env);
    // The Cypress options reach their switches through the JSON form.
    auto viaCypress = DecodeYaml(std::string("cypressOps:\n  har: \"") + c.value + "\"\n");
    auto viaJson = FromJson(std::string(R"({"cypressOps":{"har":")") + c.value + "\"}}");
    for (const auto* r : {&viaCypress, &viaJson}) {
      // Both the cypressOps YAML path and plain JSON follow the json column, so an unset variable
      // fails in both with the JSON message.
      if (c.json < 0) {
        ASSERT_FALSE(*r);
        EXPECT_NE(r->error().Text().find(c.json_error), std::string::npos) << r->error().Text();
      } else {
        ASSERT_TRUE(*r) << r->error().Text();
        EXPECT_EQ((*r)->CypressOps->Har.value, c.json == 1);
      }
    }
    // The YAML form on its own: an unset variable is false.
    auto y = yaml::SafeBool::FromYamlText(c.value);
    // FromYamlText follows the yaml column, where an unset variable gives false and no error.
    if (c.yaml < 0) {
      EXPECT_FALSE(y);
    } else {
      ASSERT_TRUE(y) << y.error().Text();
      EXPECT_EQ(y->value, c.yaml == 1);
    }
  }
  // The JSON literal true is taken as is, while null is no boolean and fails with a message naming
  // it.
  auto literal = yaml::SafeBool::FromJsonText("true");
  ASSERT_TRUE(literal);
  EXPECT_TRUE(literal->value);
  auto null = yaml::SafeBool::FromJsonText("null");
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().Text(), "invalid boolean value: null");
}

}  // namespace
}  // namespace cindral::models
