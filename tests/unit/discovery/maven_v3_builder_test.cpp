// The version-0.3 Maven builder's pieces where a table shows the faults best:
// which engine a Java runtime picks, the flag check and the variables for each
// shell, the profile's place in the POM, the jar search, the build's limit and
// failure, and the engine download's failures. The whole discovery runs
// through the binary in tests/e2e/maven_v3_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "config/config.h"
#include "fakeservice/client_seam.h"
#include "fakeservice/fakeservice.h"
#include "pkg/assetmanager/assetmanager.h"
#include "pkg/errs/errs.h"
#include "pkg/frameworks/csharp/nuget.h"
#include "pkg/frameworks/frameworks.h"
#include "pkg/frameworks/java/maven_v3.h"
#include "pkg/frameworks/javascript/cypress/cypress.h"
#include "support/capture_logger.h"
#include "support/faketool.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;
using platform::ShellKind;
using testsupport::ReadFile;
using testsupport::WriteFile;

TEST(MavenV3PiecesTest, JavaVersionsUpToTenTakeTheJava8Engine) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"8", true},   {"1.8", true}, {"1.8.0_292", true}, {"9", true},  {"10", true}, {" 1.7 ", true},
      {"11", false}, {"17", false}, {"21.0.1", false},   {"", false}, {"8u292", false}, {"1.", false},
  };
  for (const auto& [version, want] : cases) EXPECT_EQ(java::isJavaVersion8(version), want) << '"' << version << '"';

  // The first Java entry of the runtime list decides, its language in any case.
  struct Case {
    // Only language and version are set on each runtime, since they are the two fields the table
    // varies.
    models::Runtimes runtimes;
    std::string asset;
  };
  auto rt = [](const char* language, const char* version) {
    models::Runtime r;
    r.Language = language;
    r.Version = version;
    return r;
  };
  // Row two: "node" is skipped although its version is 8, and "JAVA" is the first Java entry, so
  // it picks the Java 8 engine. Row three: the first Java entry is 17, so the later 8 is ignored.
  // No Java entry, or no runtimes at all, gives the general engine.
  const std::vector<Case> assets = {
      {{rt("Java", "1.8")}, "taskwell-java-8"},
      {{rt("node", "8"), rt("JAVA", "8"), rt("java", "17")}, "taskwell-java-8"},
      {{rt("java", "17"), rt("java", "8")}, "taskwell-java"},
      {{rt("node", "8")}, "taskwell-java"},
      {{}, "taskwell-java"},
  };
  config::Config settings;
  testsupport::CaptureLogger log;
  for (const auto& c : assets) {
    models::BriselYamlConfig job;
    job.Runtime = c.runtimes;
    // The builder is made with null asset manager and client; choosing the engine asset needs
    // neither in these cases, and "/code" is never touched.
    auto builder = java::NewMavenFrameworkV3(job, nullptr, &settings, &log, nullptr, "/code");
    EXPECT_EQ(builder->engineAsset(), c.asset);
  }
}

TEST(MavenV3PiecesTest, TheSelectorsVersionThreeRows) {
  enum Kind { kMavenV3, kMavenV2, kNuget, kCypress, kRefused };
  const std::vector<std::tuple<std::string, std::string, Kind>> cases = {
      {"0.3", "maven/junit4", kMavenV3},  {"0.3", "maven/junit5", kMavenV3}, {"0.3", "maven/testng", kMavenV3},
      {"0.3", "maven/cucumber", kMavenV3}, {"0.3", "nuget", kNuget},         {"0.3", "cypress", kCypress},
      {"0.2", "maven/junit5", kMavenV2},  {"0.3", "wdio/mocha", kRefused},   {"0.3", "maven", kRefused},
  };
  config::Config settings;
  testsupport::CaptureLogger log;
  // One selector serves every row, so each result depends only on the job passed to
  // GetFrameworkBuilder.
  auto selector = frameworks::NewFrameWork(&settings, &log, nullptr);
  for (const auto& [version, name, kind] : cases) {
    SCOPED_TRACE(version + " " + name);
    models::BriselYamlConfig job;
    job.Version = version;
    job.Framework.Name = name;
    auto made = selector->GetFrameworkBuilder(job, nullptr, "/code");
    // A refused row checks just the error code and skips the type checks below.
    if (kind == kRefused) {
      ASSERT_FALSE(made);
      EXPECT_EQ(errs::CodeOf(made.error()), "ERR::YML::VAL");
      continue;
    }
    ASSERT_TRUE(made) << made.error().Text();
    // Every accepted builder, whether Maven, NuGet or Cypress, reports that it needs the API
    // server.
    EXPECT_TRUE((*made)->RequiresAPIServer());
    // The dynamic casts identify the concrete builder. The version-3 builder must also cast to
    // mavenFramework, like the version-2 one.
    auto* maven3 = dynamic_cast<java::mavenFrameworkV3*>(made->get());
    EXPECT_EQ(maven3 != nullptr, kind == kMavenV3);
    if (maven3) {
      // The code directory handed to the selector reaches the jar helper unchanged.
      EXPECT_EQ(maven3->jar.codeDir, "/code");
    }
    EXPECT_EQ(dynamic_cast<java::mavenFramework*>(made->get()) != nullptr, kind == kMavenV3 || kind == kMavenV2);
    EXPECT_EQ(dynamic_cast<csharp::nugetFramework*>(made->get()) != nullptr, kind == kNuget);
    EXPECT_EQ(dynamic_cast<cypress::cypressFramework*>(made->get()) != nullptr, kind == kCypress);
  }
}

// The result keeps only flags that do not pick another POM, profile, module or reactor set, and
// none that just print help or version. A dropped key takes its value token with it, so "-pl
// core", "-rf :web" and "-P ci" vanish whole. "-D" properties come back double-quoted, and the
// backticks in row seven are stripped.
TEST(MavenV3PiecesTest, FlagsThatPickAnotherPomOrProfileAreDropped) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"-P ci -DskipITs=true", R"("-DskipITs=true")"},
      {"-f other.xml -X", "-X"},  // a next token beginning with "-" is never a value
      {"--file=x.xml", ""},
      {"-Dgroups=smoke", R"("-Dgroups=smoke")"},
      {"-pl core -am -rf :web -T 4", "-T 4"},
      {"  -N   --non-recursive -v --version -h --help  ", ""},
      {"-Dx=`whoami` -U", R"("-Dx=whoami" -U)"},
      {"clean -q", "clean -q"},
      {"-P=ci -Pfast", "-Pfast"},  // the key is the whole token without "="
      {"", ""},
  };
  // The input row is printed on failure.
  for (const auto& [entry, want] : cases) EXPECT_EQ(java::parseAndCheckFlags(entry), want) << entry;
}

TEST(MavenV3PiecesTest, VariablesAreWrittenForTheShellThatReadsThem) {
  struct Case {
    std::string text;
    ShellKind kind;
    std::string want;
  };
  // ${NAME} becomes $Env:NAME for PowerShell and %NAME% for cmd, and stays as written for POSIX
  // shells. A name starts with a letter or underscore and goes on with letters, digits or
  // underscores, as "${A_1}" and "${_b}" show.
  const std::vector<Case> cases = {
      {R"("-Dbrowser=${BROWSER}")", ShellKind::kPowerShell, R"("-Dbrowser=$Env:BROWSER")"},
      {R"("-Dbrowser=${BROWSER}")", ShellKind::kCmd, R"("-Dbrowser=%BROWSER%")"},
      {R"("-Dbrowser=${BROWSER}")", ShellKind::kPosix, R"("-Dbrowser=${BROWSER}")"},
      {"${A_1}/${_b}", ShellKind::kPowerShell, "$Env:A_1/$Env:_b"},
      // Not a name: left as it stands.
      {"${1A} ${} ${A-b} $A ${A", ShellKind::kPowerShell, "${1A} ${} ${A-b} $A ${A"},
  };
  for (const auto& c : cases) EXPECT_EQ(java::convertEnvVarsForShell(c.text, c.kind), c.want) << c.text;

  // The whole build line: the POM path quoted for the shell as one word.
  models::BriselYamlConfig job;
  // The flags are trimmed and their -P and -f entries dropped, which leaves only "-DskipITs=true".
  // Discovery flags follow after it, with their variables converted for the shell.
  job.Framework.Flags = {" -P ci -DskipITs=true ", "-f other.xml"};
  job.Framework.DiscoveryFlags = {"-Dbrowser=${BROWSER}"};
  // The jar helper takes a logger, the code directory and the job. No logger is needed just to
  // build a command string.
  java::Jar jar{nullptr, "/code", &job};
  // The -f value is single-quoted, so "/my code" stays one word for the shell.
  EXPECT_EQ(jar.getFatJarCommand("/my code/cx-pom-1.xml", ShellKind::kPowerShell),
            R"(mvn clean package -DskipTests=true -P cx-fatjar -f='/my code/cx-pom-1.xml' "-DskipITs=true" )"
            R"("-Dbrowser=$Env:BROWSER")");
  // Inside single quotes "$(x)" is not expanded. The embedded quote is closed, escaped and
  // reopened as '\'' so the path stays one word.
  EXPECT_EQ(jar.getFatJarCommand("/a$(x)'b/cx-pom-1.xml", ShellKind::kPosix),
            R"(mvn clean package -DskipTests=true -P cx-fatjar -f='/a$(x)'\''b/cx-pom-1.xml' "-DskipITs=true" )"
            R"("-Dbrowser=${BROWSER}")");
}

// This opening tag splits each output into the text before the injected profile and the text after
// it.
constexpr const char* kProfileStart = "<profile><id>cx-fatjar</id>";

// Each case writes a pom.xml and asks for a copy with the cx-fatjar profile at a path whose
// work/java folders do not exist yet. It then checks the text on both sides of the profile and
// that the source is untouched.
TEST(MavenV3PiecesTest, TheProfileGoesIntoTheFirstProfilesOrANewOneLast) {
  testsupport::TempDir dir("cindral-pom");
  struct Case {
    std::string pom;
    std::string before;  // the output up to the new profile
    std::string after;   // the output after the new profile's end
  };
  // The first row keeps its CRLF line breaks, and the new <profiles> follows the last child's
  // whitespace. In the third row the single-quoted attribute comes back double-quoted.
  const std::vector<Case> cases = {
      // No profiles: a new element, last in the project.
      {"<project>\r\n  <a>1</a>\r\n</project>", "<project>\r\n  <a>1</a>\r\n<profiles>", "</profiles></project>"},
      // The project's own list, though a deeper one comes first in the text.
      {"<project><build><profiles/></build><profiles><profile/></profiles></project>",
       "<project><build><profiles/></build><profiles><profile/>", "</profiles></project>"},
      // Comments, instructions and text outside the root stay.
      {"<?xml version=\"1.0\"?>\n<!-- a -->\n<?pi x?>\n<project x='1'><![CDATA[<c>]]></project>\n",
       "<?xml version=\"1.0\"?>\n<!-- a -->\n<?pi x?>\n<project x=\"1\"><![CDATA[<c>]]><profiles>",
       "</profiles></project>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pom);
    WriteFile(dir.path() / "pom.xml", c.pom);
    const fs::path target = dir.path() / "work" / "java" / "cx-pom.xml";
    // A null error means success, and the call creates the target's parent folders.
    ASSERT_FALSE(java::Pom{}.addFatjarProfileToPom((dir.path() / "pom.xml").string(), target.string()));
    const std::string out = ReadFile(target);
    const auto at = out.find(kProfileStart);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.substr(0, at), c.before);
    // rfind lands on the end of the new profile, because it is placed after any profile already in
    // the list.
    EXPECT_EQ(out.substr(out.rfind("</profile>") + std::string("</profile>").size()), c.after);
    // The source POM must stay byte for byte the same.
    EXPECT_EQ(ReadFile(dir.path() / "pom.xml"), c.pom);
  }

  // A root other than <project>, unbalanced tags and an empty file are each refused. The empty
  // file counts as a missing <project>, not a read failure. Prefix checks allow a parser message
  // after "failed to read pom.xml: ".
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"<settings/>", "failed to find <project> element in pom.xml"},
      {"<project><a></project>", "failed to read pom.xml: "},
      {"", "failed to find <project> element in pom.xml"},
  };
  for (const auto& [pom, want] : refused) {
    WriteFile(dir.path() / "pom.xml", pom);
    errs::error err = java::Pom{}.addFatjarProfileToPom((dir.path() / "pom.xml").string(),
                                                         (dir.path() / "out.xml").string());
    ASSERT_TRUE(err) << pom;
    EXPECT_TRUE(err.Text().starts_with(want)) << err.Text();
    // A refused POM leaves no output file behind.
    EXPECT_FALSE(fs::exists(dir.path() / "out.xml"));
  }
  // A source path that does not exist fails as a read error.
  errs::error missing = java::Pom{}.addFatjarProfileToPom((dir.path() / "none.xml").string(),
                                                          (dir.path() / "out.xml").string());
  EXPECT_TRUE(missing && missing.Text().starts_with("failed to read pom.xml: ")) << missing.Text();
}

// The search looks in the code directory's target folder. It wants exactly two matches, one ending
// "-jar-with-dependencies.jar" and one ending "-tests.jar". Plain jars, sources jars and non-jar
// names are not counted.
TEST(MavenV3PiecesTest, TheJarSearchWantsTheAssemblyAndTheTestJar) {
  testsupport::TempDir dir("cindral-jars");
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> want;  // empty: the error below
    std::string error;
  };
  // Row one returns the assembly jar before the test jar. In row three, two test jars plus an
  // assembly make three matches, so the count alone fails it.
  const std::vector<Case> cases = {
      {{"z-tests.jar", "a-jar-with-dependencies.jar", "app.jar", "app-sources.jar", "notes-tests.txt"},
       {"a-jar-with-dependencies.jar", "z-tests.jar"},
       ""},
      {{"a-tests.jar"}, {}, "expected 2 jar files, found: 1"},
      {{"a-tests.jar", "b-tests.jar", "c-jar-with-dependencies.jar"}, {}, "expected 2 jar files, found: 3"},
      {{}, {}, "expected 2 jar files, found: 0"},
  };
  for (const auto& c : cases) {
    const fs::path target = dir.path() / "target";
    fs::remove_all(target);
    // A folder named like a test jar exists in every case, and the expected counts show it is
    // passed over.
    fs::create_directories(target / "folder-tests.jar");  // a folder never counts
    for (const auto& f : c.files) WriteFile(target / f, "");
    // Logger and job are null, since finding jars uses only the code directory.
    java::Jar jar{nullptr, dir.path().string(), nullptr};
    auto got = jar.getJarPaths();
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, (std::vector<std::string>{(target / c.want[0]).string(), (target / c.want[1]).string()}));
  }
  fs::remove_all(dir.path() / "target");
  // With no target folder at all, the search fails instead of returning an empty list.
  const java::Jar noTarget{nullptr, dir.path().string(), nullptr};
  EXPECT_FALSE(noTarget.getJarPaths());
}

// A fake mvn script runs for each case. The build must stop at the Jar's limit, report a non-zero
// exit with its status, and see the job's variables in its environment. No cx-pom-* file may
// remain in the directory afterwards.
TEST(MavenV3PiecesTest, TheBuildIsStoppedAtItsLimitAndItsPomAlwaysGoes) {
  testsupport::TempDir dir("cindral-fatjar");
  testsupport::FakeTools tools;
  testsupport::CaptureLogger log;
  WriteFile(dir.path() / "profile.xml", "<project/>");
  models::BriselYamlConfig job;
  job.Env = {{"BROWSER", "chrome"}};
  struct Case {
    std::string fragment;
    std::chrono::milliseconds limit;
    std::string error;
  };
  // The 400 ms limit cuts off the 30-second sleep; "exec" makes sleep replace the shell process.
  // The second script writes "no pom" to stderr and exits 3. The third passes only if BROWSER from
  // job.Env reaches mvn.
  const std::vector<Case> cases = {
      {"exec sleep 30", std::chrono::milliseconds(400), "fat jar creation command timed out"},
      {"printf 'no pom' >&2; exit 3", java::kFatJarBuildLimit, "error creating fat jar: exit status 3, exitcode: 3"},
      {"[ \"$BROWSER\" = chrome ] || exit 9", java::kFatJarBuildLimit, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fragment);
    // Adding "mvn" again replaces the previous case's script.
    tools.Add("mvn", c.fragment);
    // The fourth argument is the build's time limit; kFatJarBuildLimit is the normal one.
    java::Jar jar{&log, dir.path().string(), &job, c.limit};
    // Any cx-pom-* file the build writes into the directory must be gone after a timeout, a
    // failure or a success.
    errs::error err = jar.createFatjar(core::Background(), dir.path().string(), (dir.path() / "profile.xml").string());
    EXPECT_EQ(err ? err.Text() : "", c.error);
    for (const auto& e : fs::directory_iterator(dir.path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with("cx-pom-")) << e.path();
    }
  }
  // The failed build's stderr is logged behind the "createFatjar Stderr:" prefix.
  EXPECT_TRUE(log.Has("createFatjar Stderr: no pom"));
}

// A fake service answers the engine's version lookup and its jar download. Each case makes
// downloadAssets fail, and the code directory must then be absent or empty.
TEST(MavenV3PiecesTest, EngineDownloadFailuresLeaveNoEngine) {
  fakeservice::FakeService svc;
  ASSERT_TRUE(svc.Start());
  // The seam points the client at the fake service while it is in scope.
  fakeservice::ScopedServiceSeam seam(svc.BaseURL());
  testsupport::TempDir dir("cindral-java-engine");
  config::Config settings;
  settings.Env = "prod";
  testsupport::CaptureLogger log;
  // This is the jar path that max version "2.1.0" leads to; the cancel case watches requests to
  // it.
  const std::string link = "/cindral/java-runner/v2.0/taskwell-java-2.1.0.jar";
  // A 256 KiB body, large enough to be cut off halfway.
  const std::string big(256 * 1024, '#');
  struct Case {
    std::string max;
    fakeservice::Reply reply;
    std::string code;  // of the error; "" for a text of its own
    std::string text;
  };
  // Row one: a 404 for the jar gives an HTTP response error. Row two: the body ends halfway
  // through, which surfaces as a host error with its own text. Row three: a max version holding
  // "../" is refused as a version not found.
  const std::vector<Case> cases = {
      {"2.1.0", fakeservice::Reply(404, "gone"), "ERR::HTTP::RESP", "unable to download jars from URL: "},
      {"2.1.0", fakeservice::Reply(200, big).Truncate(big.size() / 2), "ERR:HTTP:HOST",
       "Unable to download jar dependency"},
      {"../../x", fakeservice::Reply(200, big), "ERR::VER::NTFND", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max);
    // The version lookup returns the row's max, which names the jar to fetch.
    svc.Set("GET", "/tovald/v1.0/asset-version/taskwell-java",
            fakeservice::Reply(200, R"({"name":"taskwell-java","min":"1.0.0","max":")" + c.max + R"("})"));
    // Every download under /cindral/ gets the row's reply.
    svc.Set("GET", "/cindral/*", c.reply);
    models::BriselYamlConfig job;
    auto builder = java::NewMavenFrameworkV3(job, assetmanager::NewAssetManager(&settings, &log), &settings, &log,
                                             nullptr, (dir.path() / "code").string());
    errs::error err = builder->downloadAssets(core::Background());
    ASSERT_TRUE(err);
    EXPECT_EQ(errs::CodeOf(err), c.code) << err.Text();
    EXPECT_NE(err.Text().find(c.text), std::string::npos) << err.Text();
    EXPECT_TRUE(!fs::exists(dir.path() / "code") || fs::is_empty(dir.path() / "code"));
  }
  // No request in the table carries "..", so the refused version never reached a URL.
  for (const auto& r : svc.Requests()) EXPECT_FALSE(r.path.find("..") != std::string::npos) << r.path;

  // The caller gives up while the reply is on its way: its own error, no file.
  svc.Set("GET", "/tovald/v1.0/asset-version/taskwell-java",
          fakeservice::Reply(200, R"({"name":"taskwell-java","min":"1.0.0","max":"2.1.0"})"));
  // The 60-second delay keeps the download in flight while the cancel lands.
  svc.Set("GET", link, fakeservice::Reply(200, big).Delay(std::chrono::seconds(60)));
  models::BriselYamlConfig job;
  auto builder = java::NewMavenFrameworkV3(job, assetmanager::NewAssetManager(&settings, &log), &settings, &log,
                                           nullptr, (dir.path() / "code").string());
  auto [ctx, cancel] = core::WithCancel(core::Background());
  errs::error err;
  // Counting earlier requests lets the wait below spot this run's own request.
  const std::size_t before = svc.RequestsTo("GET", link).size();
  {
    // ctx is copied into the lambda, and the jthread joins at the end of the block, so err is
    // written before it is read.
    std::jthread download([&, ctx = ctx] { err = builder->downloadAssets(ctx); });
    // Cancel only once the jar request has reached the service.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return svc.RequestsTo("GET", link).size() > before; }));
    cancel();
  }
  EXPECT_TRUE(errs::Is(err, core::ErrCanceled)) << err.Text();
  // The partly written file is removed on cancel, as the log line and the empty folder show.
  EXPECT_TRUE(log.Has("context cancelled, removing file "));
  EXPECT_TRUE(fs::is_empty(dir.path() / "code"));
}

}  // namespace
}  // namespace cindral::testing
