/*
 * Tests Config::UpdateDomains, which rewrites the global URL tables to point at an on-premises
 * host once a resolver accepts it, and also tests SystemResolver and OnPremDashboardURLs.
 * UpdateDomains changes shared global state: the tables and the IsOnPrem and IsOnPremHost flags.
 * For that reason the fixture rebuilds the tables and clears both flags before and after every
 * test, and again before each table case. Knows builds a resolver that accepts only a fixed set of
 * names, so the UpdateDomains tests never do a real lookup. CapturingLogger keeps the debug lines,
 * so the tests can check which derived hosts were found.
 */
#include <gtest/gtest.h>

#include <set>

#include "config/config.h"
#include "pkg/global/global.h"
#include "pkg/lumber/logger.h"

namespace cindral::config {
namespace {

namespace g = global;

// Keeps only debug messages, in order, so tests can compare the exact lookup lines UpdateDomains
// writes.
class CapturingLogger : public lumber::Logger {
 public:
  void Write(lumber::Level level, const std::string& message, const std::source_location&) override {
    if (level == lumber::Level::kDebug) debug.push_back(message);
  }
  const std::string& ErrorPrefix() const override { return prefix_; }
  std::vector<std::string> debug;

 private:
  // ErrorPrefix returns a reference, so the prefix has to live in a member.
  std::string prefix_ = "start    error";
};

// A resolver that knows only the given names.
Resolver Knows(std::set<std::string> names) {
  // The set is moved into the lambda, so the resolver owns its names and outlives the argument.
  return [names = std::move(names)](const std::string& host) -> errs::error {
    // A known name resolves with a null error; any other name gets a lookup error that the refusal
    // test matches word for word.
    if (names.count(host)) return nullptr;
    return errs::New("lookup " + host + ": no such host");
  };
}

// Every test starts from freshly built tables and switches off.
class UpdateDomainsTest : public ::testing::Test {
 protected:
  // Resetting on both ends stops a rewrite in one test from leaking into the next, since the
  // tables and flags are globals.
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    g::RebuildTables();
    g::IsOnPrem = false;
    g::IsOnPremHost = false;
  }
  // Reads the six service entries for env in a fixed order, so the vector can be compared element
  // by element with Under.
  static std::vector<std::string> ServiceEntries(const std::string& env) {
    return {g::Lookup(g::ReceptionBaseURL(), env),  g::Lookup(g::DispatcherBaseURL(), env),
            g::Lookup(g::TovaldBaseURL(), env),     g::Lookup(g::LogisticsBaseURL(), env),
            g::Lookup(g::OrchestratorBaseURL(), env), g::Lookup(g::KelvoBaseURL(), env)};
  }
  static std::vector<std::string> Under(const std::string& host) {
    return {"https://" + host + "/reception", "https://" + host + "/dispatcher", "https://" + host + "/tovald",
            "https://" + host + "/logistics", "https://" + host + "/orchestrator", "https://" + host + "/kelvo"};
  }
  CapturingLogger log;
};

// With OnPremHost left empty, nothing is resolved or rewritten and both flags stay off. The empty
// resolver shows that no lookup is needed for this.
TEST_F(UpdateDomainsTest, NoHostChangesNothing) {
  Config c;
  auto before = ServiceEntries("prod");
  EXPECT_FALSE(c.UpdateDomains("prod", &log, Knows({})));
  EXPECT_EQ(ServiceEntries("prod"), before);
  EXPECT_FALSE(g::IsOnPrem);
  EXPECT_FALSE(g::IsOnPremHost);
}

TEST_F(UpdateDomainsTest, RewritesForResolvedHosts) {
  // Taken before any rewrite; a case with an empty want_frontend expects the frontend entry to be
  // set to this fallback.
  const std::string fallback = g::Lookup(g::DashboardFallbackURL(), "prod");
  struct Case {
    const char* name;
    std::string onprem_host;
    std::set<std::string> resolvable;
    std::string env;
    std::string want_service_host;
    std::string want_frontend;  // empty: the fallback entry
    std::string want_qarn;      // empty: unchanged
  };
  // Example from the first case: scheme and path are dropped, leaving the service host
  // api-acme.corp.example. Dropping "api-" from the first label gives acme, and the derived names
  // acme-dashboard and acme-auth keep the rest of the domain. Both names resolve, so both entries
  // are rewritten. With only two labels the leading part is empty, so the derived names start with
  // a hyphen. A port is stripped for resolving but kept in every URL built.
  const Case cases[] = {
      {"url with api- prefix, both derived hosts resolve", "https://api-acme.corp.example/some/path",
       {"api-acme.corp.example", "acme-dashboard.corp.example", "acme-auth.corp.example"}, "prod",
       "api-acme.corp.example", "https://acme-dashboard.corp.example", "https://acme-auth.corp.example"},
      {"three labels, nothing derived resolves", "cx.corp.example", {"cx.corp.example"}, "prod", "cx.corp.example",
       "", ""},
      {"two labels", "corp.example", {"corp.example", "-dashboard.corp.example", "-auth.corp.example"}, "prod",
       "corp.example", "https://-dashboard.corp.example", "https://-auth.corp.example"},
      {"one label (intranet name)", "intranet", {"intranet"}, "prod", "intranet", "<unchanged>", ""},
      {"trailing dot: resolved as given, split without it", "cx.corp.example.",
       {"cx.corp.example.", "cx-dashboard.corp.example"}, "prod", "cx.corp.example.",
       "https://cx-dashboard.corp.example", ""},
      {"IPv4 address", "10.1.2.3", {"10.1.2.3"}, "prod", "10.1.2.3", "", ""},
      {"host with a port keeps it", "cx.corp.example:8443", {"cx.corp.example", "cx-auth.corp.example"}, "prod",
       "cx.corp.example:8443", "", "https://cx-auth.corp.example:8443"},
      {"url with a port keeps it", "https://cx.corp.example:8443/", {"cx.corp.example"}, "prod",
       "cx.corp.example:8443", "", ""},
      {"bracketed IPv6 with a port", "[fd00::1]:9000", {"fd00::1"}, "prod", "[fd00::1]:9000", "<unchanged>", ""},
      {"environment that is no table key", "cx.corp.example", {"cx.corp.example"}, "qa", "cx.corp.example",
       "<unchanged>", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case rewrites the tables and sets the flags, so it starts again from the defaults.
    Reset();
    // Read after Reset, so "<unchanged>" and an empty want_qarn are compared against this
    // environment's defaults.
    const std::string frontend_before = g::Lookup(g::FrontendBaseURL(), tc.env);
    const std::string qarn_before = g::Lookup(g::QarnBaseURL(), tc.env);
    Config c;
    c.OnPremHost = tc.onprem_host;
    auto err = c.UpdateDomains(tc.env, &log, Knows(tc.resolvable));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(ServiceEntries(tc.env), Under(tc.want_service_host));
    // "<unchanged>" means the frontend was not touched at all, as for a single label, a bracketed
    // IPv6 address or an env that is not a key. An empty want_frontend instead means it was set to
    // the fallback.
    if (tc.want_frontend == "<unchanged>") {
      EXPECT_EQ(g::Lookup(g::FrontendBaseURL(), tc.env), frontend_before);
    } else {
      EXPECT_EQ(g::Lookup(g::FrontendBaseURL(), tc.env), tc.want_frontend.empty() ? fallback : tc.want_frontend);
    }
    EXPECT_EQ(g::Lookup(g::QarnBaseURL(), tc.env), tc.want_qarn.empty() ? qarn_before : tc.want_qarn);
    // Every accepted host turns both flags on, even when no derived host resolved.
    EXPECT_TRUE(g::IsOnPrem);
    EXPECT_TRUE(g::IsOnPremHost);
    // Other environments and the untouched tables keep their entries.
    if (tc.env == "prod") {
      // Only the prod cases check that stage, QarnEU and Storage entries still name the cloud
      // domain.
      EXPECT_NE(g::Lookup(g::ReceptionBaseURL(), "stage").find("cindral.example"), std::string::npos);
      EXPECT_NE(g::Lookup(g::QarnEUBaseURL(), "prod").find("cindral.example"), std::string::npos);
      EXPECT_NE(g::Lookup(g::StorageBaseURL(), "prod").find("cindral.example"), std::string::npos);
    }
  }
}

// The dashboard lookup is logged before the auth lookup; a dashboard that does not resolve is
// reported as falling back to the default.
TEST_F(UpdateDomainsTest, LogsTheLookups) {
  Config c;
  c.OnPremHost = "https://api-acme.corp.example";
  ASSERT_FALSE(c.UpdateDomains("prod", &log, Knows({"api-acme.corp.example", "acme-auth.corp.example"})));
  EXPECT_EQ(log.debug, (std::vector<std::string>{"Not Found dashboard host acme-dashboard.corp.example using default",
                                                 "Found auth host acme-auth.corp.example"}));
}

// A host that cannot be parsed or resolved is refused and nothing changes, so
// the run cannot silently go on against the cloud hosts.
TEST_F(UpdateDomainsTest, RefusesHostsThatDoNotParseOrResolve) {
  struct Case {
    std::string onprem_host;
    std::string want_text;
  };
  const Case cases[] = {
      {"cx.corp.example", "unable to resolve on-premises host cx.corp.example: lookup cx.corp.example: no such host"},
      {"https://", "invalid host: https://"},
      {"https:///path", "invalid host: https:///path"},
      {"://cx.corp.example", "parse \"://cx.corp.example\": missing protocol scheme"},
      {"https://cx corp", "parse \"https://cx corp\": invalid character \" \" in host name"},
      {"https://cx.corp.example:port", "parse \"https://cx.corp.example:port\": invalid port \":port\" after host"},
      {"localhost:", "invalid on-premises host \"localhost:\": the port must be a number from 1 to 65535"},
      {"localhost:0", "invalid on-premises host \"localhost:0\": the port must be a number from 1 to 65535"},
      {"localhost:65536", "invalid on-premises host \"localhost:65536\": the port must be a number from 1 to 65535"},
      {"https://[::1]:123456/x",
       "invalid on-premises host \"https://[::1]:123456/x\": the port must be a number from 1 to 65535"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.onprem_host);
    Reset();
    auto before = ServiceEntries("prod");
    // The whole frontend table is compared, not just the prod entry, so a refused host must leave
    // every environment as it was.
    auto frontend = g::FrontendBaseURL();
    Config c;
    c.OnPremHost = tc.onprem_host;
    // Nothing resolves, so the well-formed first case fails at the lookup; the others fail
    // earlier, at parsing or at the port check.
    auto err = c.UpdateDomains("prod", &log, Knows({}));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), tc.want_text);
    EXPECT_EQ(ServiceEntries("prod"), before);
    EXPECT_EQ(g::FrontendBaseURL(), frontend);
    EXPECT_FALSE(g::IsOnPrem);
    EXPECT_FALSE(g::IsOnPremHost);
  }
  // The log is not cleared between cases, and the first case logs first, so front() holds its
  // lookup failure.
  EXPECT_EQ(log.debug.front(), "Not Found host cx.corp.example, error lookup cx.corp.example: no such host");
}

TEST(SystemResolver, AnswersForLiteralsAndRefusesBadNames) {
  EXPECT_FALSE(SystemResolver("127.0.0.1"));
  EXPECT_TRUE(SystemResolver("no-such-host.invalid"));
}

// The dashboard a host names, as the rewrite would set it when it resolves,
// and without the port too; nothing is resolved.
TEST(OnPremDashboards, NamedWithAndWithoutThePort) {
  using L = std::vector<std::string>;
  // OnPremDashboardURLs derives the dashboard URL with the port and then without it, resolving
  // nothing. Empty input, two or one labels, port 0 and unparsable input all give an empty list.
  struct Case {
    const char* host;
    L want;
  };
  const Case cases[] = {
      {"", {}},
      {"api-acme.corp.example", {"https://acme-dashboard.corp.example"}},
      {"api-acme.corp.example:8443",
       {"https://acme-dashboard.corp.example:8443", "https://acme-dashboard.corp.example"}},
      {"https://api-acme.corp.example:8443/x",
       {"https://acme-dashboard.corp.example:8443", "https://acme-dashboard.corp.example"}},
      {"corp.example", {}},
      {"intranet", {}},
      {"acme.corp.example:0", {}},
      {"://bad", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(OnPremDashboardURLs(c.host), c.want) << c.host;
}

}  // namespace
}  // namespace cindral::config
