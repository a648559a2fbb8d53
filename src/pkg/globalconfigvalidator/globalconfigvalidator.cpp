/*
 * Checks the start-up flags. A missing user or key is taken from MV_USERNAME or MV_ACCESS_KEY,
 * both must end up set, and the insecure flag is accepted only together with an on-premises host.
 * OnPremHostName reduces that host setting to a bare lower-case name, and OnPremHosts adds the
 * sibling auth and dashboard names. ValidateFlags and AcceptInsecureConnections both hand that
 * list to the HTTP client as the hosts whose certificate checks may be skipped.
 */
#include "pkg/globalconfigvalidator/globalconfigvalidator.h"

#include <cctype>
#include <cstdlib>

#include "config/config.h"
#include "pkg/errs/errs.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "platform/environment.h"

namespace cindral::globalconfigvalidator {
namespace {

std::string Env(const char* name) {
  return platform::GetenvOr(name);
}

}  // namespace

std::string OnPremHostName(std::string_view s) {
  if (auto scheme = s.find("://"); scheme != std::string_view::npos) s.remove_prefix(scheme + 3);
  s = s.substr(0, s.find_first_of("/?#"));
  if (auto at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  std::string_view host;
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    host = close == std::string_view::npos ? s.substr(1) : s.substr(1, close - 1);
  } else {
    host = s.substr(0, s.find(':'));
  }
  std::string out(host);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The host itself always comes first. An empty host gives an empty list, and a single-label host
// such as "localhost" gets no siblings. The "api-" prefix is dropped only from names of three or
// more labels.
std::vector<std::string> OnPremHosts(std::string_view setting) {
  std::string host = OnPremHostName(setting);
  if (host.empty()) return {};
  std::vector<std::string> out{host};
  std::string name = host;
  // The trailing dot is dropped only while deriving siblings; the first entry keeps it.
  if (name.ends_with('.')) name.pop_back();
  auto dot = name.find('.');
  if (dot == std::string::npos) return out;
  // "api-acme.corp.example" has the siblings "acme-auth.corp.example" and
  // "acme-dashboard.corp.example"; a two-label name has an empty first part.
  std::string first, rest;
  if (name.find('.', dot + 1) == std::string::npos) {
    rest = name;
  } else {
    first = name.substr(0, dot);
    if (first.starts_with("api-")) first.erase(0, 4);
    rest = name.substr(dot + 1);
  }
  out.push_back(first + "-auth." + rest);
  out.push_back(first + "-dashboard." + rest);
  return out;
}

// Credentials are checked first, so a missing user or key is reported before a misused insecure
// flag. This path does not set CDR_ACCEPT_INSECURE; only AcceptInsecureConnections does.
errs::error GlobalConfigValidator::ValidateFlags(const core::Context&) {
  if (auto err = validateAuthCredentials()) return err;
  if (Config->Insecure && Config->OnPremHost.empty()) {
    if (Logger) Logger->Errorf("OnPrem host is required with insecure flag");
    return errs::ErrInvalidFlag;
  }
  // Certificate checks may be skipped for the on-premises installation alone.
  if (Config->Insecure) httpclient::SetInsecureHosts(OnPremHosts(Config->OnPremHost));
  return nullptr;
}

// Flag values win, and the environment only fills empty fields. The user is checked before the
// key, so when both are missing only ErrNoUser is returned.
errs::error GlobalConfigValidator::validateAuthCredentials() {
  std::string user = Env("MV_USERNAME");
  std::string key = Env("MV_ACCESS_KEY");
  if (Config->User.empty()) {
    Config->User = user;
  } else if (!user.empty() && Logger) {
    Logger->Warnf("Found user credentials in env and cli flag both, credentials in env will be ignored");
  }
  if (Config->Key.empty()) {
    Config->Key = key;
  } else if (!key.empty() && Logger) {
    Logger->Warnf("Found key credentials in env and cli flag both, credentials in env will be ignored");
  }
  // A key taken from the environment must be masked like one from the flags.
  if (!Config->Key.empty()) config::RegisterSecrets(*Config);
  if (Config->User.empty()) {
    if (Logger) {
      Logger->ErrorPrettyf(errs::ErrNoUser,
                           "Unable to parse MV username. Use --user cli flag or MV_USERNAME environment variable");
    }
    return errs::ErrNoUser;
  }
  if (Config->Key.empty()) {
    if (Logger) {
      Logger->ErrorPrettyf(errs::ErrNoKey,
                           "Unable to parse MV access key. Use --key cli flag or MV_ACCESS_KEY environment variable");
    }
    return errs::ErrNoKey;
  }
  return nullptr;
}

void AcceptInsecureConnections(const config::Config& cfg, lumber::Logger* logger) {
  if (!cfg.Insecure || cfg.OnPremHost.empty()) return;
  if (logger) logger->Debugf("Accepting insecure connections");
  platform::Setenv("CDR_ACCEPT_INSECURE", "true");
  httpclient::SetInsecureHosts(OnPremHosts(cfg.OnPremHost));
}

GlobalConfigValidator NewGlobalConfigValidator(config::Config* cfg, lumber::Logger* logger) {
  return GlobalConfigValidator(cfg, logger);
}

}  // namespace cindral::globalconfigvalidator
