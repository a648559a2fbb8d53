// What the test-settings checks leave in the record when they pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakeservice/client_seam.h"
#include "pkg/core/models/codec.h"
#include "pkg/yamlconfigmanager/validate_testdiscovery.h"
#include "support/job_record.h"

namespace cindral::yamlconfigmanager {
namespace {


// One table row: the name used for the generated test, a job file as YAML text, and the
// testDiscovery map the check must leave behind.
struct Completion {
  const char* name;
  const char* yaml;
  const char* want;  // testDiscovery afterwards, in its YAML form
};

// Keeps the listed test names short: the case name stands for the case.
void PrintTo(const Completion& c, std::ostream* os) { *os << c.name; }

// Parameterized fixture; each Completion in the instantiation below becomes one test named after
// its name field.
class DiscoveryCompletion : public ::testing::TestWithParam<Completion> {};

// Decodes the job file, runs validateTestDiscovery with a capturing logger and requires a false
// (no error) result before the map is compared.
TEST_P(DiscoveryCompletion, PassesAndCompletesTheMap) {
  auto rec = testsupport::DecodeJobRecord(GetParam().yaml);
  fakeservice::CaptureLogger log;
  ASSERT_FALSE(validateTestDiscovery(rec, &log));
  // The expected map goes through the same decoder as the record, prefixed with "testDiscovery: ",
  // so both sides get the same value kinds; for example, command: 5 stays a number on both sides.
  auto want = testsupport::DecodeJobRecord(std::string("testDiscovery: ") + GetParam().want);
  // The whole completed record is encoded into the failure message, so a mismatch shows every key
  // the check added.
  EXPECT_EQ(rec.TestDiscovery, want.TestDiscovery) << models::EncodeYaml(rec);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiscoveryCompletion,
    ::testing::Values(
        Completion{"RemoteWithoutType", "version: '0.1'\ntestDiscovery: {mode: remote}", "{mode: remote}"},
        Completion{"CustomRemote", "version: '0.1'\ntestDiscovery: {type: custom, mode: remote}",
                   "{type: custom, mode: remote}"},
        Completion{"ModeDefaultsToStatic", "version: '0.1'\ntestDiscovery: {type: raw, command: x}",
                   "{type: raw, command: x, mode: static}"},
        Completion{"RawDynamicNoCommandWithMatrix",
                   "version: '0.1'\nmatrix: {os: [linux]}\ntestDiscovery: {type: raw, mode: dynamic}",
                   "{type: raw, mode: dynamic, autosubset: true}"},
        Completion{"CommandOfAnotherType", "version: '0.1'\ntestDiscovery: {type: raw, mode: static, command: 5}",
                   "{type: raw, mode: static, command: 5}"},
        Completion{"AutosubsetDefault", "version: '0.1'\ntestDiscovery: {type: raw, mode: dynamic, command: x}",
                   "{type: raw, mode: dynamic, command: x, autosubset: true}"},
        Completion{"AutomaticDynamic", "version: '0.1'\ntestDiscovery: {type: automatic, mode: dynamic, args: {a: 1}}",
                   "{type: automatic, mode: dynamic, args: {a: 1}, autosubset: true}"},
        Completion{"FullRange",
                   "version: '0.1'\ntestDiscovery: {type: raw, mode: dynamic, command: x, range: {offset: 0, limit: -1}}",
                   "{type: raw, mode: dynamic, command: x, autosubset: false, range: {offset: 0, limit: -1}}"},
        Completion{"OffsetOnly",
                   "version: '0.1'\ntestDiscovery: {type: raw, mode: dynamic, command: x, range: {offset: 5}}",
                   "{type: raw, mode: dynamic, command: x, autosubset: false, range: {offset: 5, limit: -1}}"},
        Completion{"LimitOnly",
                   "version: '0.1'\ntestDiscovery: {type: raw, mode: dynamic, command: x, range: {limit: 20}}",
                   "{type: raw, mode: dynamic, command: x, autosubset: false, range: {offset: 0, limit: 20}}"},
        Completion{"OffsetAsTextCountsAsAbsent",
                   "version: '0.1'\ntestDiscovery: {type: raw, mode: dynamic, command: x, range: {offset: '3', "
                   "extra: y}}",
                   "{type: raw, mode: dynamic, command: x, autosubset: false, range: {offset: 0, limit: -1, extra: y}}"},
        Completion{"NullRange", "version: '0.1'\ntestDiscovery: {type: raw, mode: dynamic, command: x, range: }",
                   "{type: raw, mode: dynamic, command: x, autosubset: false, range: {offset: 0, limit: -1}}"},
        Completion{"AutosubsetTrueKeepsRange",
                   "version: '0.1'\ntestDiscovery: {type: raw, mode: dynamic, command: x, autosubset: true, "
                   "range: {offset: 9, limit: 1}}",
                   "{type: raw, mode: dynamic, command: x, autosubset: true, range: {offset: 9, limit: 1}}"},
        Completion{"VersionTwoUntouched", "version: '0.2'\ntestDiscovery: {mode: bogus}", "{mode: bogus}"},
        Completion{"VersionThreeUntouched", "version: '0.3'", "{}"}),
    [](const auto& info) { return std::string(info.param.name); });

// Calls validateRange alone, on a record with no version line; the debug lines must carry the
// numbers as read, 2 and 7.
TEST(ValidateRange, LogsTheValuesRead) {
  auto rec = testsupport::DecodeJobRecord("testDiscovery: {range: {offset: 2, limit: 7}}");
  fakeservice::CaptureLogger log;
  ASSERT_FALSE(validateRange(rec, &log));
  EXPECT_TRUE(log.Has(lumber::Level::kDebug, "Value of offset is 2"));
  EXPECT_TRUE(log.Has(lumber::Level::kDebug, "Value of limit is 7"));
}

TEST(SetTestType, InfersFromRunsonAppiumAndFramework) {
  struct Row {
    const char* yaml;
    const char* want;
  };
  // Lower-case android and ios map to their appium kinds. Linux maps to android/appium only when
  // appium is true or the framework name is appium. A matrix placeholder like $useAppium is not
  // resolved, so it infers nothing. runson is compared by case, so "Android" gives nothing. An
  // existing testType is kept.
  const std::vector<Row> rows = {
      {"runson: android", "android/appium"},
      {"runson: ios", "ios/appium"},
      {"runson: linux\nappium: true", "android/appium"},
      {"runson: linux\nframework: {name: appium}", "android/appium"},
      {"runson: linux", ""},
      {"runson: linux\nappium: $useAppium\nmatrix: {useAppium: ['true']}", ""},
      {"runson: Android", ""},
      {"runson: win\nappium: true", ""},
      {"runson: android\ntestType: cypress", "cypress"},
  };
  // Each row is decoded fresh because SetTestType writes its result into the record it is given.
  for (const auto& row : rows) {
    auto rec = testsupport::DecodeJobRecord(row.yaml);
    SetTestType(rec);
    EXPECT_EQ(rec.TestType, row.want) << row.yaml;
  }
}

// Mixed spellings such as "CYPRESS" and "iOS/Appium" must pass, so the kinds are compared without
// regard to case; a false result means no error.
TEST(ValidateTestType, AcceptsKnownKindsInAnyCase) {
  for (const char* t : {"Selenium", "playwright", "CYPRESS", "taiko", "puppeteer", "android/appium", "iOS/Appium",
                        "ios/xcui", "android/espresso", "raw"}) {
    EXPECT_FALSE(validateTestType(t)) << t;
  }
}

}  // namespace
}  // namespace cindral::yamlconfigmanager
