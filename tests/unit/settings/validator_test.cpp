#include "pkg/globalconfigvalidator/globalconfigvalidator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "fakeservice/client_seam.h"
#include "pkg/errs/errs.h"
#include "pkg/utils/httpclient/httpclient.h"

namespace cindral::globalconfigvalidator {
namespace {

using lumber::Level;

void SetOrUnset(const char* name, const std::optional<std::string>& value) {
  if (value) setenv(name, value->c_str(), 1);
  else unsetenv(name);
}

TEST(ValidateFlagsTest, Credentials) {
  struct Case {
    std::string flag_user, flag_key;
    std::optional<std::string> env_user, env_key;
    std::string want_code;  // "" for no error
    std::string want_user, want_key;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"u", "k", std::nullopt, std::nullopt, "", "u", "k", {}},
      {"", "", "eu", "ek", "", "eu", "ek", {}},
      {"u", "k", "eu", "ek", "", "u", "k",
       {"Found user credentials in env and cli flag both, credentials in env will be ignored",
        "Found key credentials in env and cli flag both, credentials in env will be ignored"}},
      {"u", "", std::nullopt, "ek", "", "u", "ek", {}},
      {"", "k", std::nullopt, std::nullopt, "ERR::NO::USER", "", "k", {}},
      {"", "", "", "", "ERR::NO::USER", "", "", {}},
      {"u", "", std::nullopt, std::nullopt, "ERR::NO::KEY", "u", "", {}},
  };
  for (const auto& c : cases) {
    SetOrUnset("MV_USERNAME", c.env_user);
    SetOrUnset("MV_ACCESS_KEY", c.env_key);
    config::Config cfg;
    cfg.User = c.flag_user;
    cfg.Key = c.flag_key;
    fakeservice::CaptureLogger log;
    auto err = NewGlobalConfigValidator(&cfg, &log).ValidateFlags(core::Background());
    SCOPED_TRACE(c.flag_user + "/" + c.flag_key + " code " + c.want_code);
    EXPECT_EQ(errs::CodeOf(err), c.want_code);
    EXPECT_EQ(static_cast<bool>(err), !c.want_code.empty());
    EXPECT_EQ(cfg.User, c.want_user);
    EXPECT_EQ(cfg.Key, c.want_key);
    for (const auto& w : c.warnings) EXPECT_TRUE(log.Has(Level::kWarn, w)) << w;
    if (c.want_code == "ERR::NO::USER") {
      EXPECT_TRUE(log.Has(Level::kError,
                          "Unable to parse MV username. Use --user cli flag or MV_USERNAME environment variable"));
    }
    if (c.want_code == "ERR::NO::KEY") {
      EXPECT_TRUE(log.Has(Level::kError,
                          "Unable to parse MV access key. Use --key cli flag or MV_ACCESS_KEY environment variable"));
    }
  }
  unsetenv("MV_USERNAME");
  unsetenv("MV_ACCESS_KEY");
}

TEST(ValidateFlagsTest, InsecureNeedsAnOnPremHost) {
  config::Config cfg;
  cfg.User = "u";
  cfg.Key = "k";
  cfg.Insecure = true;
  fakeservice::CaptureLogger log;
  httpclient::SetInsecureHosts({});
  auto err = NewGlobalConfigValidator(&cfg, &log).ValidateFlags(core::Background());
  EXPECT_TRUE(errs::Is(err, errs::ErrInvalidFlag));
  EXPECT_EQ(err.Text(), "Invalid flag");
  EXPECT_TRUE(log.Has(Level::kError, "OnPrem host is required with insecure flag"));
  EXPECT_TRUE(httpclient::InsecureHosts().empty());

  cfg.OnPremHost = "https://API-Acme.Corp.Example:8443/base";
  EXPECT_FALSE(NewGlobalConfigValidator(&cfg, &log).ValidateFlags(core::Background()));
  EXPECT_EQ(httpclient::InsecureHosts(),
            (std::vector<std::string>{"api-acme.corp.example", "acme-auth.corp.example", "acme-dashboard.corp.example"}))
      << "only the on-premises installation may skip certificate checks";
  httpclient::SetInsecureHosts({});

  cfg.Insecure = false;
  EXPECT_FALSE(NewGlobalConfigValidator(&cfg, &log).ValidateFlags(core::Background()));
  EXPECT_TRUE(httpclient::InsecureHosts().empty()) << "without the flag nothing is registered";
}

TEST(OnPremHostNameTest, Forms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"onprem.example", "onprem.example"},     {"onprem.example:8443", "onprem.example"},
      {"https://ONPREM.example", "onprem.example"}, {"https://u:p@host.example:1/x", "host.example"},
      {"http://[::1]:8080/", "::1"},           {"10.0.0.5", "10.0.0.5"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(OnPremHostName(in), want) << in;
  EXPECT_EQ(OnPremHosts("corp.example"),
            (std::vector<std::string>{"corp.example", "-auth.corp.example", "-dashboard.corp.example"}));
  EXPECT_EQ(OnPremHosts("localhost:8443"), (std::vector<std::string>{"localhost"}));
  EXPECT_TRUE(OnPremHosts("").empty());
}

}  // namespace
}  // namespace cindral::globalconfigvalidator
