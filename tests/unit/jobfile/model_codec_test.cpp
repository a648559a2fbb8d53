// The job record's YAML and JSON forms: a fixture with every key round-trips, the
// access key is always masked, the omission marks hold, unknown keys are dropped.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "pkg/core/models/codec.h"
#include "pkg/utils/json_doc.h"
#include "support/merge_bomb.h"

namespace cindral::models {
namespace {

std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(CINDRAL_FIXTURES) + "/jobfiles/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

BriselYamlConfig LoadEveryKey() {
  auto cfg = DecodeYaml(ReadFixture("every_key.yaml"));
  EXPECT_TRUE(cfg) << cfg.error().Text();
  return cfg ? *cfg : BriselYamlConfig{};
}

bool HasLine(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l == line) return true;
  return false;
}

// The heap in use now, by the allocator's own count (blocks it mapped apart included).
std::uint64_t HeapInUse() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// What a decoded record is charged for holding is what it holds: for the
// shapes that cost the most for their size and for an ordinary record, the
// figure lies within a tenth of what the allocator has handed out for it.
TEST(JobRecordJson, MemoryHeldIsWhatTheRecordHolds) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep no count that mallinfo2 reads";
#endif
  auto list = [](const std::string& head, const std::string& item, const std::string& tail) {
    std::string body = head + "[";
    for (int i = 0; i < 100000; ++i) body += (i ? "," : "") + item;
    return body + "]" + tail;
  };
  std::string map = R"({"env":{)";
  for (int i = 0; i < 50000; ++i) map += (i ? "," : "") + ("\"k" + std::to_string(i) + "\":\"some value\"");
  map += "}}";
  const std::pair<const char*, std::string> cases[] = {
      {"a list of empty texts", list(R"({"testSuites":)", R"("")", "}")},
      {"a list of records", list(R"({"platformConfig":{"Platform":)", "{}", "}}")},
      {"a map of texts", map},
      {"free-form values", list(R"({"vars":{"a":)", R"({"x":[1,"two",3.5]})", "}}")},
      {"every key", *ToJson(LoadEveryKey())},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    // Once first: what a first decoding sets up for good is not the record's.
    ASSERT_TRUE(FromJson(text));
    const std::uint64_t before = HeapInUse();
    auto record = std::make_unique<BriselYamlConfig>();
    auto decoded = FromJson(text);
    ASSERT_TRUE(decoded) << decoded.error().Text();
    *record = std::move(*decoded);
    const double held = static_cast<double>(HeapInUse() - before);
    const double charged = static_cast<double>(MemoryHeld(*record));
    EXPECT_GT(charged, held * 0.9) << charged << " charged, " << held << " held";
    EXPECT_LT(charged, held * 1.1 + 4096) << charged << " charged, " << held << " held";
  }
}

// A list of records given items of another kind is refused for what it is,
// before it makes room for a record per item: with 64 MiB of address space
// to spare, a million two-byte items must not ask for 248 MB.
TEST(JobRecordJson, AListOfTheWrongItemsTakesNoRoomForThem) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit this test sets";
#endif
  std::string body = R"({"platformConfig":{"Platform":[)";
  for (int i = 0; i < 1000000; ++i) body += i ? ",0" : "0";
  body += "]}}";
  auto doc = utils::JsonDoc::Parse(body);
  ASSERT_TRUE(doc);
  auto decodeWithLittleRoom = [&] {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    rlimit tight{};
    tight.rlim_cur = tight.rlim_max = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (64u << 20);
    if (::setrlimit(RLIMIT_AS, &tight) != 0) std::_Exit(2);
    auto decoded = FromJsonValue(doc->Root());
    if (decoded) std::_Exit(3);
    std::fprintf(stderr, "%s\n", decoded.error().Text().c_str());
    std::_Exit(0);
  };
  EXPECT_EXIT(decodeWithLittleRoom(),
      ::testing::ExitedWithCode(0), "cannot unmarshal number");
}

TEST(JobRecordYaml, EveryKeyFixtureDecodes) {
  BriselYamlConfig cfg = LoadEveryKey();
  EXPECT_EQ(cfg.Version, "0.2");
  EXPECT_EQ(cfg.Key, "secret-access-key");
  EXPECT_EQ(cfg.Matrix.at("browser"), (StringList{"chrome", "firefox"}));
  EXPECT_EQ(cfg.Runson, "${matrix.os}");
  EXPECT_TRUE(cfg.Tunnel.GetBoolValue());
  EXPECT_EQ(cfg.Appium.Type, "string");
  EXPECT_EQ(*cfg.Appium.Value.AsString(), "$browser");
  ASSERT_TRUE(cfg.MaxRetries.has_value());  // given as 0: present, not absent
  EXPECT_EQ(*cfg.MaxRetries, 0);
  EXPECT_EQ(cfg.ProjectPath, "project.xml");
  EXPECT_EQ(cfg.Framework.UserDefineDiscovery, true);
  ASSERT_TRUE(cfg.Framework.Args);
  EXPECT_EQ(cfg.Framework.Args->QueueTimeout, 600);
  EXPECT_EQ(cfg.Framework.Args->Video, std::optional<bool>(false));
  ASSERT_TRUE(cfg.Framework.Args->GlimraCaps);
  EXPECT_EQ(cfg.Framework.Args->GlimraCaps->CropStatusBar, std::optional<bool>(true));
  ASSERT_TRUE(cfg.CypressOps);
  EXPECT_EQ(cfg.CypressOps->AdditionalCapabilities, (AnyMap{{"colour", Any("red")}}));
  ASSERT_EQ(cfg.PlatformConfig->Platform.size(), 1u);
  EXPECT_EQ(cfg.PlatformConfig->Platform[0].Capabilities, (AnyMap{{"orientation", Any("landscape")}}));
  EXPECT_EQ(cfg.PlatformConfig->Config.Capabilities, (AnyMap{{"idleTimeout", Any(90)}}));
  EXPECT_EQ(cfg.RegionConfig.VM.at(0).QueueName, "q1");
  EXPECT_EQ(cfg.SourcePayload.VerifySSL, std::optional<bool>(false));
  EXPECT_FALSE(cfg.CollectLocalGitData);
  // beforeAll keeps only the keys its decoder reads.
  EXPECT_EQ(cfg.BeforeAll.Pre.Commands, StringList{"echo before"});
  EXPECT_EQ(cfg.BeforeAll.Mode, "remote");
  EXPECT_TRUE(cfg.BeforeAll.Cache);
  EXPECT_EQ(cfg.AfterAll.Email.TemplatePath, "tpl.html");
  EXPECT_EQ(cfg.AfterAll.Email.Email.LinkValidity, 3);
}

TEST(JobRecordYaml, TestDiscoveryKeepsIntegersApartFromFloats) {
  BriselYamlConfig cfg = LoadEveryKey();
  const Any::Object& args = *cfg.TestDiscovery.at("args").AsObject();
  EXPECT_TRUE(args.at("depth").IsInt());
  EXPECT_TRUE(args.at("ratio").IsFloat());
  EXPECT_TRUE(args.at("whole").IsFloat());
  EXPECT_TRUE(args.at("verbose").IsBool());
  EXPECT_EQ(args.at("tags"), Any(Any::Array{Any("smoke"), Any(7)}));

  auto again = DecodeYaml(EncodeYaml(cfg));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->TestDiscovery, cfg.TestDiscovery);
  auto json = ToJson(cfg);
  ASSERT_TRUE(json);
  auto back = FromJson(*json);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(back->TestDiscovery.at("args").AsObject()->at("whole").IsFloat());
  EXPECT_EQ(back->TestDiscovery, cfg.TestDiscovery);
}

TEST(JobRecordYaml, RoundTripKeepsEverythingButTheKey) {
  BriselYamlConfig cfg = LoadEveryKey();
  std::string text = EncodeYaml(cfg);
  EXPECT_TRUE(HasLine(text, "key: \"********\"")) << text;
  EXPECT_EQ(text.find("secret-access-key"), std::string::npos);
  EXPECT_EQ(text.find("notAKey"), std::string::npos);
  EXPECT_EQ(cfg.Key, "secret-access-key");  // the record keeps the real key

  auto again = DecodeYaml(text);
  ASSERT_TRUE(again) << again.error().Text() << "\n" << text;
  EXPECT_EQ(again->Key, "********");
  again->Key = cfg.Key;
  EXPECT_TRUE(*again == cfg) << text;
  // Writing is stable: a second pass gives the same text.
  EXPECT_EQ(EncodeYaml(*again), text);
}

TEST(JobRecordJson, RoundTripKeepsEverythingButTheKey) {
  BriselYamlConfig cfg = LoadEveryKey();
  auto text = ToJson(cfg);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"key\":\"********\""), std::string::npos);
  EXPECT_NE(text->find("\"project_file\":\"project.xml\""), std::string::npos);
  EXPECT_NE(text->find("\"TaskIdentifierInNonConflictingArtefacts\":true"), std::string::npos);
  EXPECT_NE(text->find("\"MaxFailFastTests\":5"), std::string::npos);
  EXPECT_NE(text->find("\"AccessToken\":\"token-1\""), std::string::npos);
  EXPECT_NE(text->find("\"additionalCapabilities\":{\"colour\":\"red\"}"), std::string::npos);
  EXPECT_NE(text->find("\"Capabilities\":{\"orientation\":\"landscape\"}"), std::string::npos);
  auto back = FromJson(*text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Key, "********");
  back->Key = cfg.Key;
  EXPECT_TRUE(*back == cfg) << *text;
}

TEST(JobRecordYaml, EmptyRecordOmitsMarkedKeysAndWritesTheOthers) {
  BriselYamlConfig cfg;
  std::string text = EncodeYaml(cfg);
  for (const char* always : {"version: \"\"", "key: \"********\"", "testSuites: []", "cypress: false",
                             "appium: null", "platformConfig: null", "differentialUpload: null",
                             "collectLocalGitData: false", "dynamicAllocation: false", "projectpath: \"\""}) {
    EXPECT_TRUE(HasLine(text, always)) << always << "\n" << text;
  }
  for (const char* omitted : {"matrix:", "base:", "tunnel:", "pre:", "runson:", "cypressOps:", "sourcePayload:",
                              "retryOptions:", "failFast:", "beforeAll:", "afterAll:", "execution:",
                              "taskIdentifierInNonConflictingArtefacts:", "maxRetries:"}) {
    EXPECT_EQ(text.find(std::string("\n") + omitted), std::string::npos) << omitted << "\n" << text;
  }
}

TEST(JobRecordJson, EmptyRecordMarks) {
  auto text = ToJson(BriselYamlConfig{});
  ASSERT_TRUE(text);
  // A record that cannot be absent is written even when empty; marked scalars are not.
  EXPECT_NE(text->find("\"retryOptions\":{"), std::string::npos);
  EXPECT_NE(text->find("\"TaskIdentifierInNonConflictingArtefacts\":false"), std::string::npos);
  EXPECT_NE(text->find("\"key\":\"********\""), std::string::npos);
  EXPECT_EQ(text->find("collectLocalGitData"), std::string::npos);
  EXPECT_EQ(text->find("\"matrix\""), std::string::npos);
  EXPECT_EQ(text->find("\"tunnelNames\""), std::string::npos);
}

TEST(JobRecordJson, FrameworkArgsJsonOnlyOmissions) {
  FrameworkArgs args;
  auto json = ToJsonText(args);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->find("\"locale\""), std::string::npos);
  EXPECT_EQ(json->find("\"preservedDevice\""), std::string::npos);
  auto yaml = ToYamlText(args);
  ASSERT_TRUE(yaml);
  EXPECT_TRUE(HasLine(*yaml, "locale: \"\"")) << *yaml;
  EXPECT_TRUE(HasLine(*yaml, "preservedDevice: false")) << *yaml;
}

TEST(JobRecordYaml, PresetsSurviveAFileWithoutThoseKeys) {
  BriselYamlConfig cfg = NewBriselYamlConfig();
  ASSERT_FALSE(DecodeYamlInto("version: \"0.1\"\nframework:\n  name: jest\n", cfg));
  ASSERT_TRUE(cfg.Framework.Args.has_value());
  EXPECT_EQ(*cfg.Framework.Args, FrameworkArgs{});
  EXPECT_TRUE(cfg.CollectLocalGitData);

  BriselYamlConfig off = NewBriselYamlConfig();
  ASSERT_FALSE(DecodeYamlInto("collectLocalGitData: false\n", off));
  EXPECT_FALSE(off.CollectLocalGitData);
}

TEST(JobRecordYaml, FailedDecodeLeavesTheRecordUnchanged) {
  BriselYamlConfig cfg = NewBriselYamlConfig();
  BriselYamlConfig before = cfg;
  EXPECT_TRUE(DecodeYamlInto("version: \"0.3\"\nconcurrency: many\n", cfg));
  EXPECT_TRUE(cfg == before);
}

TEST(JobRecordJson, BindRequiresUserAndKey) {
  struct Case {
    const char* body;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {R"({"user":"u","key":"k"})", nullptr},
      {R"({"key":"k"})", "required key \"user\" is missing or empty"},
      {R"({"user":"u"})", "required key \"key\" is missing or empty"},
      {R"({"user":"u","key":""})", "required key \"key\" is missing or empty"},
      {R"({"user":"u","key":"k","framework":{"args":{"appPath":"a","testSuitePath":"t"}}})",
       "required key \"framework.args.devices\" is missing or empty"},
      {R"({"user":"u","key":"k","framework":{"args":{"appPath":"a","testSuitePath":"t","devices":["d"]}}})", nullptr},
  };
  for (const auto& c : cases) {
    auto r = BindJson(c.body);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.body << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  // Plain decoding does not ask for them.
  EXPECT_TRUE(FromJson("{}"));
}

TEST(JobRecordDecode, WrongShapeNamesTheKey) {
  struct Case {
    const char* yaml;
    const char* key;
  };
  const Case cases[] = {
      {"concurrency: many\n", "\"concurrency\""},
      {"testSuites: npm test\n", "\"testSuites\""},
      {"matrix: [linux]\n", "\"matrix\""},
      {"framework:\n  args:\n    queueTimeout: soon\n", "\"framework.args.queueTimeout\""},
      {"uploadArtefacts:\n  - name: a\n    path: {x: 1}\n", "\"uploadArtefacts[0].path\""},
      {"autosplit: maybe\n", "\"autosplit\""},
      {"version: [1]\n", "\"version\""},
      {"env:\n  A: [1]\n", "\"env.A\""},
      {"tunnel: yes\n", "\"tunnel\""},
      {"runtime:\n  - language: [java]\n", "\"runtime[0].language\""},
  };
  for (const auto& c : cases) {
    auto r = DecodeYaml(c.yaml);
    ASSERT_FALSE(r) << c.yaml;
    EXPECT_NE(r.error().Text().find(c.key), std::string::npos) << c.yaml << " -> " << r.error().Text();
  }
  struct JCase {
    const char* json;
    const char* key;
  };
  const JCase jcases[] = {
      {R"({"concurrency":"4"})", "\"concurrency\""},
      {R"({"concurrency":1.5})", "\"concurrency\""},
      {R"({"framework":{"flags":"-x"}})", "\"framework.flags\""},
      {R"({"cypressOps":{"har":"maybe"}})", "\"cypressOps.har\""},
  };
  for (const auto& c : jcases) {
    auto r = FromJson(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_NE(r.error().Text().find(c.key), std::string::npos) << c.json << " -> " << r.error().Text();
  }
  EXPECT_FALSE(FromJson(""));
  EXPECT_FALSE(FromJson("[1,2]"));
  EXPECT_FALSE(DecodeYaml("key: [unclosed\n"));
}

// JSON texts are read member by member: a key given twice takes its last
// value, in a small object and in one large enough to be looked up by hash,
// and a broken text is refused.
TEST(JobRecordJson, RepeatedKeysTakeTheirLastValue) {
  auto small = FromJson(R"({"version":"0.1","env":{"A":"1","B":"2","A":"3"}})");
  ASSERT_TRUE(small) << small.error().Text();
  EXPECT_EQ(small->Env, (StringMap{{"A", "3"}, {"B", "2"}}));

  std::string text = R"({"version":"0.1","env":{)";
  for (int i = 0; i < 40; ++i) text += "\"K" + std::to_string(i) + "\":\"" + std::to_string(i) + "\",";
  text += R"("K3":"again","K39":"last"},"version":"0.3"})";
  auto large = FromJson(text);
  ASSERT_TRUE(large) << large.error().Text();
  EXPECT_EQ(large->Version, "0.3");
  EXPECT_EQ(large->Env.size(), 40u);
  EXPECT_EQ(large->Env["K3"], "again");
  EXPECT_EQ(large->Env["K39"], "last");
  EXPECT_EQ(large->Env["K4"], "4");

  for (const char* broken : {R"({"env":{"A":"1")", R"({"env":{"A":"1",}})", R"({"env":{"A" "1"}})", ""}) {
    EXPECT_FALSE(FromJson(broken)) << broken;
  }
}

TEST(JobRecordDecode, UnknownKeysAreIgnoredInJsonAndMatchedRegardlessOfCase) {
  auto r = FromJson(R"({"Version":"0.3","whatever":{"a":1},"CONCURRENCY":3})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Version, "0.3");
  EXPECT_EQ(r->Concurrency, 3);
}

TEST(JobRecordDecode, AliasExpansionIsRefused) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  std::string prev = "a";
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string name(1, c);
    bomb += name + ": &" + name + " [";
    for (int i = 0; i < 10; ++i) bomb += (i ? ", *" : "*") + prev;
    bomb += "]\n";
    prev = name;
  }
  bomb += "testDiscovery: {x: *j}\n";
  auto r = DecodeYaml(bomb);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("aliases or merge keys expand the document beyond"), std::string::npos)
      << r.error().Text();
}

// Aliases may add as many values as the text holds, and a fixed allowance;
// the count is taken from the text before anything is decoded, so one level
// of aliases to a mapping cannot make the decoded record many times the text.
TEST(JobRecordDecode, AliasesAddAtMostAsManyValuesAsTheTextHolds) {
  const std::string anchor = "a: &a {k0: 1, k1: 1, k2: 1, k3: 1, k4: 1, k5: 1, k6: 1, k7: 1}\n";
  auto uses = [](int n) {
    std::string list = "testDiscovery: {x: [";
    for (int i = 0; i < n; ++i) list += i ? ", *a" : "*a";
    return list + "]}\n";
  };
  // 5,000 uses add 80,000 values: within the allowance.
  auto fits = DecodeYaml(anchor + uses(5'000));
  ASSERT_TRUE(fits) << fits.error().Text();
  EXPECT_EQ(fits->TestDiscovery.at("x").AsArray()->size(), 5'000u);
  // 15,000 add 240,000, past the allowance and the text's 15,000 or so.
  auto r = DecodeYaml(anchor + uses(15'000));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("aliases or merge keys expand the document beyond"), std::string::npos)
      << r.error().Text();
  EXPECT_NE(r.error().Text().find("testDiscovery.x["), std::string::npos) << r.error().Text();
}

TEST(JobRecordDecode, DeepNestingIsRefused) {
  std::string deep = "testDiscovery:\n  x: " + std::string(300, '[') + std::string(300, ']') + "\n";
  EXPECT_FALSE(DecodeYaml(deep));
  std::string deepJson = R"({"testDiscovery":{"x":)" + std::string(400, '[') + std::string(400, ']') + "}}";
  EXPECT_FALSE(FromJson(deepJson));
}

}  // namespace
}  // namespace cindral::models

namespace cindral::models {
namespace {

TEST(JobRecordDecode, MergeKeysAreExpanded) {
  auto cfg = DecodeYaml(
      "defaults: &d\n  concurrency: 3\n  runson: linux\nextra: &e {runson: win, shell: bash}\n"
      "<<: [*d, *e]\nrunsonOverride: x\nenv:\n  <<: {A: '1', B: '2'}\n  B: '3'\n"
      "testDiscovery:\n  <<: {mode: static}\n  type: raw\n");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Concurrency, 3);
  EXPECT_EQ(cfg->Runson, "linux");  // the earlier source of a merge wins
  EXPECT_EQ(cfg->Shell, "bash");
  EXPECT_EQ(cfg->Env, (StringMap{{"A", "1"}, {"B", "3"}}));
  EXPECT_EQ(cfg->TestDiscovery.at("mode"), Any("static"));
  EXPECT_FALSE(cfg->TestDiscovery.contains("<<"));
}

// Texts that are no valid YAML fail with the line, wherever the key sits and
// whether or not the record reads it; valid but unusual texts still decode.
TEST(JobRecordDecode, InvalidYamlNamesTheLine) {
  struct Case {
    std::string text;
    std::string error;  // "" when the text decodes
  };
  const Case cases[] = {
      {"runson: a\nenv: {A: x}\nenv: {B: y}\n", "line 3: mapping key \"env\" already defined at line 2"},
      {"unknown:\n  deep:\n    k: 1\n    k: 2\n", "line 4: mapping key \"k\" already defined at line 3"},
      {"matrix: {os: [a], 'os': [b]}\n", "mapping key \"os\" already defined"},
      {"list:\n  - {a: 1}\n  - {a: 2}\n", ""},  // equal keys in different mappings
      {"x: &x {a: 1}\ny:\n  <<: *x\n  <<: {b: 2}\n", ""},  // merge keys may repeat
      {std::string("runson: a\0b\n", 12), "line 1: control character U+0000 is not allowed"},
      {"a: 1\nrunson: \x1b[2J\n", "line 2: control character U+001B is not allowed"},
      {"a: 1\n\nrunson: \xff\n", "line 3: invalid UTF-8 byte 0xFF"},
      {"runson: \xc0\xaf\n", "invalid UTF-8 byte 0xC0"},          // overlong
      {"runson: \xed\xa0\x80\n", "invalid UTF-8 byte 0xED"},      // a surrogate
      {"runson: \xe2\x82\n", "invalid UTF-8 byte 0xE2"},          // cut short
      {"\xef\xbb\xbfrunson: \"l\xc3\xbc \xf0\x9f\x90\xa7\"\r\nshell: \"x\ty\"\n", ""},  // BOM, CRLF, tab, 4-byte
  };
  for (const auto& c : cases) {
    auto r = DecodeYaml(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
  }
}

// Merges that repeat one mapping many times stop at the decoding budget, fast
// and without holding the repeated entries.
TEST(JobRecordDecode, MergeExpansionIsBudgeted) {
  const std::string bomb = testsupport::MergeBombAnchors();
  for (const char* use : {"<<: *a9\n", "env: {<<: *a9}\n", "testDiscovery: {x: {<<: *a9}}\n"}) {
    auto r = DecodeYaml(bomb + use);
    ASSERT_FALSE(r) << use;
    EXPECT_NE(r.error().Text().find("aliases or merge keys expand the document beyond"), std::string::npos)
        << r.error().Text();
  }
  // A mapping that merges itself ends with an error instead of recursing.
  auto loop = DecodeYaml("env: &e {A: x, <<: *e}\n");
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().Text().find("yaml: line"), std::string::npos) << loop.error().Text();
  // Three levels (1,000 entries of one key) are an ordinary merge.
  auto small = DecodeYaml(testsupport::MergeBombAnchors(3) + "env: {<<: *a3}\n");
  ASSERT_TRUE(small) << small.error().Text();
  EXPECT_EQ(small->Env, (StringMap{{"k", "v"}}));
}

}  // namespace
}  // namespace cindral::models
