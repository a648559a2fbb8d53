/*
 * Builds the program's Config from command-line flags, environment variables, an optional settings
 * file and registered defaults, all read through one SettingsReader. Load binds the flags first,
 * then sets the environment prefix and the defaults, and then reads the settings file if one is
 * found. It registers the secret values with the secrets manager before populateConfig checks the
 * ports and copies each key into its Config field. RegisterStartupSecrets looks at the environment
 * and the raw arguments directly, without a reader, so that key values can be masked before any
 * parsing happens. GetTargetDirectory turns the target directory into an absolute path and stores
 * it back in the record.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "config/config.h"
#include "config/settings_reader.h"
#include "pkg/errs/errs.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/utils/url.h"
#include "shared/secrets.h"
#include "platform/environment.h"

namespace cindral::config {
namespace {

// Registers the defaults that are not the flags' own.
void setDefaultConfig(SettingsReader& r) {
  // Defaults are given as text, and the typed getters in populateConfig read them. The flag helper
  // there can only set a field to true, so these "true" defaults are what turn console and file
  // logging on when nothing else sets them.
  r.SetDefault("LogConfig.EnableConsole", "true");
  r.SetDefault("LogConfig.ConsoleJSONFormat", "false");
  r.SetDefault("LogConfig.ConsoleLevel", "info");
  r.SetDefault("LogConfig.EnableFile", "true");
  r.SetDefault("LogConfig.FileJSONFormat", "true");
  r.SetDefault("LogConfig.FileLevel", "debug");
  r.SetDefault("LogConfig.FileLocation", "./cindral-cli.log");
  r.SetDefault("Env", "prod");
  r.SetDefault("Verbose", "false");
  // With this default, checkPort always sees a number for "server-port" even when the flag is
  // absent, and APIServerPort ends up as 9191.
  r.SetDefault("server-port", "9191");
  // A zero is ignored by populateConfig's number helper, so this default leaves TestsPerTunnel at
  // its starting value.
  r.SetDefault("tests-per-tunnel", "0");
  r.SetDefault("XCUI_USER", "mvuser");
  r.SetDefault("TUNNEL_PROBE_USER", "testssh");
}

// Matches ASCII white space except the vertical tab.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Splits at every run of commas together with the white space around it.
std::vector<std::string> SplitValues(std::string_view s) {
  // Starts with one empty element so the first piece has a place to go. An empty input therefore
  // gives one empty string, not an empty vector.
  std::vector<std::string> out(1);
  std::size_t i = 0;
  while (i < s.size()) {
    // White space is dropped only when it leads to a comma. For example, "a , b,,c" gives
    // {"a","b","c"}, but "a b" stays one value and " a" keeps its leading space. A trailing comma,
    // as in "a,", adds an empty last value.
    if (IsSpace(s[i]) || s[i] == ',') {
      std::size_t j = i;
      while (j < s.size() && IsSpace(s[j])) ++j;
      if (j < s.size() && s[j] == ',') {
        while (j < s.size() && s[j] == ',') ++j;
        while (j < s.size() && IsSpace(s[j])) ++j;
        out.emplace_back();
        i = j;
        continue;
      }
    }
    out.back() += s[i];
    ++i;
  }
  return out;
}

// Splits at the first '=' only, so "k=a=b" gives key "k" with values {"a=b"}. An empty key, as in
// "=x", is accepted.
errs::Result<Var> getVar(const std::string& entry) {
  auto eq = entry.find('=');
  if (eq == std::string::npos) {
    return errs::Fail(errs::New(gofmt::Sprintf("Invalid var: %s, accepts in the format: key=val1,val2", entry)));
  }
  return Var{entry.substr(0, eq), SplitValues(std::string_view(entry).substr(eq + 1))};
}

// Only occurrences of "vars" that the user actually set are read; an unchanged flag gives no vars.
// Each --vars occurrence is one entry.
errs::Result<std::vector<Var>> getVars(const SettingsReader& r) {
  std::vector<Var> vars;
  const Flag* flag = r.FindFlag("vars");
  if (!flag || !flag->changed) return vars;
  for (const auto& entry : flag->values) {
    // Refuses an entry that has a comma and two or more '=', such as "a=1,b=2". An entry like
    // "a=1=2", which has no comma, passes and becomes key "a" with value "1=2".
    if (entry.find(',') != std::string::npos && std::count(entry.begin(), entry.end(), '=') >= 2) {
      return errs::Fail(errs::New(
          "invalid usage for multiple vars, please use it in this format: \n\t\t\t\t\t\t\t--vars \"var1=1\" "
          "--vars \"var2=1,2,3\" --vars \"var3=one,two\""));
    }
    auto v = getVar(entry);
    // The first bad entry fails the whole call, and the vars already parsed are dropped.
    if (!v) return errs::Fail(v.error());
    vars.push_back(std::move(*v));
  }
  return vars;
}

// A port setting: the ports the servers listen on and runners are told must
// lie in 1-65535, or a run would listen on one port and tell another (or take
// a random one). "server-port" is read as a number (hexadecimal and octal
// forms included); the text ports are used as written, so they must be
// decimal digits. An empty text port keeps its default.
errs::error checkPort(const SettingsReader& r, std::string_view key, bool text_port) {
  const std::string v = r.GetString(key);
  // An empty text port is accepted here without parsing. "server-port" is never skipped, because
  // it always has a default.
  if (v.empty() && text_port) return nullptr;
  bool ok = false;
  if (text_port) {
    ok = utils::ParsePort(v).has_value();
  } else {
    const int64_t n = r.GetInt(key);
    // 0, negative values and anything above 65535 are refused.
    ok = n >= 1 && n <= 65535;
  }
  if (ok) return nullptr;
  // The message quotes the setting's raw text, not the number that was read from it.
  return errs::New(gofmt::Sprintf("invalid value %q for flag --%s: a port must be a number from 1 to 65535", v, key));
}

// Fills the record field by field; a later key of a field overrides only with a
// non-empty text, a true value or a non-zero number.
errs::Result<Config> populateConfig(const SettingsReader& r) {
  Config c;
  // Every field starts at its zero value; the registered defaults fill the rest.
  c.LogConfig = LoggingConfig{false, false, "", false, false, "", ""};
  // Because later non-empty keys win, YamlConfigFile takes "config" over "YML_CONFIG_FILE" when
  // both are set.
  auto text = [&r](std::string& field, std::initializer_list<std::string_view> keys) {
    for (auto k : keys) {
      if (auto v = r.GetString(k); !v.empty()) field = std::move(v);
    }
  };
  // ORs the keys together, so NoTrackJob is true if either NO_TRACK or no-track is true. It never
  // sets a field back to false, which is why every boolean must start out false.
  auto flag = [&r](bool& field, std::initializer_list<std::string_view> keys) {
    for (auto k : keys) {
      if (r.GetBool(k)) field = true;
    }
  };
  // Zero means "leave as is", so an explicit 0 cannot be told apart from an unset key.
  auto number = [&r](int64_t& field, std::string_view key) {
    if (auto v = r.GetInt(key); v != 0) field = v;
  };
  // Unlike the other helpers, this replaces the field every time, even with an empty slice.
  auto list = [&r](std::vector<std::string>& field, std::string_view key) { field = r.GetStringSlice(key); };

  // All ports are checked before any field is copied, so a bad port fails the load and no partly
  // filled record is returned.
  for (auto [key, text_port] : {std::pair{"server-port", false}, {"cli-server-port", true}, {"web-server-port", true}}) {
    if (auto err = checkPort(r, key, text_port)) return errs::Fail(err);
  }
  text(c.Config, {"Config"});
  text(c.User, {"User"});
  text(c.Key, {"Key"});
  text(c.YamlConfigFile, {"YML_CONFIG_FILE", "config"});
  text(c.TargetDirectory, {"target-directory"});
  text(c.LogFile, {"LogFile"});
  // This value is already range-checked above.
  number(c.APIServerPort, "server-port");
  flag(c.LogConfig.EnableConsole, {"LogConfig.EnableConsole"});
  flag(c.LogConfig.ConsoleJSONFormat, {"LogConfig.ConsoleJSONFormat"});
  text(c.LogConfig.ConsoleLevel, {"LogConfig.ConsoleLevel"});
  flag(c.LogConfig.EnableFile, {"LogConfig.EnableFile"});
  flag(c.LogConfig.FileJSONFormat, {"LogConfig.FileJSONFormat"});
  text(c.LogConfig.FileLevel, {"LogConfig.FileLevel"});
  text(c.LogConfig.FileLocation, {"LogConfig.FileLocation"});
  text(c.Env, {"Env"});
  text(c.DataJsonIdentifier, {"static-data-filter"});
  // A malformed --vars entry fails the whole load.
  auto vars = getVars(r);
  if (!vars) return errs::Fail(vars.error());
  c.Vars = std::move(*vars);
  flag(c.Verbose, {"Verbose"});
  text(c.UseZip, {"use-zip"});
  flag(c.NoTrackJob, {"NO_TRACK", "no-track"});
  flag(c.PreserveJobPayload, {"preserve-payload"});
  flag(c.DownloadArtifacts, {"download-artifacts"});
  flag(c.DownloadStageLogs, {"download-logs"});
  flag(c.DownloadReports, {"download-report"});
  text(c.JobLabel, {"labels"});
  text(c.DownloadArtifactsPath, {"download-artifacts-path"});
  flag(c.ForceCleanArtifacts, {"force-clean-artifacts"});
  flag(c.Scan, {"scan"});
  text(c.FeatureFlags, {"features"});
  text(c.EnvName, {"env-name"});
  number(c.Concurrency, "concurrency");
  text(c.RunsOn, {"runson"});
  text(c.DiscoveryFile, {"discovery-file"});
  flag(c.DownloadArtifactsZip, {"download-artifacts-zip"});
  flag(c.HideFileTree, {"hide-file-tree"});
  list(c.TestFilesMatch, "test-match");
  list(c.TestFilesIgnore, "test-ignore");
  flag(c.Remote, {"remote"});
  number(c.TestsPerTunnel, "tests-per-tunnel");
  list(c.TargetPath, "target-path");
  flag(c.LocalResolver, {"local-resolver"});
  text(c.OnPremHost, {"onprem-host"});
  flag(c.Insecure, {"insecure"});
  text(c.SecretsFile, {"job-secret-file"});
  text(c.OrgID, {"orgId"});
  text(c.OrgRole, {"orgRole"});
  flag(c.ExcludeExternalBinaries, {"exclude-external-binaries"});
  // The port fields stay as text; checkPort has already made sure that any non-empty value parses
  // as a port.
  text(c.CliServerPort, {"cli-server-port"});
  text(c.WebServerPort, {"web-server-port"});
  text(c.CallbackURL, {"callback"});
  flag(c.AddTestIds, {"add-testids"});
  flag(c.DisableAutoUpdate, {"disable-updates"});
  text(c.ProjectFilePath, {"project_file"});
  flag(c.AutoProxy, {"auto-proxy"});
  flag(c.Validate, {"validate"});
  text(c.SProfilePath, {"sprofilePath"});
  flag(c.EnableFileCommandExecution, {"file-execution"});
  text(c.XcuiUser, {"XCUI_USER"});
  text(c.XcuiPassword, {"XCUI_PASSWORD"});
  text(c.TunnelProbeUser, {"TUNNEL_PROBE_USER"});
  text(c.TunnelProbePassword, {"TUNNEL_PROBE_PASSWORD"});
  text(c.TunnelHostKey, {"TUNNEL_HOST_KEY"});
  return c;
}

}  // namespace

// The order matters: the flags are bound first, the environment prefix and defaults are set next,
// and the settings file is read last, before any value is taken.
errs::Result<Config> Load(const Flags& flags) {
  SettingsReader reader;
  // A bind error is wrapped with ErrVipBind, so callers can tell it apart from a failure of
  // populateConfig, which is wrapped with ErrRecSet.
  if (auto err = reader.BindFlags(flags)) return errs::Fail(errs::ErrVipBind(err));
  // Environment lookups use the "BRS" prefix; the BRS_ names in RegisterStartupSecrets follow it.
  reader.SetEnvPrefix("BRS");
  setDefaultConfig(reader);

  std::string named;
  // A file is named only when the user set the flag. If it is given more than once, the last value
  // wins.
  if (const Flag* f = reader.FindFlag(kSettingsFileFlag); f && f->changed && !f->values.empty()) {
    named = f->values.back();
  }
  // An empty path means no file: the load then goes on with flags, environment and defaults only.
  if (std::string path = FindSettingsFile(named); !path.empty()) {
    auto read = reader.ReadFile(path);
    if (!read) return errs::Fail(read.error());
    // The notice is printed only when ReadFile reports true. It is flushed at once so it appears
    // before any later output.
    if (*read) {
      std::fputs("Info: Custom configuration file found\n", stdout);
      std::fflush(stdout);
    }
  }

  // The settings file may hold the key too; it is masked before any later
  // failure of the load can print it.
  RegisterValues({reader.GetString("Key"), reader.GetString("XCUI_PASSWORD"),
                  reader.GetString("TUNNEL_PROBE_PASSWORD")});
  auto cfg = populateConfig(reader);
  if (!cfg) return errs::Fail(errs::ErrRecSet(cfg.error()));
  // Registers the values as they stand in the finished record; RegisterValues drops any that are
  // empty.
  RegisterSecrets(*cfg);
  return cfg;
}

void RegisterSecrets(const Config& cfg) { RegisterValues({cfg.Key, cfg.XcuiPassword, cfg.TunnelProbePassword}); }

// Works on the environment and the raw argument list alone, so it can run before flags are parsed.
// Values found this way are masked from the start.
void RegisterStartupSecrets(const std::vector<std::string>& args) {
  std::vector<std::string> values;
  for (const char* name : {"BRS_KEY", "MV_ACCESS_KEY", "BRS_XCUI_PASSWORD", "BRS_TUNNEL_PROBE_PASSWORD"}) {
    if (auto v = platform::Getenv(name)) values.push_back(std::move(*v));
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // Arguments after "--" are not inspected.
    if (a == "--") break;
    // Takes the following argument if there is one. A trailing "--key" with nothing after it
    // registers nothing.
    auto next = [&] {
      if (i + 1 < args.size()) values.push_back(args[i + 1]);
    };
    if (a == "--key") {
      next();
    } else if (a.starts_with("--key=")) {
      // Skips the six characters of "--key=", so "--key=ABC" registers "ABC".
      values.emplace_back(a.substr(6));
    } else if (a.size() > 1 && a[0] == '-' && a[1] != '-') {
      // Shorthands may be combined ("-vk KEY", "-vkKEY"): the switches that
      // can stand before "k" take no value.
      std::size_t k = 1;
      while (k < a.size() && std::string_view("vfHsh").find(a[k]) != std::string_view::npos) ++k;
      // Examples: in "-vk" the scan stops at 'k' with nothing left, so the next argument is taken.
      // "-vkSECRET" registers "SECRET". "-xk" is skipped, because 'x' is not one of the value-less
      // switches.
      if (k >= a.size() || a[k] != 'k') continue;
      std::string_view rest = a.substr(k + 1);
      if (rest.empty()) {
        next();
      } else {
        values.emplace_back(rest);
        // For "-k=SECRET", both "=SECRET" and "SECRET" are registered, so either way of reading
        // the '=' is masked.
        if (rest.starts_with('=')) values.emplace_back(rest.substr(1));
      }
    }
  }
  RegisterValues(values);
}

// Empty strings are dropped, and the manager is called only if at least one value remains.
void RegisterValues(const std::vector<std::string>& values) {
  std::vector<secrets::SecretVal> secrets;
  for (const auto& v : values) {
    if (!v.empty()) secrets.push_back(secrets::SecretVal{v, false, "", false});
  }
  if (!secrets.empty()) secrets::GetManager().Add(secrets);
}

// A relative path is made absolute against the current directory and then normalized, for example
// "out/../bin/" with cwd /home/u gives "/home/u/bin". The result is stored, so later calls return
// it at once. An absolute path is returned as written, without normalizing.
errs::Result<std::string> Config::GetTargetDirectory() {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!TargetDirectory.empty()) {
    fs::path p(TargetDirectory);
    if (p.is_absolute()) return TargetDirectory;
    fs::path abs = fs::absolute(p, ec);
    if (ec) {
      // Clearing the field makes the next call fall back to the current directory.
      TargetDirectory.clear();
      return errs::Fail(errs::New(ec.message()));
    }
    // Trailing slashes are then trimmed, but a lone "/" is kept.
    TargetDirectory = abs.lexically_normal().string();
    while (TargetDirectory.size() > 1 && TargetDirectory.back() == '/') TargetDirectory.pop_back();
    return TargetDirectory;
  }
  fs::path cwd = fs::current_path(ec);
  if (ec) return errs::Fail(errs::New(ec.message()));
  // An empty setting is replaced with the current directory, and that is also stored.
  TargetDirectory = cwd.string();
  return TargetDirectory;
}

}  // namespace cindral::config
