// The job-file controller in process: the cleaning rules of a loaded job file,
// the framework check, and the list of job files for targets that hold none.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/config.h"
#include "pkg/core/models/codec.h"
#include "pkg/server/apis/yaml/yaml.h"
#include "support/capture_logger.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace cindral::server::apis::yaml {
namespace {

namespace fs = std::filesystem;
using ::cindral::yaml::Any;

// A map from its JSON text, so the tables read like the replies.
AnyMap MapOf(std::string_view json) {
  // A parse failure records a test failure through EXPECT_TRUE. A failure or a non-object result
  // yields an empty map, so the case still runs and fails on its comparison.
  auto v = models::FromJsonText<Any>(json);
  EXPECT_TRUE(v.has_value()) << json;
  if (!v || !v->AsObject()) return {};
  return *v->AsObject();
}

// "<unwritable>" stands in the result when encoding fails, so the comparison shows a failure
// instead of an empty text.
std::string JsonOf(const AnyMap& m) { return models::ToJsonText(Any(m)).value_or("<unwritable>"); }

TEST(JobFileCleaning, RemoveEmptyValues) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  // Null, empty text and zero numbers go, and booleans stay. Maps are cleaned at every depth and
  // dropped when they end up empty. Inside a list, nulls and emptied maps go, while empty text,
  // zero, false and inner lists stay; a list left empty goes too. The expected JSON lists keys in
  // sorted order, so {"t","f"} comes out as {"f","t"}.
  const Case cases[] = {
      {"null, empty text and zero numbers go", R"({"a":null,"b":"","c":0,"d":0.0,"e":"x","f":1.5})",
       R"({"e":"x","f":1.5})"},
      {"booleans stay, false included", R"({"t":true,"f":false})", R"({"f":false,"t":true})"},
      {"a map left empty goes", R"({"env":{"A":"","B":null},"keep":{"A":"","B":"b"}})", R"({"keep":{"B":"b"}})"},
      {"nested maps are cleaned all the way", R"({"a":{"b":{"c":{"d":0}}},"x":1})", R"({"x":1})"},
      {"in a list, nulls and maps left empty go; texts, zeros and lists stay",
       R"({"l":[null,{},{"a":""},"",0,false,[],{"a":"b","c":""}]})", R"({"l":["",0,false,[],{"a":"b"}]})"},
      {"a list left empty goes", R"({"l":[null,{},{"a":null}]})", R"({})"},
      {"lists inside lists are not cleaned", R"({"l":[[null,{}]]})", R"({"l":[[null,{}]]})"},
  };
  // removeEmptyValues returns the cleaned map, which is compared as JSON text.
  for (const auto& c : cases) {
    AnyMap m = MapOf(c.in);
    EXPECT_EQ(JsonOf(removeEmptyValues(m)), c.want) << c.name;
  }
}

TEST(JobFileCleaning, ValidateFramework) {
  struct Case {
    const char* in;
    const char* want;  // "" for no error
  };
  // Only a text name inside a framework map is checked. maven/testng passes in any case, but it is
  // not trimmed: a trailing blank fails, and the message quotes the name as given, doubling the
  // blank. A missing framework, a non-map framework, a missing name or a numeric name all pass.
  const Case cases[] = {
      {R"({"framework":{"name":"maven/testng"}})", ""},
      {R"({"framework":{"name":"Maven/TestNG"}})", ""},
      {R"({"framework":{"name":"maven/junit5"}})", "maven/junit5 framework not supported"},
      {R"({"framework":{"name":"MAVEN/JUnit5"}})", "MAVEN/JUnit5 framework not supported"},
      {R"({"framework":{"name":""}})", " framework not supported"},
      {R"({"framework":{"name":"maven/testng "}})", "maven/testng  framework not supported"},
      {R"({})", ""},
      {R"({"framework":"maven/junit5"})", ""},
      {R"({"framework":{"args":{}}})", ""},
      {R"({"framework":{"name":3}})", ""},
  };
  for (const auto& c : cases) {
    auto err = validateFramework(MapOf(c.in));
    EXPECT_EQ(err ? err.Text() : "", c.want) << c.in;
  }
}

TEST(JobFileCleaning, RemoveUnsupportedFieldsKeepsTheRest) {
  AnyMap m = MapOf(
      R"({"matrix":{"os":["linux"]},"tests":["a"],"parallelism":2,"sourcePayload":{"a":"b"},"matrixEnvPlugin":true,)"
      R"("smartGrid":true,"runson":"linux","pre":["x"]})");
  // removeUnsupportedFields edits the map in place and drops matrix, tests, parallelism,
  // sourcePayload, matrixEnvPlugin and smartGrid, keeping pre and runson.
  removeUnsupportedFields(m);
  EXPECT_EQ(JsonOf(m), R"({"pre":["x"],"runson":"linux"})");
}

class JobFileListTest : public ::testing::Test {
 protected:
  // Builds a fresh parser for each call, so each case can pass its own target, including a failed
  // working-directory result.
  Reply Fetch(const errs::Result<std::string>& target) {
    return NewYamlParser(&cfg_, &log_, core::Context::Background(), target).FetchJobFiles();
  }
  config::Config cfg_;
  testsupport::CaptureLogger log_;
  testsupport::TempDir tmp_{"cindral-jobfiles"};
};

// A job file under a target named like a dot folder is not listed. A matching file with a non-YAML
// extension and a YAML file of version 0.1 give null data with status 200. A missing target and a
// failed working-directory lookup give 500 replies whose messages carry the underlying error text.
TEST_F(JobFileListTest, TargetsWithoutJobFiles) {
  const std::string job = "version: \"0.3\"\nrunson: linux\n";
  testsupport::WriteFile(tmp_.path() / ".work" / "a.yaml", job);
  testsupport::WriteFile(tmp_.path() / "plain" / "notes.txt", job);
  testsupport::WriteFile(tmp_.path() / "plain" / "old.yaml", "version: \"0.1\"\n");

  struct Case {
    const char* name;
    errs::Result<std::string> target;
    Reply want;
  };
  const std::string missing = (tmp_.path() / "missing").string();
  const Case cases[] = {
      {"a target named like a dot folder", (tmp_.path() / ".work").string(),
       {200, R"({"status":"success","data":null})"}},
      {"no job file of a listed version", (tmp_.path() / "plain").string(),
       {200, R"({"status":"success","data":null})"}},
      {"a missing target", missing,
       {500, R"({"status":"failed","message":"Failed to walk directory: lstat )" + missing +
                 R"(: No such file or directory"})"}},
      {"no target", errs::Fail(errs::New("getwd: gone")),
       {500, R"({"status":"failed","message":"Failed to get working directory: getwd: gone"})"}},
  };
  for (const auto& c : cases) {
    Reply got = Fetch(c.target);
    EXPECT_EQ(got.status, c.want.status) << c.name;
    EXPECT_EQ(got.body, c.want.body) << c.name;
  }
}

TEST_F(JobFileListTest, UnreadableAndUndecodableFilesAreLoggedAndSkipped) {
  testsupport::WriteFile(tmp_.path() / "broken.yaml", "version: [\n");
  testsupport::WriteFile(tmp_.path() / "ok.yml", "version: \"0.2\"\n");
  // A symlink to a file that does not exist makes reading dangling.yaml fail, exercising the
  // read-error branch.
  fs::create_symlink(tmp_.path() / "nowhere.yaml", tmp_.path() / "dangling.yaml");
  Reply got = Fetch(tmp_.str());
  // The listing holds only the file name, ok.yml, and a .yml extension counts as a job file, while
  // both failures are logged at debug level with the full path and then skipped.
  EXPECT_EQ(got.body, R"({"status":"success","data":["ok.yml"]})");
  EXPECT_TRUE(log_.Has(lumber::Level::kDebug,
                       "Failed to parse YAML into config struct " + (tmp_.path() / "broken.yaml").string() + ": "))
      << log_.Text();
  EXPECT_TRUE(log_.Has(lumber::Level::kDebug, "Failed to read file " + (tmp_.path() / "dangling.yaml").string() + ": "))
      << log_.Text();
}

}  // namespace
}  // namespace cindral::server::apis::yaml
