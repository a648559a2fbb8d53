// Performance jobs: Selenium test lists, JMeter entries and the plan reader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakeservice/client_seam.h"
#include "pkg/core/models/codec.h"
#include "pkg/errs/errs.h"
#include "pkg/performance/jmx.h"
#include "pkg/yamlconfigmanager/validate_job_performance.h"

namespace cindral::yamlconfigmanager {
namespace {

namespace fs = std::filesystem;
// Fixture directory from the build's CINDRAL_FIXTURES macro; the .jmx plans used below are read
// from its performance folder.
const std::string kDir = std::string(CINDRAL_FIXTURES) + "/performance";

// Runs the test in a fresh working directory (the Selenium list is written there).
class InTempDir : public ::testing::Test {
 protected:
  // Each test gets its own directory, named from the process id and the test name, so concurrent
  // test processes and tests never share the Selenium list file. The old working directory is
  // saved first so TearDown can return to it.
  void SetUp() override {
    old_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("perf-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  // Returning to the saved directory before remove_all means the tree is not deleted while it is
  // still the working directory.
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  // A decode failure counts as a test failure but still returns an empty record, so the case goes
  // on and reports its own mismatch as well.
  static models::BriselYamlConfig Decode(const std::string& yaml) {
    auto rec = models::DecodeYaml(yaml);
    EXPECT_TRUE(rec) << yaml;
    return rec ? *rec : models::BriselYamlConfig{};
  }
  // Coded errors render as "Code Message", which is why most expectations start with
  // "ERR::YML::VAL". Other errors, such as those from the plan reader, compare by their plain
  // text.
  static std::string Message(const errs::error& err) {
    const errs::Err* e = errs::AsErr(err);
    return e ? e->Code + " " + e->Message : err.Text();
  }
  fs::path old_, dir_;
  fakeservice::CaptureLogger log_;
};

using Performance = InTempDir;

// Each case must be refused with exactly this text. The checks are case-sensitive, so "Linux" and
// "JMeter" are refused. A zero rate counts as missing, 301 is one past the largest count, and a
// duration of 0 still counts as supplied next to iterations. Errors from reading a plan (the last
// three) come back without the validation prefix.
TEST_F(Performance, Refusals) {
  struct Case {
    std::string yaml;
    std::string want;
  };
  const std::string v = "ERR::YML::VAL Invalid yaml content: ";
  const Case cases[] = {
      {"runson: Linux\nperformance: {type: selenium, rate: 1, count: 1}", v + "Performance tests can only be run on linux"},
      {"runson: win\nperformance: {type: jmeter}", v + "Performance tests can only be run on linux"},
      {"runson: linux\nperformance: {type: JMeter}", v + "Invalid performance type"},
      {"runson: linux\nperformance: {type: selenium, rate: 0, count: 5}",
       v + "rate and count are required for performance tests"},
      {"runson: linux\nperformance: {type: selenium, rate: 2}", v + "rate and count are required for performance tests"},
      {"runson: linux\nperformance: {type: selenium, rate: 2, count: 301}", v + "count cannot be greater than 300"},
      {"runson: linux\nperformance: {type: jmeter, jmeter: []}", v + "jmeter configuraration not provided"},
      {"runson: linux\nperformance: {type: jmeter, jmeter: [{url: 'http://a', users: 1}]}",
       v + "project configuration not provided"},
      {"runson: linux\nproject: {id: p}\nperformance: {type: jmeter, jmeter: [{url: u, users: 1, duration: 0, "
       "iterations: 4}]}",
       v + "Only one of duration or iterations should be supplied. Provided duration: 0 and iterations: 4"},
      {"runson: linux\nproject: {id: p}\nperformance: {type: jmeter, jmeter: [{url: u, jmx: a.jmx}]}",
       v + "Jmeter configuration parameter URL shouldn't be supplied along with jmx file"},
      {"runson: linux\nproject: {id: p}\nperformance: {type: jmeter, jmeter: [{users: 3}]}",
       v + "Jmeter configuration parameters should at least be supplied a jmx file or URL"},
      {"runson: linux\nproject: {id: p}\nperformance: {type: jmeter, jmeter: [{url: u, users: 0}]}",
       v + "Users not provided for running jmeter job"},
      {"runson: linux\nproject: {id: p}\nperformance: {type: jmeter, jmeter: [{jmx: " + kDir +
           "/property_users.jmx}]}",
       v + "Users not provided for running jmeter job"},
      {"runson: linux\nproject: {id: p}\nperformance: {type: jmeter, jmeter: [{jmx: " + kDir +
           "/no_sampler_path.jmx}]}",
       "invalid jmx. No HTTPSamplerProxy detected"},
      {"runson: linux\nproject: {id: p}\nperformance: {type: jmeter, jmeter: [{jmx: missing.jmx}]}",
       "open missing.jmx: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto rec = Decode(c.yaml);
    // One logger is shared by all cases; only the returned error is compared.
    errs::error err = ValidatePerformanceJob(rec, log_);
    ASSERT_TRUE(err) << c.yaml;
    EXPECT_EQ(Message(err), c.want) << c.yaml;
  }
}

TEST_F(Performance, SeleniumWritesTheTestListAndReplacesDiscovery) {
  auto rec = Decode(
      "runson: linux\nconcurrency: 9\ntestDiscovery: {mode: dynamic, type: raw, command: x, extra: 1}\n"
      "performance: {type: selenium, rate: 1, count: 2}");
  // Validation writes the list into the working directory, which is the temp directory from SetUp.
  // It turns discovery into a static command that cats the list, dropping the extra key, and
  // forces concurrency to the count: 9 becomes 2, with an info line.
  ASSERT_FALSE(ValidatePerformanceJob(rec, log_));
  std::ifstream in("performanceTestDiscovery.txt", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "PerformanceTest1\nPerformanceTest2\n");
  yaml::AnyMap want{{"mode", "static"}, {"type", "raw"}, {"command", "cat performanceTestDiscovery.txt"}};
  EXPECT_EQ(rec.TestDiscovery, want);
  EXPECT_EQ(rec.Concurrency, 2);
  EXPECT_TRUE(log_.Has(lumber::Level::kInfo, "Concurrency 9 is getting overwritten by 2"));

  // 300 is the largest count; a custom prefix replaces the default one.
  auto big = Decode("runson: linux\nperformance: {type: selenium, rate: 1, count: 300, testNamePrefix: Load-}");
  // The second run writes the same file again. A first line of Load-1 and 300 lines in all show
  // that nothing from the earlier two-line list survives.
  ASSERT_FALSE(ValidatePerformanceJob(big, log_));
  std::ifstream in2("performanceTestDiscovery.txt");
  std::string first, line, last;
  std::getline(in2, first);
  // The first line was read above, so counting starts at 1.
  int lines = 1;
  while (std::getline(in2, line)) {
    ++lines;
    last = line;
  }
  EXPECT_EQ(first, "Load-1");
  EXPECT_EQ(last, "Load-300");
  EXPECT_EQ(lines, 300);
}

TEST_F(Performance, SeleniumDoesNotWriteThroughALink) {
  std::ofstream("victim.txt") << "keep";
  // A symlink is planted where the list goes. Validation must then fail with the creation error
  // and leave the link's target unchanged.
  fs::create_symlink("victim.txt", "performanceTestDiscovery.txt");
  auto rec = Decode("runson: linux\nperformance: {type: selenium, rate: 1, count: 2}");
  errs::error err = ValidatePerformanceJob(rec, log_);
  ASSERT_TRUE(err);
  EXPECT_EQ(Message(err), "ERR::YML::VAL Invalid yaml content: Error creating test discovery for performance tests");
  std::ifstream in("victim.txt");
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
}

TEST_F(Performance, JMeterTotalsGoIntoMeta) {
  auto rec = Decode("runson: linux\nproject: {name: shop}\nmeta: {old: 1}\n"
                    "performance: {type: jmeter, jmeter: [{url: 'https://shop.test', users: 10, rampup: 30},"
                    " {jmx: " + kDir + "/two_groups.jmx}]}");
  // Users 22 is the URL entry's 10 plus the plan's 12, and ramp_time 60 is the larger of 30 and 60
  // here. The old meta key is gone, so JobMeta is replaced rather than merged. The project type
  // becomes "jmeter".
  ASSERT_FALSE(ValidatePerformanceJob(rec, log_));
  yaml::AnyMap want{{"users", 22}, {"ramp_time", 60}};
  EXPECT_EQ(rec.JobMeta, want);
  EXPECT_EQ(rec.Project.Type, "jmeter");
  const auto& entries = rec.Performance->JMeterConfigs;
  // The plan's user count is written back into the second entry. The duration of 120 read from the
  // same plan is not written back.
  EXPECT_EQ(entries[1].Users, 12);
  EXPECT_FALSE(entries[1].RampUp.has_value());  // the plan's ramp-up is not written back
  EXPECT_FALSE(entries[1].Duration.has_value());

  // The entry's own ramp-up wins over the plan's, and the file's users over the plan's.
  auto own = Decode("runson: linux\nproject: {id: p}\nperformance: {type: jmeter, jmeter: [{jmx: " + kDir +
                    "/two_groups.jmx, users: 3, rampup: 5}]}");
  ASSERT_FALSE(ValidatePerformanceJob(own, log_));
  yaml::AnyMap want2{{"users", 3}, {"ramp_time", 5}};
  // The entry's own 3 and 5 stand in the totals in place of the plan's 12 and 60.
  EXPECT_EQ(own.JobMeta, want2);
}

TEST(JMXReader, PlanValues) {
  fakeservice::CaptureLogger log;
  // The result is an expected holding an optional. The outer part fails on plans that cannot be
  // read or are invalid. The inner part is empty when no path is given.
  auto cfg = performance::ExtractCfgFromJMX(kDir + "/two_groups.jmx", log);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  ASSERT_TRUE(cfg->has_value());
  // SetupThreadGroup is not a ThreadGroup; negative loops never count.
  EXPECT_EQ((*cfg)->Users, 12);
  EXPECT_EQ((*cfg)->RampUp, 60);
  EXPECT_EQ((*cfg)->Duration, 120);
  EXPECT_EQ((*cfg)->Iterations, 3);

  // An absent path and an empty path both succeed, with no values.
  auto none = performance::ExtractCfgFromJMX(std::nullopt, log);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto empty = performance::ExtractCfgFromJMX(std::string(), log);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());

  // This plan's users value does not read as a number. The reader reports 0 users with a warning
  // instead of failing, and still reads the ramp-up of 15.
  auto prop = performance::ExtractCfgFromJMX(kDir + "/property_users.jmx", log);
  ASSERT_TRUE(prop);
  EXPECT_EQ((*prop)->Users, 0);
  EXPECT_EQ((*prop)->RampUp, 15);
  EXPECT_TRUE(log.Has(lumber::Level::kWarn, "incorrect value of users/threads in jmx file"));
}

TEST(JMXReader, StructuralRefusals) {
  struct Case {
    const char* xml;
    const char* want;
  };
  // Each malformed plan, given as text, is refused with exactly this message.
  const Case cases[] = {
      {"<a><ThreadGroup/></a>", "invalid jmx. no test plan detected"},
      {"<a><TestPlan/><SetupThreadGroup/></a>", "invalid jmx. no ThreadGroups detected"},
      {"<a><TestPlan/><ThreadGroup><x name='ThreadGroup.ramp_time'>1</x></ThreadGroup></a>",
       "invalid jmx. ThreadGroup.num_threads property not found"},
      {"<a><TestPlan/><ThreadGroup><x name='ThreadGroup.num_threads'>1</x></ThreadGroup></a>",
       "invalid jmx. No HTTPSamplerProxy detected"},
      // The thread count is a direct child, not a grandchild.
      {"<a><TestPlan/><ThreadGroup><y><x name='ThreadGroup.num_threads'>1</x></y></ThreadGroup></a>",
       "invalid jmx. ThreadGroup.num_threads property not found"},
      {"<a><TestPlan/><ThreadGroup><x name='ThreadGroup.num_threads'>2147483647</x></ThreadGroup>"
       "<ThreadGroup><x name='ThreadGroup.num_threads'>1</x></ThreadGroup></a>",
       "invalid jmx. number of users/threads is too large"},
  };
  fakeservice::CaptureLogger log;
  for (const auto& c : cases) {
    auto r = performance::ExtractCfgFromJMXText(c.xml, log);
    ASSERT_FALSE(r) << c.xml;
    EXPECT_EQ(r.error().Text(), c.want) << c.xml;
  }
}

TEST(JMXReader, IntegerTexts) {
  // Sign allowed, blanks and fractions are not numbers.
  struct Case {
    const char* text;
    int users;
  };
  // Text that does not read as a whole int gives 0 users without failing the read; this includes a
  // value too large for int. A CDATA section is read as its content.
  const Case cases[] = {{"+4", 4}, {"-2", -2}, {" 4", 0}, {"4 ", 0}, {"4.0", 0}, {"", 0}, {"99999999999", 0},
                        {"<![CDATA[8]]>", 8}};
  fakeservice::CaptureLogger log;
  for (const auto& c : cases) {
    // The smallest plan that passes the structure checks: a TestPlan, one ThreadGroup with the
    // count as a direct child, and one HTTPSamplerProxy.
    std::string xml = std::string("<a><TestPlan/><ThreadGroup><s name='ThreadGroup.num_threads'>") + c.text +
                      "</s></ThreadGroup><HTTPSamplerProxy><s name='HTTPSampler.path'>/</s></HTTPSamplerProxy></a>";
    auto r = performance::ExtractCfgFromJMXText(xml, log);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->Users, c.users) << c.text;
  }
}

TEST(JMXReader, ControlCharacterReferences) {
  // Only hexadecimal references with a lowercase x that point to control characters other than
  // tab, line feed and carriage return are dropped, leading zeros included. The decimal form, an
  // uppercase X and printable characters are all kept.
  EXPECT_EQ(performance::removeIllegalCharRefs("a&#x0C;b&#x00001f;c&#xB;d&#x9;e&#xA;f&#xD;g&#12;h&#x20;i&#X0C;"),
            "abcd&#x9;e&#xA;f&#xD;g&#12;h&#x20;i&#X0C;");
  fakeservice::CaptureLogger log;
  // A decimal control reference is kept by that filter, reaches the XML parser and is refused
  // there. The failure is both returned and logged at error level.
  auto dec = performance::ExtractCfgFromJMX(kDir + "/decimal_control_ref.jmx", log);
  ASSERT_FALSE(dec);
  EXPECT_NE(dec.error().Text().find("XML syntax error"), std::string::npos) << dec.error().Text();
  EXPECT_TRUE(log.Has(lumber::Level::kError, "error reading jmx file: XML syntax error"));
  // A raw control character is as illegal as its decimal reference.
  auto raw = performance::ExtractCfgFromJMXText("<a>\x01</a>", log);
  ASSERT_FALSE(raw);
}

TEST(JMXReader, ExternalEntitiesAreNeverRead) {
  fakeservice::CaptureLogger log;
  std::string cwd = fs::current_path();
  // The entity's relative file resolves against this directory. The old directory is restored
  // before any assertion, so a failing ASSERT cannot leave the process elsewhere.
  fs::current_path(kDir);  // where the entity's relative file lives
  auto r = performance::ExtractCfgFromJMX("external_entity.jmx", log);
  fs::current_path(cwd);
  ASSERT_FALSE(r);
  // Neither the error nor any log line holds the marker text from the entity's file. The error
  // quotes the reference unexpanded instead.
  EXPECT_EQ(r.error().Text().find("TOP-SECRET"), std::string::npos);
  EXPECT_NE(r.error().Text().find("&secret;"), std::string::npos) << r.error().Text();
  for (const auto& [level, line] : log.Lines()) EXPECT_EQ(line.find("TOP-SECRET"), std::string::npos);

  // A declaration that nothing references is ignored; the plan still reads.
  const char* unused =
      "<!DOCTYPE a [<!ENTITY x SYSTEM 'file:///etc/passwd'> <!ENTITY y '&#12;'>]>"
      "<a><TestPlan/><ThreadGroup><s name='ThreadGroup.num_threads'>4</s></ThreadGroup>"
      "<HTTPSamplerProxy><s name='HTTPSampler.path'>/</s></HTTPSamplerProxy></a>";
  // Declarations that nothing references, even one holding a control reference, do not stop the
  // read.
  auto ok = performance::ExtractCfgFromJMXText(unused, log);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Users, 4);
}

}  // namespace
}  // namespace cindral::yamlconfigmanager
