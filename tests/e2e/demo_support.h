// The README's demonstration as the end-to-end tests run it
// (tests/fixtures/demo): the stand-in answering its scenario, and a copy of
// its sample project.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fakeservice/fakeservice.h"
#include "support/files.h"

namespace cindral::testing {

inline const std::filesystem::path kDemo = std::filesystem::path(CINDRAL_FIXTURES) / "demo";

// Starts svc on the demo scenario, makes the (empty) home folder and copies
// the sample project to project.
inline ::testing::AssertionResult StartDemo(fakeservice::FakeService& svc, const std::filesystem::path& home,
                                            const std::filesystem::path& project) {
  if (!svc.Start()) return ::testing::AssertionFailure() << "the stand-in did not start";
  const std::string refused = svc.LoadScenario(testsupport::ReadFile(kDemo / "scenario.json"), kDemo.string());
  if (!refused.empty()) return ::testing::AssertionFailure() << "the demo scenario: " << refused;
  std::filesystem::create_directories(home);
  std::filesystem::copy(kDemo / "project", project, std::filesystem::copy_options::recursive);
  return ::testing::AssertionSuccess();
}

}  // namespace cindral::testing
