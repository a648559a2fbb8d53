// The OS-name check against the stand-in service (one OS-list request per load),
// and the runtime, appium and tunnel values that pass.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/config.h"
#include "fakeservice/client_seam.h"
#include "fakeservice/fakeservice.h"
#include "pkg/core/models/codec.h"
#include "pkg/errs/errs.h"
#include "pkg/global/global.h"
#include "pkg/yamlconfigmanager/validate_os.h"
#include "support/job_record.h"

namespace cindral::yamlconfigmanager {
namespace {

using fakeservice::Reply;
using lumber::Level;

// linux lists ubuntu-22 and an upper-case "LINUX", mac lists mac14, and linux has the alias
// ubuntu. This is enough to tell which names are matched ignoring case.
constexpr const char* kOSListWithAliases =
    R"({"status":"success","data":{"platformToOSCompatibility":{"linux":["ubuntu-22","LINUX"],"mac":["mac14"]},)"
    R"("platformToOSAliases":{"linux":["ubuntu"]}}})";


class OSCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    seam_.emplace(svc_.BaseURL());
    cfg_.Env = "prod";
    cfg_.User = "alice";
    cfg_.Key = "secret";
    // The route for the OS catalogue, with the prefix that the seam adds cut off, so it matches
    // what the server records.
    path_ = global::Lookup(global::TovaldBaseURL(), "prod").substr(svc_.BaseURL().size()) +
            "/v1.0/os-versions-and-platform-config";
  }
  void TearDown() override { seam_.reset(); }
  // Counts only GET requests to the catalogue route, so retries show up as repeated entries.
  size_t Requests() { return svc_.RequestsTo("GET", path_).size(); }

  fakeservice::FakeService svc_;
  std::optional<fakeservice::ScopedServiceSeam> seam_;
  fakeservice::CaptureLogger log_;
  config::Config cfg_;
  std::string path_;
};

TEST_F(OSCheckTest, MatrixReferenceCostsOneRequestWithBasicAuth) {
  svc_.Set("GET", path_, Reply(200, kOSListWithAliases));
  auto rec = testsupport::DecodeJobRecord("version: '0.1'\nrunson: ${matrix.os}\nmatrix: {os: [win, mac13]}");
  // The runson text "${matrix.os}" is itself looked up in the catalogue, which costs one request
  // even though win and mac13 need none.
  EXPECT_FALSE(OSCheck(cfg_, &log_).fetchOS(rec));
  ASSERT_EQ(Requests(), 1u);
  // The request carries the config's User and Key as basic-auth credentials.
  EXPECT_EQ(svc_.RequestsTo("GET", path_)[0].BasicAuth(), std::make_pair(std::string("alice"), std::string("secret")));
}

TEST_F(OSCheckTest, ServiceListIsFetchedOnceForAllUnknownNames) {
  svc_.Set("GET", path_, Reply(200, kOSListWithAliases));
  // Spaces inside the braces still count as a matrix.os reference. ubuntu-22, Linux and MAC14 are
  // all accepted from the single fetched list, and win needs no lookup.
  auto rec = testsupport::DecodeJobRecord("version: '0.2'\nrunson: ${ matrix.os }\nmatrix: {os: [ubuntu-22, Linux, MAC14, win]}");
  EXPECT_FALSE(OSCheck(cfg_, &log_).fetchOS(rec));
  // A single OSCheck fetches the list at most once, however many unknown names it has to resolve.
  EXPECT_EQ(Requests(), 1u);
}

TEST_F(OSCheckTest, FixedNamesNeedNoRequest) {
  for (const char* yaml : {"version: '0.1'\nrunson: mac-ventura", "version: '0.0'\nrunson: win",
                           "version: '0.0'\nmatrix: {os: [linux, mac]}", "version: '0.1'\nmatrix: {os: [solaris]}"}) {
    auto rec = testsupport::DecodeJobRecord(yaml);
    EXPECT_FALSE(OSCheck(cfg_, &log_).fetchOS(rec)) << yaml;
  }
  EXPECT_EQ(Requests(), 0u);
}

TEST_F(OSCheckTest, RunsonInOtherCasePassesOnlyWhenTheServiceListsIt) {
  svc_.Set("GET", path_, Reply(200, kOSListWithAliases));
  auto rec = testsupport::DecodeJobRecord("version: '0.1'\nrunson: Linux");
  // "Linux" passes only through the catalogue's "LINUX" entry, which means the catalogue match
  // ignores case.
  EXPECT_FALSE(OSCheck(cfg_, &log_).fetchOS(rec));
  svc_.Set("GET", path_, Reply(200, R"({"data":{"platformToOSCompatibility":{"mac":["mac14"]}}})"));
  // A fresh OSCheck fetches again and sees the new reply, which lists no linux entry, so the same
  // record is now refused.
  auto err = OSCheck(cfg_, &log_).fetchOS(rec);
  ASSERT_TRUE(err);
  EXPECT_EQ(errs::AsErr(err)->Message, "Invalid yaml content: Invalid os passed in runson");
}

TEST_F(OSCheckTest, LastingServerErrorIsRetriedThenRefusedWithAWarningPerName) {
  // Every attempt gets a 503, so the client keeps retrying until it gives up.
  svc_.Set("GET", path_, Reply(503).Forever());
  auto rec = testsupport::DecodeJobRecord("version: '0.1'\nrunson: ${matrix.os}\nmatrix: {os: [ubuntu-22]}");
  auto err = OSCheck(cfg_, &log_).fetchOS(rec);
  ASSERT_TRUE(err);
  EXPECT_EQ(errs::CodeOf(err), "ERR::YML::VAL");
  EXPECT_EQ(errs::AsErr(err)->Message, "Invalid yaml content: Invalid os passed in matrix");
  // Five attempts in total, with the failure remembered, so the second unknown name does not start
  // another round of requests.
  EXPECT_EQ(Requests(), 5u);  // one series of attempts for the whole load
  int warnings = 0;
  for (const auto& [level, line] : log_.Lines()) {
    if (level == Level::kWarn && line.starts_with("Error while fetching supported OS versions from KV: ")) ++warnings;
  }
  EXPECT_EQ(warnings, 2);  // the reference text and ubuntu-22
  // After each name fails the lookup, the error line and the debug line naming ubuntu-22 are
  // logged, and the returned refusal names the matrix.
  EXPECT_TRUE(log_.Has(Level::kError, "Invalid yaml content: Invalid os name listed in matrix"));
  EXPECT_TRUE(log_.Has(Level::kDebug, "Invalid os: ubuntu-22"));
}

TEST_F(OSCheckTest, UndecodableReplyAndUnknownEnvironmentCountAsUnknown) {
  svc_.Set("GET", path_, Reply(200, "not json"));
  // A body that is not JSON is returned as a coded decode error, and its text keeps the "failed to
  // decode response: " prefix.
  auto listed = getSupportedOsVersions(core::Context::Background(), cfg_);
  ASSERT_FALSE(listed);
  EXPECT_EQ(errs::CodeOf(listed.error()), "ERR::JSON::DCD");
  EXPECT_NE(listed.error().Text().find("failed to decode response: "), std::string::npos);

  // An environment name the lookup table does not know fails before any request with
  // ERR::INV::ENV. ubuntu-22 is then refused, because a failed fetch adds no catalogue names.
  cfg_.Env = "nowhere";
  listed = getSupportedOsVersions(core::Context::Background(), cfg_);
  ASSERT_FALSE(listed);
  EXPECT_EQ(errs::CodeOf(listed.error()), "ERR::INV::ENV");
  auto rec = testsupport::DecodeJobRecord("version: '0.1'\nrunson: ubuntu-22");
  EXPECT_TRUE(OSCheck(cfg_, &log_).fetchOS(rec));
}

TEST_F(OSCheckTest, ReplyWithoutDataAcceptsNoExtraName) {
  // A success reply with no data section adds no names, so ubuntu-22 is still refused.
  svc_.Set("GET", path_, Reply(200, R"({"status":"success"})"));
  auto rec = testsupport::DecodeJobRecord("version: '0.1'\nrunson: ubuntu-22");
  EXPECT_TRUE(OSCheck(cfg_, &log_).fetchOS(rec));
}

TEST(ValidateValues, PassingRuntimeAppiumAndTunnel) {
  // Runtime is accepted as a list or as a single mapping, and an entry with only addons, each
  // having a name and a version, passes as well.
  for (const char* yaml : {"runtime: [{addons: [{name: a, version: '1'}, {name: b, version: '2'}]}]",
                           "runtime: [{language: java, version: '11'}, {language: node, version: '20'}]",
                           "runtime: {language: python, version: '3.11'}"}) {
    auto rec = testsupport::DecodeJobRecord(yaml);
    EXPECT_FALSE(ValidateRuntime(rec.Runtime)) << yaml;
  }
  // appium passes as a literal bool, when absent, or as a reference to a matrix key whose values
  // are all the strings 'true' or 'false'.
  for (const char* yaml : {"appium: $useAppium\nmatrix: {useAppium: ['true', 'false']}", "appium: true",
                           "appium: false", "os: x"}) {
    auto rec = testsupport::DecodeJobRecord(yaml);
    EXPECT_FALSE(ValidateAppium(rec)) << yaml;
  }
  // tunnel passes as a literal bool or when absent; the record with only "os: x" checks the absent
  // case.
  for (const char* yaml : {"tunnel: true", "tunnel: false", "os: x"}) {
    auto rec = testsupport::DecodeJobRecord(yaml);
    EXPECT_FALSE(ValidateTunnel(rec.Tunnel)) << yaml;
  }
}

}  // namespace
}  // namespace cindral::yamlconfigmanager
