/*
 * Checks how Load builds a Config from the root command's flags, "BRS_" variables, a settings file
 * and the defaults, and how text values are converted. RootFlags builds the flag list the parser
 * would hand over, and each test passes it to Load or MustLoad before checking fields of the
 * returned Config. The LoadTest fixture runs every test in a fresh temporary folder with an empty
 * home, and restores the working directory and environment in TearDown. A test whose settings file
 * is found captures stdout, because Load prints an info line when it finds one.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "config/config.h"
#include "config/settings_reader.h"
#include "pkg/errs/errs.h"

namespace cindral::config {
namespace {

namespace fs = std::filesystem;

// Builds a kText flag that counts as changed only when a value is passed, and that value becomes
// its one entry. The last field is the default text, which is used when the flag is unchanged.
Flag Text(std::string name, std::optional<std::string> value = std::nullopt, std::string def = "") {
  Flag f{std::move(name), FlagKind::kText, value.has_value(), {}, std::move(def)};
  if (value) f.values.push_back(*value);
  return f;
}
// Builds a switch whose default is "false". As with Text, passing a value marks it changed and
// stores that value as written, so "true" and "false" stay text for Load to convert.
Flag Switch(std::string name, std::optional<std::string> value = std::nullopt) {
  Flag f{std::move(name), FlagKind::kSwitch, value.has_value(), {}, "false"};
  if (value) f.values.push_back(*value);
  return f;
}
// Builds a vars array that counts as given only when the list has entries. An empty list therefore
// looks like a flag that was never passed.
Flag Array(std::string name, std::vector<std::string> values) {
  bool given = !values.empty();
  return Flag{std::move(name), FlagKind::kTextArray, given, std::move(values), ""};
}

// The root command's flags as the parser hands them over, with overrides.
Flags RootFlags(const std::map<std::string, std::string>& given = {}, std::vector<std::string> vars = {}) {
  // Every flag of the root command is always present, and only the names found in the given map
  // are marked changed. This matches the parser, which hands over unset flags with their defaults.
  Flags flags;
  for (const char* name : {"cindral-config", "user", "key", "env", "target-directory", "config", "onprem-host",
                           "add-testids", "use-zip", "labels"}) {
    auto it = given.find(name);
    flags.push_back(it == given.end() ? Text(name) : Text(name, it->second));
  }
  // Both branches keep the default "9191", so an overridden port still carries its default, just
  // as the parser would hand it over.
  auto server = given.find("server-port");
  flags.push_back(server == given.end() ? Text("server-port", std::nullopt, "9191")
                                        : Text("server-port", server->second, "9191"));
  for (const char* name : {"no-track", "verbose", "validate"}) {
    auto it = given.find(name);
    flags.push_back(it == given.end() ? Switch(name) : Switch(name, it->second));
  }
  // Concurrency is an integer flag with default "0". It is built by hand because none of the
  // helpers above makes the kInt kind.
  Flag concurrency{"concurrency", FlagKind::kInt, false, {}, "0"};
  if (auto it = given.find("concurrency"); it != given.end()) {
    concurrency.changed = true;
    concurrency.values = {it->second};
  }
  flags.push_back(concurrency);
  Flag target_path{"target-path", FlagKind::kTextList, false, {}, ""};
  if (auto it = given.find("target-path"); it != given.end()) {
    target_path.changed = true;
    target_path.values = {it->second};
  }
  flags.push_back(target_path);
  flags.push_back(Array("vars", std::move(vars)));
  return flags;
}

// Runs each test in an empty working directory with an empty home and no
// "BRS_" variables, so no settings file or variable of the machine leaks in.
class LoadTest : public ::testing::Test {
 protected:
  // Saves the current folder before leaving it. The folder name holds the process id and the test
  // name, so separate tests and parallel runs never share one, and remove_all clears anything left
  // by an earlier run that crashed.
  void SetUp() override {
    old_cwd_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("cindral-config-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    fs::current_path(dir_);
    // HOME is saved before it is pointed at the empty folder, so TearDown can put the caller's
    // value back.
    Save("HOME");
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    // The first loop only collects the "BRS_" names. The second loop unsets them, because
    // unsetting inside the first loop would change environ while it is being walked.
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (entry.starts_with("BRS_")) Save(entry.substr(0, entry.find('=')));
    }
    for (const auto& [name, value] : saved_) {
      // HOME is skipped because it has just been set to the empty folder and must stay set for the
      // test.
      if (name != "HOME") ::unsetenv(name.c_str());
    }
  }
  // Names set by SetEnv are unset first and the saved values are restored after that. A name in
  // both lists therefore ends with its value from before the test. The working directory is
  // restored before dir_ is removed, so the process never sits in a deleted folder.
  void TearDown() override {
    for (const auto& name : set_) ::unsetenv(name.c_str());
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  // emplace keeps the first value saved for a name. If a name is saved twice, for example by two
  // SetEnv calls, its value from before the test is still the one restored.
  void Save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_.emplace(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  // Records the name both for restoring and for unsetting in TearDown. This covers names that were
  // unset before the test began.
  void SetEnv(const std::string& name, const std::string& value) {
    Save(name);
    set_.push_back(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Creates any missing parent folders, such as "home/.ambrel", and overwrites a file that already
  // exists.
  void Write(const fs::path& path, const std::string& text) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  // A failed load is recorded with its error text, and a default Config is returned, so the rest
  // of the test still runs and reports its own checks.
  Config MustLoad(const Flags& flags) {
    auto cfg = Load(flags);
    EXPECT_TRUE(cfg.has_value()) << (cfg ? "" : cfg.error().Text());
    return cfg ? *cfg : Config{};
  }

  fs::path dir_;
  fs::path old_cwd_;
  // Each name maps to its value from before the test, or nullopt when it was unset then, in which
  // case TearDown unsets it again.
  std::map<std::string, std::optional<std::string>> saved_;
  std::vector<std::string> set_;
};

// With no flag, variable or file, nothing is printed, and every field shows the default that Load
// fills in.
TEST_F(LoadTest, NoSourcesGiveTheDefaults) {
  testing::internal::CaptureStdout();
  Config c = MustLoad(RootFlags());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(c.Env, "prod");
  EXPECT_EQ(c.APIServerPort, 9191);
  EXPECT_TRUE(c.LogConfig.EnableConsole);
  EXPECT_FALSE(c.LogConfig.ConsoleJSONFormat);
  EXPECT_EQ(c.LogConfig.ConsoleLevel, "info");
  EXPECT_TRUE(c.LogConfig.EnableFile);
  EXPECT_TRUE(c.LogConfig.FileJSONFormat);
  EXPECT_EQ(c.LogConfig.FileLevel, "debug");
  EXPECT_EQ(c.LogConfig.FileLocation, "./cindral-cli.log");
  EXPECT_EQ(c.User, "");
  EXPECT_EQ(c.TargetDirectory, "");
  EXPECT_FALSE(c.Verbose);
  EXPECT_FALSE(c.NoTrackJob);
  EXPECT_EQ(c.Concurrency, 0);
  EXPECT_TRUE(c.Vars.empty());
  EXPECT_TRUE(c.TargetPath.empty());
  EXPECT_EQ(c.XcuiUser, "mvuser");
  EXPECT_EQ(c.XcuiPassword, "");
  EXPECT_EQ(c.TunnelProbeUser, "testssh");
  EXPECT_EQ(c.TunnelProbePassword, "");
  EXPECT_EQ(c.TunnelHostKey, "");
}

// One key answered by each source in turn: flag, then "BRS_" variable, then the
// settings file, then the defaults.
TEST_F(LoadTest, Precedence) {
  // Each case sets its variables, optionally writes ./.ambrel.yaml, and expects one value of Env
  // together with the info line exactly when a file exists.
  struct Case {
    const char* name;
    std::map<std::string, std::string> flags;
    std::map<std::string, std::string> env;
    const char* file;  // ./.ambrel.yaml, or null
    std::string want_env;
  };
  const Case cases[] = {
      {"flag over variable", {{"env", "stage"}}, {{"BRS_ENV", "dev"}}, nullptr, "stage"},
      {"variable alone", {}, {{"BRS_ENV", "dev"}}, nullptr, "dev"},
      {"empty variable counts as unset", {}, {{"BRS_ENV", ""}}, nullptr, "prod"},
      {"variable over file", {}, {{"BRS_ENV", "dev"}}, "env: preprod\n", "dev"},
      {"file over default", {}, {}, "env: stage\n", "stage"},
      {"file key in another case", {}, {}, "ENV: preprod\n", "preprod"},
      {"flag over file", {{"env", "dev"}}, {}, "env: stage\n", "dev"},
      {"empty variable falls to file", {}, {{"BRS_ENV", ""}}, "env: stage\n", "stage"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // SetEnv saves the original value the first time a name is seen, so the later cases do not
    // change what TearDown restores.
    for (const auto& [k, v] : tc.env) SetEnv(k, v);
    if (tc.file) Write(".ambrel.yaml", tc.file);
    testing::internal::CaptureStdout();
    Config c = MustLoad(RootFlags(tc.flags));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.Env, tc.want_env);
    EXPECT_EQ(out, tc.file ? "Info: Custom configuration file found\n" : "");
    // Variables and the file are removed at the end of each case so the next case starts clean.
    // The names stay in set_, so TearDown handles them as well.
    for (const auto& [k, v] : tc.env) ::unsetenv(k.c_str());
    fs::remove(".ambrel.yaml");
  }
}

// YamlConfigFile answers to both the "config" flag and BRS_YML_CONFIG_FILE. A changed flag wins
// over the variable, and the variable is used when the flag is unchanged.
TEST_F(LoadTest, FieldsWithTwoKeys) {
  SetEnv("BRS_YML_CONFIG_FILE", "from-env.yaml");
  EXPECT_EQ(MustLoad(RootFlags({{"config", "from-flag.yaml"}})).YamlConfigFile, "from-flag.yaml");
  EXPECT_EQ(MustLoad(RootFlags()).YamlConfigFile, "from-env.yaml");

  SetEnv("BRS_NO_TRACK", "true");
  // For NoTrackJob a true variable is not overruled by a flag set to "false". The field is true
  // when either source says true, as the next two checks show.
  EXPECT_TRUE(MustLoad(RootFlags({{"no-track", "false"}})).NoTrackJob);
  ::unsetenv("BRS_NO_TRACK");
  EXPECT_FALSE(MustLoad(RootFlags({{"no-track", "false"}})).NoTrackJob);
  EXPECT_TRUE(MustLoad(RootFlags({{"no-track", "true"}})).NoTrackJob);
}

// Booleans accept "true" and "1" but read "yes" as false. The port reads "0x" as hexadecimal and a
// leading zero as octal, so "010" gives 8.
TEST_F(LoadTest, Conversions) {
  struct Case {
    std::map<std::string, std::string> flags;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {{{"add-testids", "true"}}, [](const Config& c) { EXPECT_TRUE(c.AddTestIds); }},
      {{{"add-testids", "1"}}, [](const Config& c) { EXPECT_TRUE(c.AddTestIds); }},
      {{{"add-testids", "yes"}}, [](const Config& c) { EXPECT_FALSE(c.AddTestIds); }},
      {{{"server-port", "8080"}}, [](const Config& c) { EXPECT_EQ(c.APIServerPort, 8080); }},
      {{{"server-port", "0x10"}}, [](const Config& c) { EXPECT_EQ(c.APIServerPort, 16); }},
      {{{"server-port", "010"}}, [](const Config& c) { EXPECT_EQ(c.APIServerPort, 8); }},
      {{{"concurrency", "5"}}, [](const Config& c) { EXPECT_EQ(c.Concurrency, 5); }},
      {{{"target-path", "a/**"}}, [](const Config& c) { EXPECT_EQ(c.TargetPath, std::vector<std::string>{"a/**"}); }},
  };
  for (const auto& tc : cases) tc.check(MustLoad(RootFlags(tc.flags)));
  // A port that reads as no number, or one out of range, is refused.
  for (const char* port : {"abc", "0", "65536", "08"}) {
    auto cfg = Load(RootFlags({{"server-port", port}}));
    ASSERT_FALSE(cfg.has_value()) << port;
    EXPECT_NE(cfg.error().Text().find(std::string("invalid value \"") + port + "\" for flag --server-port"),
              std::string::npos)
        << cfg.error().Text();
  }

  // A list given as text is split at white space.
  SetEnv("BRS_TARGET-PATH", "src/** test/**");
  EXPECT_EQ(MustLoad(RootFlags()).TargetPath, (std::vector<std::string>{"src/**", "test/**"}));
  // Nested fields are reached by joining the key levels with "_", as in LOGCONFIG then FILELEVEL.
  SetEnv("BRS_LOGCONFIG_FILELEVEL", "warn");
  SetEnv("BRS_VERBOSE", "True");
  SetEnv("BRS_LOGCONFIG_ENABLECONSOLE", "false");
  SetEnv("BRS_LOGCONFIG_FILEJSONFORMAT", "0");
  Config c = MustLoad(RootFlags());
  EXPECT_EQ(c.LogConfig.FileLevel, "warn");
  EXPECT_TRUE(c.Verbose);
  EXPECT_FALSE(c.LogConfig.EnableConsole);
  EXPECT_FALSE(c.LogConfig.FileJSONFormat);
  // EnableFile is set by no source here, so its default of true stays while its neighbours change.
  EXPECT_TRUE(c.LogConfig.EnableFile);
}

// Each entry is split at its first "=", and its values are split at commas. Empty items between
// commas are dropped, so "x, y,,z" gives x, y and z.
TEST_F(LoadTest, Vars) {
  Config c = MustLoad(RootFlags({}, {"a=1", "b=x, y,,z"}));
  ASSERT_EQ(c.Vars.size(), 2u);
  EXPECT_EQ(c.Vars[0], (Var{"a", {"1"}}));
  EXPECT_EQ(c.Vars[1], (Var{"b", {"x", "y", "z"}}));

  // "k=" still gives one empty value, and "k=a=b" keeps "a=b", because only the first "="
  // separates the key from the values.
  EXPECT_EQ(MustLoad(RootFlags({}, {"k="})).Vars, (std::vector<Var>{{"k", {""}}}));
  EXPECT_EQ(MustLoad(RootFlags({}, {"k=a=b"})).Vars, (std::vector<Var>{{"k", {"a=b"}}}));
  // The key keeps its spaces. Space next to a comma is trimmed, but the space right after "="
  // stays, which gives " a".
  EXPECT_EQ(MustLoad(RootFlags({}, {" k = a ,b"})).Vars, (std::vector<Var>{{" k ", {" a", "b"}}}));
  // White space not next to a comma stays.
  EXPECT_EQ(MustLoad(RootFlags({}, {"k=a b,c"})).Vars, (std::vector<Var>{{"k", {"a b", "c"}}}));

  // Variables and settings files never give vars.
  SetEnv("BRS_VARS", "a=1");
  // A found settings file prints the info line, so stdout is captured here and thrown away.
  Write(".ambrel.json", R"({"vars": ["x=1"]})");
  testing::internal::CaptureStdout();
  EXPECT_TRUE(MustLoad(RootFlags()).Vars.empty());
  testing::internal::GetCapturedStdout();
}

// An entry whose comma-separated part holds another key=value is refused, and so is an entry with
// no "=", even after a valid one. Both give code ERR::REC::SET.
TEST_F(LoadTest, MalformedVarsFail) {
  struct Case {
    std::vector<std::string> vars;
    std::string want_message;
  };
  const Case cases[] = {
      {{"a=1,b=2"},
       "Unable to recursively set. invalid usage for multiple vars, please use it in this format: \n\t\t\t\t\t\t\t"
       "--vars \"var1=1\" --vars \"var2=1,2,3\" --vars \"var3=one,two\""},
      {{"ok=1", "novalue"}, "Unable to recursively set. Invalid var: novalue, accepts in the format: key=val1,val2"},
  };
  for (const auto& tc : cases) {
    auto cfg = Load(RootFlags({}, tc.vars));
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(errs::CodeOf(cfg.error()), "ERR::REC::SET");
    // AsErr must find a structured error with a Message inside the returned error before its text
    // can be compared.
    ASSERT_NE(errs::AsErr(cfg.error()), nullptr);
    EXPECT_EQ(errs::AsErr(cfg.error())->Message, tc.want_message);
  }
}

// Appending a flag with an empty name makes binding fail with code ERR::VIP::BND instead of
// loading.
TEST_F(LoadTest, UnnamedFlagCannotBeBound) {
  Flags flags = RootFlags();
  flags.push_back(Text(""));
  auto cfg = Load(flags);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(errs::CodeOf(cfg.error()), "ERR::VIP::BND");
}

// Every settings-file format gives the same answers, nested keys included.
TEST_F(LoadTest, SettingsFileFormats) {
  const std::pair<const char*, const char*> files[] = {
      {"json", R"({"Env": "stage", "user": "jo", "LogConfig": {"FileLevel": "warn"}, "concurrency": 4,
                  "target-path": ["a", "b"], "no-track": true})"},
      {"toml", "env = \"stage\"\nuser = \"jo\"\nconcurrency = 4\ntarget-path = [\"a\", \"b\"]\nno-track = true\n"
               "[LogConfig]\nFileLevel = \"warn\"\n"},
      {"yaml", "env: stage\nuser: jo\nconcurrency: 4\ntarget-path: [a, b]\nno-track: true\nLogConfig:\n  FileLevel: warn\n"},
      {"yml", "env: stage\nuser: jo\nconcurrency: 4\ntarget-path:\n  - a\n  - b\nno-track: true\nlogconfig:\n  filelevel: warn\n"},
      {"properties", "# comment\nenv = stage\nuser: jo\nconcurrency=4\ntarget-path=a b\nno-track=true\nLogConfig.FileLevel=warn\n"},
      {"props", "env=stage\nuser=jo\nconcurrency=4\ntarget-path=a b\nno-track=true\nLogConfig.FileLevel=w\\\n  arn\n"},
      {"prop", "env stage\nuser jo\nconcurrency 4\ntarget-path a b\nno-track true\nLogConfig.FileLevel warn\n"},
      {"hcl", "# comment\nenv = \"stage\"\nuser = \"jo\" // trailing\nconcurrency = 4\ntarget-path = [\"a\", \"b\"]\n"
              "no-track = true\n/* block\ncomment */\nLogConfig {\n  FileLevel = \"warn\"\n}\n"},
      {"dotenv", "ENV=stage\nexport USER=\"jo\"\nCONCURRENCY=4\nTARGET-PATH='a b'\nNO-TRACK=true # on\n"
                 "LOGCONFIG.FILELEVEL=warn\n"},
      {"env", "env=stage\nuser=jo\nconcurrency=4\ntarget-path=a b\nno-track=true\nlogconfig.filelevel=warn\n"},
      {"ini", "env = stage\nuser = jo\nconcurrency = 4\ntarget-path = a b\nno-track = true\n[LogConfig]\nFileLevel = warn\n"},
  };
  for (const auto& [ext, text] : files) {
    SCOPED_TRACE(ext);
    std::string name = std::string(".ambrel.") + ext;
    Write(name, text);
    testing::internal::CaptureStdout();
    Config c = MustLoad(RootFlags());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Info: Custom configuration file found\n");
    EXPECT_EQ(c.Env, "stage");
    EXPECT_EQ(c.User, "jo");
    EXPECT_EQ(c.Concurrency, 4);
    // Text formats write the list as "a b", which is split at white space into the same two items
    // that JSON, TOML and YAML give as arrays.
    EXPECT_EQ(c.TargetPath, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(c.NoTrackJob);
    EXPECT_EQ(c.LogConfig.FileLevel, "warn");
    EXPECT_EQ(c.LogConfig.ConsoleLevel, "info");  // defaults still fill the rest
    // Each file is removed before the next one is written, so the search only ever finds the
    // format under test.
    fs::remove(name);
  }
}

TEST_F(LoadTest, SettingsFileSearchOrder) {
  // "json" is tried before "yaml"; "./" before the home folder.
  Write(".ambrel.yaml", "env: stage\n");
  Write("home/.ambrel/.ambrel.json", R"({"env": "dev"})");
  testing::internal::CaptureStdout();
  EXPECT_EQ(MustLoad(RootFlags()).Env, "stage");
  Write(".ambrel.json", R"({"env": "preprod"})");
  EXPECT_EQ(MustLoad(RootFlags()).Env, "preprod");
  fs::remove(".ambrel.json");
  fs::remove(".ambrel.yaml");
  // Once both files in "./" are gone, the search falls back to the file in the home folder's
  // ".ambrel" folder.
  EXPECT_EQ(MustLoad(RootFlags()).Env, "dev");
  // A file of an unknown extension is not looked for; a folder is not a file.
  fs::remove("home/.ambrel/.ambrel.json");
  Write(".ambrel.txt", "env: stage\n");
  // A folder named like a settings file is skipped. With no file left to find, Env keeps the
  // default "prod".
  fs::create_directories(".ambrel.toml");
  EXPECT_EQ(MustLoad(RootFlags()).Env, "prod");
  testing::internal::GetCapturedStdout();
}

// The "cindral-config" flag names one file to read. When that file is missing or has an extension
// outside the accepted list, no file is read, and ./.ambrel.yaml, which would give "dev", is not
// searched for either.
TEST_F(LoadTest, NamedSettingsFile) {
  Write("conf/my.toml", "env = \"stage\"\n");
  Write("conf/my.conf", "env = \"stage\"\n");
  Write("conf/MY.YAML", "env: stage\n");
  Write(".ambrel.yaml", "env: dev\n");
  struct Case {
    std::string path;
    std::string want_env;
    bool found;
  };
  const Case cases[] = {
      {"conf/my.toml", "stage", true},
      {"conf/missing.toml", "prod", false},  // the search is not used then
      {"conf/my.conf", "prod", false},       // extension outside the list
      {"conf/MY.YAML", "prod", false},       // extensions are lower case
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    testing::internal::CaptureStdout();
    EXPECT_EQ(MustLoad(RootFlags({{"cindral-config", tc.path}})).Env, tc.want_env);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), tc.found ? "Info: Custom configuration file found\n" : "");
  }
}

// A file that fails to parse is skipped without printing anything, and the defaults apply. A JSON
// array at the top, which holds no keys, is treated the same way.
TEST_F(LoadTest, BrokenSettingsFilesAreIgnored) {
  const std::pair<const char*, const char*> files[] = {
      {"json", "{\"env\": "},  {"yaml", "env: [unclosed\n"}, {"toml", "env = \n"},
      {"hcl", "env = \"x\n"},  {"ini", "[LogConfig\nenv=1\n"}, {"dotenv", "env='unterminated\n"},
      {"json", "[1, 2]"},
  };
  for (const auto& [ext, text] : files) {
    SCOPED_TRACE(std::string(ext) + ": " + text);
    std::string name = std::string(".ambrel.") + ext;
    Write(name, text);
    testing::internal::CaptureStdout();
    EXPECT_EQ(MustLoad(RootFlags()).Env, "prod");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    fs::remove(name);
  }
}

// Each reader bounds nesting: a small file nested thousands of levels deep is
// refused with a clear error instead of exhausting the stack.
TEST_F(LoadTest, DeeplyNestedSettingsFilesAreRefused) {
  // Joins n copies of s, used to build the deeply nested texts below.
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::pair<std::string, std::string> files[] = {
      {"json", repeat("{\"a\":", 8000) + "1" + std::string(8000, '}')},
      {"json", "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}"},
      {"yaml", "a: " + std::string(100000, '[') + std::string(100000, ']') + "\n"},
      {"yaml", repeat("- ", 3000) + "x\n"},
      {"toml", "a = " + std::string(3000, '[') + std::string(3000, ']') + "\n"},
      {"hcl", repeat("a {\n", 8000) + std::string(8000, '}')},
      {"hcl", "a " + repeat("\"l\" ", 8000) + "{}\n"},
      {"hcl", "a" + repeat(".a", 8000) + " = 1\n"},
      {"properties", "a" + repeat(".a", 8000) + "=1\n"},
  };
  for (const auto& [ext, text] : files) {
    SCOPED_TRACE(ext + ": " + text.substr(0, 40));
    // ParseSettings picks the reader by the extension and is called on the text directly. Load is
    // then tried on the same text as a file.
    auto parsed = ParseSettings(text, ext);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_TRUE(errs::Is(parsed.error(), ErrSettingsTooDeep)) << parsed.error().Text();
    EXPECT_EQ(parsed.error().Text(), "the settings file nests values deeper than 64 levels");

    std::string name = ".ambrel." + ext;
    Write(name, text);
    // Unlike a broken file, a file that nests too deep stops Load with an error that names the
    // file's path, instead of being skipped.
    auto cfg = Load(RootFlags());
    ASSERT_FALSE(cfg.has_value());
    EXPECT_NE(cfg.error().Text().find("refusing the settings file ./" + name), std::string::npos)
        << cfg.error().Text();
    fs::remove(name);
  }
  // Nesting within the limit still loads.
  Write(".ambrel.json", repeat("{\"a\":", 60) + "1" + std::string(60, '}'));
  EXPECT_TRUE(Load(RootFlags()).has_value());
  fs::remove(".ambrel.json");
}

// GetTargetDirectory resolves a relative path against the working folder and removes "..", so
// "proj/../proj/sub" becomes cwd/proj/sub even though neither folder exists. It also writes the
// result back into TargetDirectory.
TEST_F(LoadTest, TargetDirectory) {
  fs::path cwd = fs::current_path();
  Config c;
  c.TargetDirectory = "proj/../proj/sub";
  auto dir = c.GetTargetDirectory();
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, (cwd / "proj/sub").string());
  EXPECT_EQ(c.TargetDirectory, *dir);

  // An empty field resolves to the working folder itself, and an absolute path is returned
  // unchanged.
  c.TargetDirectory = "";
  EXPECT_EQ(c.GetTargetDirectory().value_or(""), cwd.string());
  EXPECT_EQ(c.TargetDirectory, cwd.string());

  c.TargetDirectory = "/already/absolute";
  EXPECT_EQ(c.GetTargetDirectory().value_or(""), "/already/absolute");
}

// ParseIntText returns 0 for any text it cannot read. That includes "08", "1.5" and a value too
// large for int64_t, while "9191.0" is read as the whole number 9191.
TEST(SettingsConversions, IntegersAndBooleans) {
  const std::pair<const char*, int64_t> ints[] = {{"42", 42},   {"-7", -7},     {"0x1f", 31}, {"017", 15},
                                                  {"08", 0},    {"abc", 0},     {"", 0},      {"9191.0", 9191},
                                                  {"1.5", 0},   {"99999999999999999999", 0}};
  for (const auto& [text, want] : ints) EXPECT_EQ(ParseIntText(text), want) << text;
  // Only these six spellings read as true, so mixed case such as "tRUE" and words like "yes" or
  // "on" read as false.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseBoolText(t)) << t;
  for (const char* f : {"0", "false", "yes", "on", "tRUE", ""}) EXPECT_FALSE(ParseBoolText(f)) << f;
}

}  // namespace
}  // namespace cindral::config
