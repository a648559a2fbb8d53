/*
 * Exercises the data-file step that validates data.json files, filters their rows by the
 * configured identifier, writes the selected rows to a companion "_temp.json" file and adjusts the
 * record's concurrency and parallelism. Each test copies three fixtures into a fresh mkdtemp
 * directory, which is the manager's target directory. A new manager is built for each run, so
 * config changes made between runs take effect. Tag identifiers run a discovery tool: PresentTool
 * replaces the tool refresh with a counter, InstallScript places a scripted tool in the target
 * directory, and the last test uses the real tool manager against a fake service.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "../../fakeservice/client_seam.h"
#include "../../fakeservice/fakeservice.h"
#include "pkg/global/global.h"
#include "config/config.h"
#include "pkg/core/models/job_record.h"
#include "pkg/errs/errs.h"
#include "pkg/filevalidator/filevalidator.h"
#include "pkg/vantlermanager/vantlermanager.h"

namespace cindral::filevalidator {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes. A missing file yields an empty string.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The discovery tool is already current; counts the refresh calls.
class PresentTool : public vantlermanager::VantlerManager {
 public:
  using VantlerManager::VantlerManager;
  // Counts each refresh and returns `fail`, which is empty (success) unless a test sets it.
  errs::error UpdateVantler(const core::Context&) override {
    ++updates;
    return fail;
  }
  int updates = 0;
  errs::error fail;
};

TEST(CompanionPathTest, TrailingJsonLettersAreTrimmed) {
  // The trailing characters from the set ".json" are trimmed one by one before "_temp.json" is
  // added. "logins.json" loses ".json" and then "ns", giving "logi". "rows" loses only its "s".
  EXPECT_EQ(CompanionPath("/t/data.json"), "/t/data_temp.json");
  EXPECT_EQ(CompanionPath("/t/logins.json"), "/t/logi_temp.json");
  EXPECT_EQ(CompanionPath("/t/rows"), "/t/row_temp.json");
}

class FileValidatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/filevalidator_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    cfg_.TargetDirectory = dir_.string();
    tool_ = std::make_shared<PresentTool>(cfg_, &log_, nullptr);
    for (const char* name : {"data.json", "object.json", "tags.json"}) {
      fs::copy_file(fs::path(CINDRAL_FIXTURES) / "filevalidator" / name, dir_ / name);
    }
    // 7 is a baseline, so a run that leaves the concurrency alone is visible.
    rec_.Concurrency = 7;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // On success this yields a pointer to rec_ when rows were processed, or nullptr when there was
  // nothing to process.
  errs::Result<models::BriselYamlConfig*> Run() {
    FileValidatorManager fv(cfg_, &log_, tool_);
    return fv.ValidateAndFix(core::Background(), rec_, header_);
  }
  // A stand-in tool: version 9.9.9; logs its arguments and answers "true" to the query "smoke".
  void InstallScript() {
    fs::create_directories(dir_ / ".cindral");
    // The script appends each argument as its own line to args.log next to itself. It answers "
    // true ", padded with spaces, only when the second argument is "smoke".
    std::ofstream(dir_ / ".cindral" / "vantler")
        << "#!/bin/sh\n"
           "if [ \"$1\" = --version ]; then echo 9.9.9; exit 0; fi\n"
           "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$(dirname \"$0\")/args.log\"; done\n"
           "if [ \"$2\" = smoke ]; then echo ' true '; else echo false; fi\n";
    fs::permissions(dir_ / ".cindral" / "vantler", fs::perms(0755));
  }

  fs::path dir_;
  fakeservice::CaptureLogger log_;
  config::Config cfg_;
  std::shared_ptr<PresentTool> tool_;
  models::BriselYamlConfig rec_;
  models::YamlPreProcessPayload header_;
};

TEST_F(FileValidatorTest, SelectorForms) {
  struct Case {
    std::string selector;
    bool matrix_split;
    std::string code;       // "" for success
    int concurrency;        // after the call
    std::string companion;  // expected data_temp.json, "" for none
  };
  // Rows are selected by "member:values". Each distinct value forms a group with its own
  // BRISEL_INDEX count and a BRISEL_CONCURRENCY equal to the group size, and the record's
  // concurrency becomes the total number of selected rows.
  const std::string chrome =
      R"([{"BRISEL_CONCURRENCY":2,"BRISEL_INDEX":0,"browser":"chrome","f":2.5,"id":1},)"
      R"({"BRISEL_CONCURRENCY":2,"BRISEL_INDEX":1,"browser":"chrome","id":3}])";
  const Case cases[] = {
      {"", false, "", 7, ""},
      {"browser:chrome", false, "", 2, chrome},
      {"browser:chrome,edge", false, "", 2, chrome},
      {"browser:chrome:ignored", false, "", 2, chrome},
      {"browser:firefox,chrome,firefox", false, "",
       3,
       R"([{"BRISEL_CONCURRENCY":2,"BRISEL_INDEX":0,"browser":"chrome","f":2.5,"id":1},)"
       R"({"BRISEL_CONCURRENCY":2,"BRISEL_INDEX":1,"browser":"chrome","id":3},)"
       R"({"BRISEL_CONCURRENCY":1,"BRISEL_INDEX":0,"browser":"firefox","id":2}])"},
      {"browser:chrome", true, "", 1,
       R"([{"BRISEL_INDEX":0,"browser":"chrome","f":2.5,"id":1},{"BRISEL_INDEX":1,"browser":"chrome","id":3}])"},
      {"browser", false, "ERR::DATA::NTFND", 7, ""},
      {"browser:safari", false, "ERR::DATA::NTFND", 7, ""},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Removes the previous case's companion file, so a case expecting none is not misled.
    fs::remove(dir_ / "data_temp.json", ec);
    rec_ = {};
    rec_.Concurrency = 7;
    // Set to 4 so the split case can show the reset to 1.
    rec_.Parallelism = rec_.WinParallelism = 4;
    if (c.matrix_split) {
      rec_.Matrix["os"] = {"linux"};
      rec_.AutoSplit = true;
    }
    cfg_.DataJsonIdentifier = c.selector;
    auto got = Run();
    if (!c.code.empty()) {
      ASSERT_FALSE(got.has_value()) << c.selector;
      EXPECT_EQ(errs::CodeOf(got.error()), c.code) << c.selector;
      EXPECT_NE(got.error().Text().find(dir_.string() + "/data.json"), std::string::npos) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.selector << ": " << got.error().Text();
    EXPECT_EQ(*got, &rec_);
    EXPECT_EQ(rec_.Concurrency, c.concurrency) << c.selector;
    if (c.companion.empty()) {
      EXPECT_FALSE(fs::exists(dir_ / "data_temp.json")) << c.selector;
    } else {
      EXPECT_EQ(Slurp(dir_ / "data_temp.json"), c.companion) << c.selector;
      EXPECT_EQ(fs::status(dir_ / "data_temp.json").permissions() & fs::perms::all, fs::perms(0644));
    }
    if (c.matrix_split) {
      EXPECT_EQ(rec_.Parallelism, 1);
      EXPECT_EQ(rec_.WinParallelism, 1);
      EXPECT_EQ(rec_.MacParallelism, 1);
      EXPECT_EQ(rec_.LinuxParallelism, 1);
      EXPECT_EQ(rec_.Matrix["dataJsonIndex"], (std::vector<std::string>{"0", "1"}));
    }
  }
}

TEST_F(FileValidatorTest, FileChecks) {
  // Nothing named, no data.json: untouched, no error.
  fs::remove(dir_ / "data.json");
  // With no paths given and no data.json present, the run succeeds with nullptr and leaves the
  // record as it was.
  auto none = Run();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);
  EXPECT_EQ(rec_.Concurrency, 7);

  // Named paths are resolved against the target directory. A missing file fails with ERR::OS::FILE
  // and is logged with its full path.
  rec_.DataJSONPath = {"missing.json"};
  auto missing = Run();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(errs::CodeOf(missing.error()), "ERR::OS::FILE");
  EXPECT_TRUE(log_.Has(lumber::Level::kError, dir_.string() + "/missing.json file not found"));

  // Rows nested past the data files' bound: refused before they are walked.
  std::ofstream(dir_ / "deep.json") << R"([{"a":)" + std::string(100000, '[') + std::string(100000, ']') + "}]";
  rec_.DataJSONPath = {"deep.json"};
  auto deep = Run();
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().Text().find("data json is nested too deeply"), std::string::npos) << deep.error().Text();

  rec_.DataJSONPath = {"object.json"};
  auto object = Run();
  ASSERT_FALSE(object.has_value());
  EXPECT_EQ(errs::CodeOf(object.error()), "ERR::JSON::UN_MAR");
  EXPECT_NE(object.error().Text().find("Invalid data.json found with filename " + dir_.string() + "/object.json"),
            std::string::npos);

  // Naming two data files while an identifier is set fails with ERR::DATA::LMT.
  rec_.DataJSONPath = {"object.json", "tags.json"};
  cfg_.DataJsonIdentifier = "a:b";
  auto two = Run();
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(errs::CodeOf(two.error()), "ERR::DATA::LMT");
}

TEST_F(FileValidatorTest, LimitConcurrencyAndReusedArchive) {
  fs::copy_file(dir_ / "tags.json", dir_ / "four.json");
  rec_.DataJSONPath = {"tags.json"};  // 4 rows, no selector
  // With LimitConcurrency set, a concurrency above the 4 rows is lowered to 4.
  rec_.LimitConcurrency = true;
  rec_.Concurrency = 5;
  ASSERT_TRUE(Run().has_value());
  EXPECT_EQ(rec_.Concurrency, 4);

  rec_.Concurrency = 3;  // smaller than the rows: kept
  ASSERT_TRUE(Run().has_value());
  EXPECT_EQ(rec_.Concurrency, 3);

  rec_.Concurrency = 5;
  // The archive error appears only on this limited run. The later unlimited run succeeds with the
  // same UseZip still set.
  cfg_.UseZip = "old.zip";
  auto zip = Run();
  ASSERT_FALSE(zip.has_value());
  EXPECT_EQ(errs::CodeOf(zip.error()), "ERR::ZIP::WRITE");

  // Without the limit, no selector leaves the concurrency alone.
  rec_.LimitConcurrency = false;
  rec_.Concurrency = 5;
  ASSERT_TRUE(Run().has_value());
  EXPECT_EQ(rec_.Concurrency, 5);
  // With a concurrency of 5, a row count of 4 reports an override and a row count of 5 does not.
  EXPECT_TRUE(FileValidatorManager(cfg_, &log_, tool_).CheckConcurrencyOverride(core::Background(), rec_, 4));
  EXPECT_FALSE(FileValidatorManager(cfg_, &log_, tool_).CheckConcurrencyOverride(core::Background(), rec_, 5));
}

TEST_F(FileValidatorTest, UnwritableCompanionDoesNotStopTheRun) {
  // A directory sits where the companion file goes, so writing it fails. The run still succeeds
  // with concurrency 2 and logs ERR::IO::WRITE.
  fs::create_directories(dir_ / "data_temp.json");
  cfg_.DataJsonIdentifier = "browser:chrome";
  auto got = Run();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(rec_.Concurrency, 2);
  EXPECT_TRUE(log_.Has(lumber::Level::kError, "ERR::IO::WRITE"));
}

TEST_F(FileValidatorTest, TagsAskTheToolWithoutAShell) {
  InstallScript();
  rec_.DataJSONPath = {"tags.json"};
  // The identifier "TAGS" selects the tag form, and its query value is taken from the header's
  // vars.
  cfg_.DataJsonIdentifier = "TAGS";
  header_.Vars["TAGS"] = yaml::Any(yaml::Any::Array{"smoke"});
  auto got = Run();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(rec_.Concurrency, 2);
  // The Tags values hold shell syntax. They reach the tool as literal arguments, one per line in
  // args.log, and no shell runs them, so none of the touch commands create a file.
  const std::string tags = R"x("Tags":["smoke","$(touch pwned)","; touch pwned2"])x";
  // "tags.json" becomes "tag_temp.json" by the character trim shown above.
  EXPECT_EQ(Slurp(dir_ / "tag_temp.json"),
            R"([{"BRISEL_CONCURRENCY":2,"BRISEL_INDEX":0,"TAGS":"x",)" + tags + R"(,"env":"override","user":"a1"},)" +
                R"({"BRISEL_CONCURRENCY":2,"BRISEL_INDEX":1,"TAGS":"x",)" + tags + R"(,"env":"base","user":"a2"}])");
  EXPECT_EQ(Slurp(dir_ / ".cindral" / "args.log"),
            "--query\nsmoke\n--specificTags\nsmoke\n$(touch pwned)\n; touch pwned2\n--frameWork\ncsharp\n--parseGrammar\n");
  EXPECT_FALSE(fs::exists(dir_ / ".cindral" / "pwned"));
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
  EXPECT_FALSE(fs::exists(dir_ / "pwned2"));
  EXPECT_EQ(tool_->updates, 2) << "rows with the selector member and accounts refresh the tool";

  // A query the tool does not match selects nothing.
  header_.Vars["TAGS"] = yaml::Any("other");
  auto other = Run();
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(errs::CodeOf(other.error()), "ERR::DATA::NTFND");
}

TEST_F(FileValidatorTest, TagsWithoutAQueryOrTool) {
  InstallScript();
  rec_.DataJSONPath = {"tags.json"};
  cfg_.DataJsonIdentifier = "tags";  // any case selects the form; the member is named as written
  // The variable is unset so the environment cannot supply the query.
  unsetenv("TAGS");
  auto no_member = Run();
  ASSERT_FALSE(no_member.has_value());
  EXPECT_EQ(errs::CodeOf(no_member.error()), "ERR::DATA::NTFND") << "no row has a member named \"tags\"";

  cfg_.DataJsonIdentifier = "TAGS";
  // Without a value in the vars or the environment, the run fails with ERR::OS::ENV, naming the
  // data file.
  auto no_query = Run();
  ASSERT_FALSE(no_query.has_value());
  EXPECT_EQ(errs::CodeOf(no_query.error()), "ERR::OS::ENV");
  EXPECT_NE(no_query.error().Text().find("TAGS value not set in vars or env " + dir_.string() + "/tags.json"),
            std::string::npos);

  setenv("TAGS", "smoke", 1);
  auto from_env = Run();
  // The variable is unset right after the run so later tests never see it.
  unsetenv("TAGS");
  ASSERT_TRUE(from_env.has_value()) << from_env.error().Text();
  EXPECT_EQ(rec_.Concurrency, 2);

  // A refresh failure stops the run with its own code and logs the download error.
  tool_->fail = errs::ErrBinDown("offline");
  auto refresh = Run();
  ASSERT_FALSE(refresh.has_value());
  EXPECT_EQ(errs::CodeOf(refresh.error()), "ERR::BIN::DOWN");
  EXPECT_TRUE(log_.Has(lumber::Level::kError, "Unable to download dependency binary."));
}

TEST_F(FileValidatorTest, TagsThroughTheToolManagerAndTheService) {
  fakeservice::FakeService svc;
  ASSERT_TRUE(svc.Start());
  fakeservice::ScopedServiceSeam seam(svc.BaseURL());
  // Keeps the part of the prod base URL that follows the fake service's base URL, plus the version
  // route; this is the path the fake must answer.
  const std::string version_path =
      global::Lookup(global::TovaldBaseURL(), "prod").substr(svc.BaseURL().size()) + "/v1.0/asset-version/vantler";
  // The range from 1.0.0 to 9.9.9 includes the script's reported version 9.9.9, so the installed
  // tool counts as current.
  svc.Set("GET", version_path, fakeservice::Reply(200, R"({"min":"1.0.0","max":"9.9.9"})"));
  cfg_.Env = "prod";
  InstallScript();
  rec_.DataJSONPath = {"tags.json"};
  cfg_.DataJsonIdentifier = "TAGS";
  header_.Vars["TAGS"] = yaml::Any("smoke");
  auto vm = vantlermanager::NewVantlerManager(cfg_, &log_, nullptr);
  FileValidatorManager fv(cfg_, &log_, vm);
  auto got = fv.ValidateAndFix(core::Background(), rec_, header_);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(rec_.Concurrency, 2);
  // Only the two version checks reach the service, and no download request is made.
  EXPECT_EQ(svc.RequestsTo("GET", version_path).size(), 2u) << "one version check per qualifying row";
  EXPECT_EQ(svc.Requests().size(), 2u) << "the current tool is not downloaded again";
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
  EXPECT_FALSE(fs::exists(dir_ / ".cindral" / "pwned"));
}

}  // namespace
}  // namespace cindral::filevalidator
