// "cindral --validate" end to end: the built binary against the in-process
// stand-in service, with a temporary project holding the job file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "fakeservice/fakeservice.h"
#include "pkg/yamlconfigmanager/limits.h"
#include "support/child_process.h"
#include "support/merge_bomb.h"
#include "support/process.h"
#include "support/slow_build.h"
#include "support/text_files.h"
#include "validate_support.h"

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;
using fakeservice::Reply;

// UseJob copies fixtures from this directory, and kSuccess is the line the binary prints on a
// passing validation, which every test below uses as its pass marker.
const fs::path kFixtures = kValidateFixtures;
constexpr const char* kSuccess = kValidatedLine;

// Each test gets a freshly started service with the validate routes and its own temporary tree:
// dir_ is the working directory of every run, dir_/home its HOME and dir_/project the target named
// by -t.
class ValidateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ASSERT inside SetUp stops the test when the service does not start, so no run is made
    // against a service that is not listening.
    ASSERT_TRUE(svc_.Start());
    SetValidateRoutes(svc_);
    // mkdtemp rewrites the trailing XXXXXX of tmpl in place, so after the call tmpl names the
    // created directory; a null return means it was not created and the test stops.
    std::string tmpl = (fs::temp_directory_path() / "cindral-validate-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "project");
  }
  // remove_all takes the whole tree, including the pipes, links, archives and outside folders the
  // tests create in it.
  void TearDown() override {
    svc_.Stop();
    fs::remove_all(dir_);
  }

  // overwrite_existing lets one test swap job files between runs, as RunsOnFlag does with
  // appium.yaml.
  void UseJob(const std::string& fixture) {
    fs::copy_file(kFixtures / fixture, dir_ / "project" / "cindral.yaml", fs::copy_options::overwrite_existing);
  }

  // The credentials are fixed; extra flags go after "-t project", and "project" resolves against
  // dir_ because Validate runs the binary there.
  std::vector<std::string> ValidateArgs(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args = {CINDRAL_BINARY, "--validate", "-u", "e2e-user", "-k", "e2e-key", "-t", "project"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // CINDRAL_WAIT_SCALE shrinks the binary's waits, and HOME points at the empty dir_/home; the
  // names ending in '!' follow the convention WebOptions documents for its env map, where such a
  // name removes the variable from the child's environment.
  std::map<std::string, std::string> ValidateEnv() const {
    return {{"CI", "true"},
            {"HOME", (dir_ / "home").string()},
            {"CINDRAL_TEST_SERVICE_URL", svc_.BaseURL()},
            {"CINDRAL_WAIT_SCALE", "0.001"},
            {"BRS_ENV!", ""},
            {"BRISEL_CONCURRENCY!", ""}};
  }
  // Each call starts a new process, so a test can change the job file or the service's replies
  // between calls.
  RunResult Validate(std::vector<std::string> extra = {}) {
    return RunProgram(ValidateArgs(extra), dir_.string(), ValidateEnv());
  }

  // Records every request it receives, which the tests read back in arrival order.
  fakeservice::FakeService svc_;
  fs::path dir_;
};

TEST_F(ValidateTest, ValidJobFileStopsAfterTheSuccessLine) {
  UseJob("valid.yaml");
  auto r = Validate();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, kSuccess)) << r.out;
  EXPECT_FALSE(Has(r.out, "Error")) << r.out;

  // The pre-run step's two calls, then the host configuration before the OS
  // aliases; nothing past the load is asked.
  std::vector<std::string> paths;
  // Requests come back in the order they arrived, which the index checks below rely on.
  for (const auto& req : svc_.Requests()) paths.push_back(req.path);
  // At least five calls: the two pre-run calls, the authentication, the OS configuration and at
  // least one more.
  ASSERT_GE(paths.size(), 5u);
  EXPECT_EQ(paths[0], "/tovald/v1.0/featureflags");
  EXPECT_EQ(paths[1], "/tovald/v1.0/asset-version/cli");
  EXPECT_EQ(paths[2], "/api/user/auth");
  // After dropping the two pre-run calls, the list starts at the authentication call.
  paths.erase(paths.begin(), paths.begin() + 2);
  auto os = std::find(paths.begin(), paths.end(), "/tovald/v1.0/os-versions-and-platform-config");
  ASSERT_NE(os, paths.end());
  // Every remaining call must fall under one of three prefixes, so a call to any other route fails
  // the test.
  for (const auto& p : paths) {
    EXPECT_TRUE(p.starts_with("/api/") || p.starts_with("/tovald/v1.0/os-versions") || p.starts_with("/logistics/"))
        << p;
  }
  // The job file is left as written.
  EXPECT_EQ(ReadFile(dir_ / "project" / "cindral.yaml"), ReadFile(kFixtures / "valid.yaml"));
}

// The no_runson fixture gives no runson, so validation is refused with exit 1 and the
// ERR::YML::VAL code and never reaches the success line.
TEST_F(ValidateTest, RefusalEndsWithExitOne) {
  UseJob("no_runson.yaml");
  auto r = Validate();
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "Error: ")) << r.out;
  EXPECT_TRUE(Has(r.out, "Invalid yaml content: Unable to infer runson, runson is required for version 0.1")) << r.out;
  EXPECT_TRUE(Has(r.out, "ERR::YML::VAL")) << r.out;
  EXPECT_FALSE(Has(r.out, kSuccess));
}

// The same fixture validates once --runson supplies the OS, so the flag fills the value the file
// lacks.
TEST_F(ValidateTest, RunsOnFlag) {
  UseJob("no_runson.yaml");
  auto r = Validate({"--runson", "windows 10"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, kSuccess)) << r.out;

  // A comma-separated pair is two OSes and is refused because the job has no matrix.os.
  r = Validate({"--runson", "Windows 10,mac"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.out, "multiple OS is not allowed without `matrix.os`. Provided Value: Windows 10,mac")) << r.out;

  // An unknown version is refused with a message naming the flag rather than the job file.
  r = Validate({"--runson", "windows 99"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.out, "unsupported OS \"windows 99\" passed in `--runson` flag")) << r.out;

  // An appium job runs on device OSes only: "windows 10" arrives as a Windows
  // name and is refused, "Linux" as "linux" and passes.
  UseJob("appium.yaml");
  r = Validate({"--runson", "windows 10"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.out, "Invalid yaml content: Invalid OS provided. Valid values - ios, android, linux")) << r.out;
  // The value keeps its surrounding spaces and capital letter as passed, yet validates.
  r = Validate({"--runson", " Linux "});
  EXPECT_EQ(r.exit_code, 0) << r.out;
}

// Archives passed with --use-zip are checked as they stand: one whose job file uses a variable is
// refused with ERR::ZIP::WRITE, while a plain one validates.
TEST_F(ValidateTest, ReadyArchiveRefusesVariables) {
  auto zipWith = [&](const std::string& name, const std::string& job) {
    std::string file = (dir_ / name).string();
    int code = 0;
    // ZIP_TRUNCATE makes a fresh archive even when the file already exists, so each call holds
    // only this job file.
    zip_t* za = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    // With freep 0 libzip reads job's bytes without owning them; it reads them at zip_close, which
    // runs before zipWith returns, while job is still alive.
    zip_source_t* src = zip_source_buffer(za, job.data(), job.size(), 0);
    // The entry sits at the archive root under the job file's usual name.
    zip_file_add(za, "cindral.yaml", src, ZIP_FL_ENC_UTF_8);
    zip_close(za);
    return file;
  };
  auto r = Validate({"--use-zip", zipWith("vars.zip", ReadFile(kFixtures / "with_variable.yaml"))});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.out, "ERR::ZIP::WRITE")) << r.out;
  EXPECT_TRUE(Has(r.out, "Unable to write in zip file. Can't overwrite env variables in already created zip folder"))
      << r.out;

  r = Validate({"--use-zip", zipWith("plain.zip", ReadFile(kFixtures / "valid.yaml"))});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, kSuccess)) << r.out;
}

// A secret reference that the vault does not know is refused, naming the key.
TEST_F(ValidateTest, SecretReferences) {
  UseJob("with_secret.yaml");
  auto r = Validate();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.out, "Invalid yaml content: Secret Key API_TOKEN not found in vault")) << r.out;

  // A name known only to the job secrets file passes.
  std::ofstream(dir_ / "secrets.env") << "API_TOKEN=abc\n";
  r = Validate({"--job-secret-file", (dir_ / "secrets.env").string()});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, kSuccess)) << r.out;
  // The secret's value must not appear anywhere in the output.
  EXPECT_FALSE(Has(r.out, "abc"));
}

// A 401 on the authentication call ends the run with the host-configuration error.
TEST_F(ValidateTest, FailedAuthenticationEndsBeforeTheLoad) {
  svc_.Set("GET", "/api/user/auth", Reply(401, R"({"message":"Invalid user/key credentials"})"));
  UseJob("valid.yaml");
  auto r = Validate();
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_FALSE(Has(r.out, kSuccess));
  EXPECT_TRUE(Has(r.out, "Error while updating host configuration")) << r.out;
  // The OS configuration is never requested, which shows the run ended before the load.
  EXPECT_TRUE(svc_.RequestsTo("GET", "/tovald/v1.0/os-versions-and-platform-config").empty());
}

// The job-file corpus of the validation tests goes through the binary with the
// same outcomes: refused files with their code and message, the others pass.
TEST_F(ValidateTest, CorpusThroughTheBinary) {
  // Each corpus case is a NAME.yaml job file with an optional NAME.err that holds the expected
  // refusal.
  const fs::path corpus = fs::path(CINDRAL_FIXTURES) / "corpus";
  // Performance jobs read their plans from the working directory.
  fs::copy_file(fs::path(CINDRAL_FIXTURES) / "performance/two_groups.jmx", dir_ / "two_groups.jmx");
  // A recursive copy into the existing project folder adds the files the corpus jobs refer to
  // beside the job file.
  fs::copy(fs::path(CINDRAL_FIXTURES) / "validate/project", dir_ / "project", fs::copy_options::recursive);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(corpus)) {
    std::string n = e.path().filename().string();
    // The ".out.yaml" files are skipped; dropping the five characters of ".yaml" turns "foo.yaml"
    // into the case name "foo".
    if (n.ends_with(".yaml") && !n.ends_with(".out.yaml")) names.push_back(n.substr(0, n.size() - 5));
  }
  // Sorted so that the cases run, and are reported, in a fixed order.
  std::sort(names.begin(), names.end());
  // Guards against a wrong or empty corpus path, which would otherwise let the loop pass with
  // nothing checked.
  ASSERT_GE(names.size(), 30u);
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // Only the job file is replaced per case; the other project files stay from the copy above.
    fs::copy_file(corpus / (name + ".yaml"), dir_ / "project" / "cindral.yaml", fs::copy_options::overwrite_existing);
    auto r = Validate();
    // Whether NAME.err exists decides the case: absent means the job must validate.
    const fs::path errFile = corpus / (name + ".err");
    if (!fs::exists(errFile)) {
      EXPECT_EQ(r.exit_code, 0) << r.out;
      EXPECT_TRUE(Has(r.out, kSuccess)) << r.out;
      continue;
    }
    EXPECT_EQ(r.exit_code, 1) << r.out;
    std::string want = ReadFile(errFile);
    while (!want.empty() && want.back() == '\n') want.pop_back();
    std::size_t nl = want.find('\n');
    // An .err text starting with ERR and holding a newline gives the code on its first line and
    // the message after it, each looked for on its own; any other text is expected whole after
    // "Error: ".
    if (want.starts_with("ERR") && nl != std::string::npos) {
      EXPECT_TRUE(Has(r.out, want.substr(0, nl))) << r.out;
      EXPECT_TRUE(Has(r.out, want.substr(nl + 1))) << r.out;
    } else {
      EXPECT_TRUE(Has(r.out, "Error: " + want)) << r.out;
    }
  }
}

// Hostile and large job files through the binary: each is refused with the
// load's own error (never a signal, a hang or a silent pick of another file),
// or validates when it is merely big.
TEST_F(ValidateTest, HostileAndLargeJobFiles) {
  const fs::path project = dir_ / "project";
  // Binary mode writes NUL, 0xFF and escape bytes exactly as given.
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(project / name, std::ios::binary) << text;
  };
  auto job = [&](const std::string& text) { write("cindral.yaml", text); };
  const std::string head = "version: \"0.1\"\nrunson: linux\nconcurrency: 2\n";
  // reserve sizes the result once, which matters for the 100,000- and 230,000-line texts built
  // with it.
  auto repeat = [](const std::string& piece, std::size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  // levels mappings in one another under their keys "k", the last holding "v".
  auto block_nesting = [](int levels) {
    std::string out;
    // Level i is indented 2*i spaces, so block_nesting(2) gives "  k:\n    k:\n      v\n", which
    // nests correctly when appended after "meta:\n".
    for (int i = 1; i <= levels; ++i) out += std::string(2 * static_cast<std::size_t>(i), ' ') + "k:\n";
    return out + std::string(2 * static_cast<std::size_t>(levels) + 2, ' ') + "v\n";
  };
  // The cases append the start of the quoted path, such as meta.k.k.k, to this prefix.
  const std::string too_deep = "yaml: value nested too deeply at \"";
  // Nine levels of merge keys with ten references each: 10^9 entries.
  auto merge_bomb = [] { return "version: \"0.1\"\nrunson: linux\n" + testsupport::MergeBombAnchors() + "env: {<<: *a9}\n"; };

  // setup builds the project's files; args are extra flags for the run; not_want lists text the
  // output must not contain, such as raw escape bytes or the YAML library's own "bad file".
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::vector<std::string> want;  // parts of the output; empty or the success line first: validates
    std::vector<std::string> not_want = {};
    std::vector<std::string> args = {};
  };
  const std::vector<Case> cases = {
      {"runson matrix reference of 50 KB",
       [&] { job("version: \"0.1\"\nmatrix: {os: [linux]}\nrunson: '${matrix." + std::string(50'000, 'o') + "}'\n"); },
       {"ERR::YML::VAL", "Invalid yaml content: Invalid os passed in runson"}},
      {"appium reference of 50 KB",
       [&] { job(head + "appium: $" + std::string(50'000, 'a') + "\n"); },
       {"Invalid yaml content: Matrix variable '" + std::string(50'000, 'a') + "' not found"}},
      {"merge-key bomb", [&] { job(merge_bomb()); },
       {"ERR::PAR::BR_YAML", "aliases or merge keys expand the document beyond"}},
      {"job file linked to /dev/zero",
       [&] { fs::create_symlink("/dev/zero", project / "cindral.yaml"); },
       {"ERR::READ::BR_YAML", "Invalid argument"}},
      {"job file that is a pipe",
       [&] { ASSERT_EQ(::mkfifo((project / "cindral.yaml").c_str(), 0600), 0); },
       {"ERR::READ::BR_YAML", "Invalid argument"}},
      {"ready archive that is a pipe",
       [&] {
         // The job file is a plain header, so the refusal comes from opening the archive that is a
         // pipe.
         ASSERT_EQ(::mkfifo((dir_ / "pipe.zip").c_str(), 0600), 0);
         job(head);
       },
       {"ERR::ZIP::OPN"}, {}, {"--use-zip", (dir_ / "pipe.zip").string()}},
      {"base file linked to /dev/zero",
       [&] {
         job(head + "base: {yamls: [base.yaml]}\n");
         // The base file links to an endless device; the expected result is a read error rather
         // than a hang.
         fs::create_symlink("/dev/zero", project / "base.yaml");
       },
       {"ERR::READ::BR_YAML", "Invalid argument"}},
      {"base file beside the project",
       [&] {
         fs::create_directories(dir_ / "outside");
         std::ofstream(dir_ / "outside" / "base.yaml") << head;
         // The base file lies outside the project through "..", and this case expects it to
         // validate.
         job(head + "base: {yamls: [../outside/base.yaml]}\n");
       },
       {kSuccess}},
      {"folder named like the job file", [&] {
         // A folder takes the job file's name beside a valid .cindral.yml; the expected "Is a
         // directory" shows the load reports the folder instead of reading the other file.
         fs::create_directory(project / "cindral.yaml");
         write(".cindral.yml", head);
       },
       {"ERR::READ::BR_YAML", "Is a directory"}},
      {"repeated key, before substitution",
       [&] { job(head + "strict: true\nenv:\n  A: ${CINDRAL_TEST_UNSET_VAR}\nenv:\n  B: b\n"); },
       {"ERR::PAR::BR_YAML", "line 7: mapping key \"env\" already defined at line 5"}, {"ERR::YML::VAL"}},
      {"invalid UTF-8", [&] { job(head + "testSuites:\n  - echo \xff\xfe\n"); },
       {"ERR::PAR::BR_YAML", "line 5: invalid UTF-8 byte 0xFF"}},
      {"NUL byte", [&] { job(head + "testSuites:\n  - echo a" + std::string(1, '\0') + "b\n"); },
       {"ERR::PAR::BR_YAML", "line 5: control character U+0000 is not allowed"}},
      {"escape sequence in a refused value", [&] { job("version: \"0.1\"\nrunson: \"\\e[2J\\e[Hsolaris\"\n"); },
       {"Invalid yaml content: Invalid os passed in runson"}, {"\x1b[2J", "\x1b[H"}},
      {"escape sequence in a warning",
       [&] { job(head + "framework: {args: {build: \"\\e[2Jb1\", buildName: b2}}\n"); },
       {kSuccess, "Using build: \\x1b[2Jb1"}, {"\x1b[2J"}},
      {"app beside the project",
       [&] {
         fs::create_directories(dir_ / "outside");
         std::ofstream(dir_ / "outside" / "app.ipa") << "app";
         // An app path outside the project through ".." to a file that exists; the empty want
         // means it validates.
         job("version: \"0.2\"\nrunson: android\nautosplit: true\nconcurrency: 1\n"
             "framework: {name: appium, args: {appPath: ../outside/app.ipa}}\n");
       },
       {}},
      {"missing app beside the project",
       [&] {
         // The same path shape to a file that does not exist is refused.
         job("version: \"0.2\"\nrunson: android\nautosplit: true\nconcurrency: 1\n"
             "framework: {name: appium, args: {appPath: ../outside/none.ipa}}\n");
       },
       {"Invalid yaml content: Invalid App Path provided"}},
      {"list variable of 12,000 values",
       [&] {
         std::string values;
         // Builds "v0, v1, ..., v11999": only the first value has no ", " before it.
         for (int i = 0; i < 12'000; ++i) values += (i ? ", v" : "v") + std::to_string(i);
         job(head + "vars: {L: [" + values + "]}\ntestSuites:\n  - echo ${L}\n");
       },
       {}},
      // The value once in the variables and once where it is used: the
      // substituted text stays within the job-file limit.
      {"value of 1 MB",
       [&] { job(head + "vars: {BIG: " + std::string(1'000'000, 'x') + "}\npre:\n  - echo ${BIG}\n"); }, {}},
      {"value of 1.5 MB used once",
       [&] { job(head + "vars: {BIG: " + std::string(1'500'000, 'x') + "}\npre:\n  - echo ${BIG}\n"); },
       {"ERR::YML::VAL", "Substituted text grows beyond 2097152 bytes"}},
      {"base files past the size limit together",
       [&] {
         job(head + "base: {yamls: [a.yaml, b.yaml]}\n");
         // Each base file is 44 header bytes, 5 for "pre:\n" and 100,000 lines of 11 bytes, about
         // 1,100,049 bytes, under 2,097,152 alone and over it together.
         for (const char* name : {"a.yaml", "b.yaml"}) write(name, head + "pre:\n" + repeat("  - echo x\n", 100'000));
       },
       {"ERR::INH::BR_YAML", "the base yamls hold more than 2097152 bytes"}},
      {"tests list of 230,000 entries", [&] { job(head + "tests:\n" + repeat("  - test\n", 230'000)); }, {}},
      // However deep, nesting is named as such (the YAML library's own guard
      // said "bad file" some 500 levels down).
      {"nested 1,000 levels in block style", [&] { job(head + "meta:\n" + block_nesting(1000)); },
       {"ERR::PAR::BR_YAML", too_deep + "meta.k.k.k"}, {"bad file"}},
      {"nested 1,000 levels in flow style",
       [&] { job(head + "meta: " + repeat("{k: ", 1000) + "v" + repeat("}", 1000) + "\n"); },
       {"ERR::PAR::BR_YAML", too_deep + "meta.k.k.k"}, {"bad file"}},
      {"JSON text of objects nested 1,000 levels",
       [&] { job(R"({"version": "0.1", "runson": "linux", "meta": )" + repeat(R"({"k": )", 1000) + "1" +
                 repeat("}", 1001) + "\n"); },
       {"ERR::PAR::BR_YAML", too_deep + "meta.k.k.k"}, {"bad file"}},
      {"JSON text of lists nested 1,000 levels",
       [&] { job(R"({"version": "0.1", "runson": "linux", "meta": {"k": )" + repeat("[", 1000) + "1" +
                 repeat("]", 1000) + "}}\n"); },
       {"ERR::PAR::BR_YAML", too_deep + "meta.k[0][0][0]"}, {"bad file"}},
      {"concurrency beyond 32 bits", [&] { job("version: \"0.1\"\nrunson: linux\nconcurrency: 3000000000\n"); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from an empty project with no pipe or outside folder left by the one
    // before.
    fs::remove_all(dir_ / "pipe.zip");
    fs::remove_all(project);
    fs::remove_all(dir_ / "outside");
    fs::create_directories(project);
    c.setup();
    const auto start = std::chrono::steady_clock::now();
    auto r = Validate(c.args);
    const auto took = std::chrono::steady_clock::now() - start;
    // The output is cut to 2000 characters because refusals can echo 50 KB values.
    std::string shown = r.out.size() > 2000 ? r.out.substr(0, 2000) + "..." : r.out;
    // A case passes when want is empty or starts with the success line; any other case must be
    // refused.
    const bool passes = c.want.empty() || c.want.front() == kSuccess;
    // Refusals stop early; a bomb must not take its expanded size's time.
    EXPECT_TRUE(passes || took < std::chrono::seconds(30)) << shown;
    EXPECT_EQ(r.exit_code, passes ? 0 : 1) << shown;
    EXPECT_TRUE(!passes || Has(r.out, kSuccess)) << shown;
    // Only 100 characters of the expected part are printed, since some parts are 50 KB long.
    for (const auto& part : c.want) EXPECT_TRUE(Has(r.out, part)) << part.substr(0, 100) << "\n" << shown;
    for (const auto& part : c.not_want) EXPECT_FALSE(Has(r.out, part)) << part << "\n" << shown;
  }
}

// A refused secret list with a JSON body is an empty list: a job without
// secret references validates, one with a reference names the refusal.
// A job file of many small maps, the shape that took most memory for its
// size, at the size limit validates within a bounded peak (far below 1 GiB:
// some 40 bytes for each byte of the file, where it took over 100); one byte
// more is refused with the limit named, before anything is decoded.
TEST_F(ValidateTest, ManySmallMapsAtTheSizeLimitValidateAndOneByteMoreIsRefused) {
  constexpr std::size_t kLimit = yamlconfigmanager::kMaxJobFileBytes;
  std::string text = "version: \"0.1\"\nrunson: linux\nmeta:\n";
  char line[64];
  for (int i = 0;; ++i) {
    // Each line is 32 bytes while i stays below 10,000,000, e.g. "  m0000000: {a: 0, b:
    // x0000000}\n", since %07d pads to seven digits and i % 10 is one digit.
    const int n = std::snprintf(line, sizeof line, "  m%07d: {a: %d, b: x%07d}\n", i, i % 10, i);
    // The loop stops at the first line that would pass kLimit, so the text never exceeds it.
    if (text.size() + static_cast<std::size_t>(n) > kLimit) break;
    text += line;
  }
  // Newline padding brings the file to exactly kLimit bytes.
  text.append(kLimit - text.size(), '\n');
  const fs::path job = dir_ / "project" / "cindral.yaml";
  std::ofstream(job, std::ios::binary) << text;

  // A ChildProcess instead of Validate, because the peak memory of the finished child is read
  // after Wait.
  ChildProcess child(ValidateArgs(), dir_.string(), ValidateEnv());
  auto r = child.Wait();
  ASSERT_EQ(r.exit_code, 0) << r.out.substr(0, 2000);
  EXPECT_TRUE(Has(r.out, kSuccess)) << r.out.substr(0, 2000);
  // MemoryBound combines a budget of 64 bytes per job-file byte, in KiB, with the binary's idle
  // peak measured in the same directory.
  const long bound_kib = testsupport::MemoryBound(64 * static_cast<long>(kLimit) / 1024,
                                                  IdlePeakRSSKiB(CINDRAL_BINARY, dir_.string()));
  EXPECT_LT(child.PeakRSSKiB(), bound_kib) << "a " << kLimit << "-byte job file of small maps";

  // One more newline makes the file kLimit + 1 bytes, which must be refused with the limit named.
  std::ofstream(job, std::ios::binary | std::ios::app) << "\n";
  r = Validate();
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "ERR::READ::BR_YAML")) << r.out;
  EXPECT_TRUE(Has(r.out, "file is larger than " + std::to_string(kLimit) + " bytes")) << r.out;
}

// The secret list routes answer 401 with a JSON body; a job without secret references still
// validates, and one with a reference is refused with a message naming that status.
TEST_F(ValidateTest, RefusedSecretListIsEmpty) {
  svc_.Set("GET", "/logistics/v1.0/*", Reply(401, R"({"error":"invalid credentials"})"));
  UseJob("valid.yaml");
  auto r = Validate();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, kSuccess)) << r.out;

  UseJob("with_secret.yaml");
  r = Validate();
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "Invalid yaml content: Secret Key API_TOKEN not found in vault (the service refused the "
                         "secret list with status 401)"))
      << r.out;
}

}  // namespace
}  // namespace cindral::testing
