// The pre-run step's decisions: proxy variables, the update rule and the
// release signature check.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "cmd/prerun.h"
#include "config/config.h"
#include "fakeservice/client_seam.h"
#include "pkg/assetmanager/assetmanager.h"
#include "pkg/core/version.h"
#include "pkg/updater/updater.h"
#include "platform/proxy.h"
#include "support/release_signing.h"

namespace cindral::cmd {
namespace {

const char* const kProxyVars[] = {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"};

// Saves the proxy variables, clears them, and puts them back at the end.
class ProxyEnv {
 public:
  ProxyEnv() {
    for (const char* n : kProxyVars) {
      if (const char* v = std::getenv(n)) saved_[n] = v;
      ::unsetenv(n);
    }
  }
  ~ProxyEnv() {
    for (const char* n : kProxyVars) {
      if (auto it = saved_.find(n); it != saved_.end()) ::setenv(n, it->second.c_str(), 1);
      else ::unsetenv(n);
    }
  }
  static std::string Get(const char* n) {
    const char* v = std::getenv(n);
    return v ? v : "<unset>";
  }

 private:
  std::map<std::string, std::string> saved_;
};

ProxyRes Res(std::string type, std::optional<std::string> setting) {
  ProxyRes r;
  r.Type = std::move(type);
  if (setting) {
    platform::SystemProxy p;
    EXPECT_TRUE(platform::ParseProxy(*setting, "env", p));
    r.Proxies.push_back(p);
  }
  return r;
}

TEST(SetProxiesTest, OutcomeTable) {
  const std::string H = "http://h.example:1", S = "http://s.example:2", K = "socks5://k.example:3";
  const std::string U = "<unset>";
  struct Case {
    bool http, https, socks;
    std::string want_http, want_https;
  };
  const Case cases[] = {
      {true, true, true, H, S},   {true, true, false, H, S},  {true, false, true, H, H},
      {true, false, false, H, H}, {false, true, true, K, S},  {false, true, false, U, S},
      {false, false, true, K, K}, {false, false, false, U, U},
  };
  for (const auto& c : cases) {
    ProxyEnv env;
    SetProxies(Res("http", c.http ? std::optional(H) : std::nullopt),
               Res("https", c.https ? std::optional(S) : std::nullopt),
               Res("socks", c.socks ? std::optional(K) : std::nullopt));
    std::string row = std::to_string(c.http) + std::to_string(c.https) + std::to_string(c.socks);
    EXPECT_EQ(ProxyEnv::Get("HTTP_PROXY"), c.want_http) << row;
    EXPECT_EQ(ProxyEnv::Get("http_proxy"), c.want_http) << row;
    EXPECT_EQ(ProxyEnv::Get("HTTPS_PROXY"), c.want_https) << row;
    EXPECT_EQ(ProxyEnv::Get("https_proxy"), c.want_https) << row;
  }
}

TEST(SetProxiesTest, SettingWithoutSchemeIsWrittenAsHttpWithItsCredentials) {
  ProxyEnv env;
  SetProxies(Res("http", "bob:pw@corp-proxy:8080"), Res("https", std::nullopt), Res("socks", std::nullopt));
  EXPECT_EQ(ProxyEnv::Get("https_proxy"), "http://bob:pw@corp-proxy:8080");
}

TEST(SystemProxyTest, DescriptionsNeverShowCredentials) {
  struct Case {
    std::string setting, want;
  };
  const Case cases[] = {
      {"http://alice:s3cret@proxy.example:3128", "env|http://<username>:<password>@proxy.example:3128"},
      {"https://alice@proxy.example:443/", "env|https://<username>@proxy.example:443"},
      {"proxy.example:3128", "env|http://proxy.example:3128"},
      {"socks5://[::1]:1080", "env|socks5://[::1]:1080"},
  };
  for (const auto& c : cases) {
    platform::SystemProxy p;
    ASSERT_TRUE(platform::ParseProxy(c.setting, "env", p)) << c.setting;
    EXPECT_EQ(p.Description(), c.want);
  }
  platform::SystemProxy p;
  EXPECT_FALSE(platform::ParseProxy("http://user@", "env", p));
}

TEST(SystemProxyTest, NoProxyList) {
  struct Case {
    std::string list, target;
    bool bypassed;
  };
  const Case cases[] = {
      {"127.0.0.1", "https://api.cindral.example/reception", false},
      {"127.0.0.1", "http://127.0.0.1:8080/x", true},
      {"*", "https://api.cindral.example", true},
      {"cindral.example", "https://api.cindral.example/reception", true},
      {".cindral.example", "https://cindral.example", true},
      {"*.cindral.example", "https://api.cindral.example", true},
      {"xcindral.example", "https://api.cindral.example", false},
      {"api.cindral.example:8443", "https://api.cindral.example/reception", false},
      {"api.cindral.example:443", "https://API.cindral.example/reception", true},
      {"a.example, b.example", "https://b.example", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::ProxyBypassed(c.list, c.target), c.bypassed) << c.list << " / " << c.target;
  }
}

TEST(ShouldUpdateTest, Table) {
  struct Case {
    const char* name;
    std::string env;
    bool onprem;
    bool disable;
    std::string build_version;
    bool want;
    bool warns;
  };
  // Range 1.0.0-2.0.0: "2.0.0" is valid both ways, "1.5.0" only on premises,
  // "3.0.0" only off premises, "0.9.0" neither.
  const Case cases[] = {
      {"dev never updates", "dev", false, false, "0.9.0", false, false},
      {"on premises, outside the range", "prod", true, true, "3.0.0", true, false},
      {"on premises, inside the range", "prod", true, false, "1.5.0", false, false},
      {"below max", "prod", false, false, "1.5.0", true, false},
      {"at max, same environment", "prod", false, false, "2.0.0", false, false},
      {"at max, other environment", "stage", false, false, "2.0.0", true, false},
      {"below max, updates disabled", "prod", false, true, "1.5.0", false, true},
      {"at max, updates disabled", "stage", false, true, "2.0.0", false, false},
      {"no build version", "prod", false, false, "", false, false},
      {"unreadable build version", "prod", false, false, "dev-build", true, false},
  };
  core::Version v{"cli", "1.0.0", "2.0.0"};
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.Env = c.env;
    cfg.DisableAutoUpdate = c.disable;
    fakeservice::CaptureLogger log;
    assetmanager::AssetManager versions(&cfg, &log);
    BuildFacts build{c.build_version, "prod", c.onprem};
    EXPECT_EQ(ShouldUpdate(cfg, versions, v, &log, build), c.want) << c.name;
    EXPECT_EQ(log.Has(lumber::Level::kWarn, "A new version of cindral-cli is available (2.0.0). Please update the binary"),
              c.warns)
        << c.name;
  }
}

TEST(ReleaseSignatureTest, OnlyTheReleaseKeysSignatureOfThatDigestPasses) {
  std::string pub = testsupport::ReadFileBytes(std::string(CINDRAL_FIXTURES) + "/update/release_test.pub");
  ASSERT_EQ(std::string(updater::ReleasePublicKey()), pub) << "test programs trust the test key";
  std::string digest(32, 'd');
  std::string sig = testsupport::SignDigest(digest);
  EXPECT_EQ(updater::CheckReleaseSignature(digest, sig, pub), "");

  std::string other = digest;
  other[5] ^= 1;
  EXPECT_EQ(updater::CheckReleaseSignature(other, sig, pub), "the release signature does not match");
  std::string flipped = sig;
  flipped[0] ^= 1;
  EXPECT_EQ(updater::CheckReleaseSignature(digest, flipped, pub), "the release signature does not match");
  EXPECT_NE(updater::CheckReleaseSignature(digest, sig.substr(0, 63), pub), "");
  EXPECT_EQ(updater::CheckReleaseSignature(digest, sig, ""), "no release signing key in this build");
  EXPECT_EQ(updater::CheckReleaseSignature(digest, sig, "not a key"), "the release signing key is unusable");
}

}  // namespace
}  // namespace cindral::cmd
