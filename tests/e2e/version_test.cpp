/*
 * Runs the built binary with --version and expects exit status 0 and the release number 0.2.329 in
 * its output.
 */
#include <gtest/gtest.h>

#include "support/process.h"

namespace cindral::testing {
namespace {

TEST(VersionTest, PrintsTheReleaseVersion) {
  auto r = RunProgram({CINDRAL_BINARY, "--version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("0.2.329"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace cindral::testing
