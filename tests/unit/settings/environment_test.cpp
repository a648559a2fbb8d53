// The process environment behind its lock: what children and transfers are
// given, and which proxy variable a transfer takes.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "pkg/execute/execute.h"
#include "platform/environment.h"
#include "platform/proxy.h"
#include "support/scoped_env.h"

namespace cindral::platform {
namespace {

using testsupport::ScopedEnv;

// Each child run by RunProgram sees the environment as it is at that moment. Setenv with overwrite
// false leaves "first" in place.
TEST(EnvironmentTest, ChildrenSeeTheEnvironmentAsItIsNow) {
  ScopedEnv clean("CINDRAL_ENV_PROBE", nullptr);
  Setenv("CINDRAL_ENV_PROBE", "first");
  Setenv("CINDRAL_ENV_PROBE", "kept", /*overwrite=*/false);
  execute::ExecOptions opts;
  opts.WriteToBuffer = true;
  auto r = execute::RunProgram({}, "printenv", {"CINDRAL_ENV_PROBE"}, opts);
  ASSERT_FALSE(r.Error) << r.Error.Text();
  EXPECT_EQ(r.Stdout, "first\n");

  // An empty value still counts as set. Getenv returns an empty string rather than nullopt, and
  // the child prints a blank line.
  SetenvAll({{"CINDRAL_ENV_PROBE", ""}});
  EXPECT_EQ(Getenv("CINDRAL_ENV_PROBE"), std::optional<std::string>(""));
  r = execute::RunProgram({}, "printenv", {"CINDRAL_ENV_PROBE"}, opts);
  EXPECT_EQ(r.Stdout, "\n") << "an empty value is still set";

  Unsetenv("CINDRAL_ENV_PROBE");
  EXPECT_EQ(Getenv("CINDRAL_ENV_PROBE"), std::nullopt);
  EXPECT_EQ(GetenvOr("CINDRAL_ENV_PROBE", "x"), "x");
  r = execute::RunProgram({}, "printenv", {"CINDRAL_ENV_PROBE"}, opts);
  // printenv exits with 1 when the variable is missing, which shows it was unset for the child as
  // well.
  EXPECT_EQ(r.ExitCode, 1) << "unset for the child too";

  // Names that the system refuses are neither set nor read.
  Setenv("A=B", "x");
  EXPECT_EQ(Getenv("A=B"), std::nullopt);
  EXPECT_EQ(Getenv("A"), std::nullopt);
}

// ProxyEnvironmentFor takes the scheme's lower-case variable, then its upper-case one, then
// all_proxy. A value that is empty or only white space counts as unset, so " " falls through to
// all_proxy.
TEST(EnvironmentTest, ProxyOfATransfer) {
  struct Case {
    const char* name;
    const char* http_lower;
    const char* http_upper;
    const char* https_lower;
    const char* https_upper;
    const char* all;
    const char* no_proxy_upper;
    std::string scheme;
    std::string proxy;
    std::string no_proxy;
  };
  const Case cases[] = {
      {"none", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "https", "", ""},
      {"the scheme's own, lower case first", "L", "U", "SL", "SU", nullptr, nullptr, "https", "SL", ""},
      // An empty lower-case variable: the upper-case one stays in force.
      {"an empty value counts as unset", nullptr, nullptr, "", "Q", nullptr, nullptr, "https", "Q", ""},
      {"http takes the upper-case one too", "", "U", nullptr, nullptr, nullptr, nullptr, "http", "U", ""},
      {"all_proxy last", nullptr, nullptr, " ", nullptr, "A", "h.example", "https", "A", "h.example"},
  };
  for (const auto& c : cases) {
    // Each ScopedEnv sets its variable, or unsets it when given nullptr, for one case only.
    // ALL_PROXY and no_proxy are always unset here.
    ScopedEnv a("http_proxy", c.http_lower), b("HTTP_PROXY", c.http_upper), d("https_proxy", c.https_lower),
        e("HTTPS_PROXY", c.https_upper), f("all_proxy", c.all), g("ALL_PROXY", nullptr), h("no_proxy", nullptr),
        i("NO_PROXY", c.no_proxy_upper);
    auto env = ProxyEnvironmentFor(c.scheme);
    EXPECT_EQ(env.proxy, c.proxy) << c.name;
    EXPECT_EQ(env.no_proxy, c.no_proxy) << c.name;
  }
}

// A request's own values of the scheme's two variables replace the process's;
// "all_proxy" and the exclusions stay the process's.
TEST(EnvironmentTest, ProxyOfATransferWithTheRequestsValues) {
  ScopedEnv a("http_proxy", "L"), b("HTTP_PROXY", "U"), c("https_proxy", "SL"), d("HTTPS_PROXY", "SU"),
      e("all_proxy", "A"), f("ALL_PROXY", nullptr), g("no_proxy", nullptr), h("NO_PROXY", "h.example");
  struct Case {
    const char* name;
    std::string lower, upper, proxy;
  };
  const Case cases[] = {
      {"the request's lower case first", "R", "RU", "R"},
      {"an empty value counts as unset", " ", "RU", "RU"},
      {"none: all_proxy", "", "", "A"},
  };
  for (const auto& c : cases) {
    // The two request values follow the same order and the same rule for empty values. With
    // neither given, the process's all_proxy is used, and no_proxy always comes from the process.
    auto env = ProxyEnvironmentWith(c.lower, c.upper);
    EXPECT_EQ(env.proxy, c.proxy) << c.name;
    EXPECT_EQ(env.no_proxy, "h.example") << c.name;
  }
}

}  // namespace
}  // namespace cindral::platform
