// The common shape of the version-3 builders that run one of the maker's
// discovery engines (the .NET and the JavaScript engine): a tool check, the
// engine fetched once into the code directory's work folder, the engine's
// "parse" as the discovery command, and its "scan" for the project's
// environment and property variables.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/interfaces.h"
#include "pkg/fileutils/fileutils.h"
#include "pkg/global/global.h"
#include "pkg/testdiscoverer/model/records.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "platform/shell.h"

namespace cindral::config {
struct Config;
}
namespace cindral::lumber {
class Logger;
}

namespace cindral::frameworks {

// What sets one engine apart from another.
struct EngineKind {
  std::string_view asset;      // the range's asset name: asset + "-" + runson
  std::string_view folder;     // below the work folder ".cindral"
  global::EnvTable& (*links)();  // the download table
  std::string_view linksLabel;   // the table's name in connection errors
  bool assetVersionAtInfo;       // the level of "Asset version: %s"
  std::string_view setupDone;    // logged at the end of Setup; empty: nothing
  std::string_view scanName;     // "<scanName> executor Stdout: %s"
};

// The variables the engine's scan found.
struct EnvLists {
  std::vector<model::Vars> EnvVars;
  std::vector<model::Vars> PropertyVars;
};

// The engine's mode: a program the client runs, writable by its owner only.
inline constexpr unsigned kEngineMode = 0755;

// GETs url into path (whose folder exists) through client, bound to ctx. The
// address must be https (or the local stand-in), also after redirects; the file
// appears only when the whole body came with status 200, with kEngineMode.
fileutils::FetchOutcome FetchEngine(httpclient::HTTPClient& client, const core::Context& ctx, const std::string& url,
                                    const std::string& path);
// The lists of the engine's "env.json" at path; an absent list is empty.
errs::Result<EnvLists> ReadEnvLists(const std::string& path);
// The engine range of asset from the service. Its maximum becomes part of a
// file name and an address, so it must be a plain version (or empty).
errs::Result<core::Version> FetchEngineRange(core::AssetVersionManager& assets, const core::Context& ctx,
                                             const std::string& asset);
// The range's maximum, which names the engine's file; an error naming asset
// when the range failed or has none.
errs::Result<std::string> EngineMax(const errs::Result<core::Version>& range, std::string_view asset);
// The shell that runs the version-3 discovery command and the Maven fat-jar
// build: PowerShell where it is installed, else what stands in for it.
platform::ShellKind EngineShell();

class engineFramework : public core::FrameworkBuilder {
 public:
  engineFramework(const EngineKind& kind, models::BriselYamlConfig& yaml_config,
                  std::shared_ptr<core::AssetVersionManager> asset_manager, config::Config* cfg,
                  lumber::Logger* logger, std::string code_dir);

  errs::error Validate(const core::Context&) override { return nullptr; }
  bool RequiresAPIServer() override { return true; }
  std::string GetExecutionCommand(const std::string&, bool) override { return ""; }
  // The tool check, then the engine's download; the directory is not read.
  errs::error Setup(const core::Context& ctx, const std::string& working_dir) override;
  // Fetches the engine unless its file is there; the map is not read.
  errs::error DownloadAssets(const core::Context& ctx, const std::map<std::string, std::string>& assets) override;
  // The engine's "parse" over the code directory into "output.json"; asks for
  // the range first when Setup has not. The engine's path is the command,
  // quoted for the discoverer's shell.
  errs::Result<execute::CmdWithArgs> GetDiscoveryCommandAndArgs(const core::Context& ctx) override;
  // Runs the engine's scan in dir and reads its "env.json". The scan's own
  // failure is not examined: an older "env.json" is read as it stands.
  errs::Result<EnvLists> GetEnv(const std::string& dir);

  // The engine's file name for the range's maximum: "<asset>-<runson>-<max>",
  // with ".exe" for runson "win".
  std::string getExecutorFileName(const std::string& max) const;
  std::string getExecutorFilePath(const std::string& max) const;
  // The download table's entry for the environment, "/" and the file name.
  std::string getExecutorDownloadPath(const std::string& max) const;
  // "<code dir>/.cindral/<folder>/<name>".
  std::string workFile(std::string_view name) const;

 protected:
  // Fails when the project's tool is missing or says no usable version.
  virtual errs::error validate(const core::Context& ctx) = 0;

  // The engine's range, asked once and then reused. The maximum becomes part
  // of a file name and an address, so it must be a plain version.
  errs::Result<core::Version> getAssetVersion(const core::Context& ctx);
  errs::error downloadIfNotExists(const core::Context& ctx, const std::string& url, const std::string& path);

  const EngineKind& kind;
  config::Config* cfg;
  lumber::Logger* logger;
  httpclient::HTTPClientPtr httpClient;
  std::shared_ptr<core::AssetVersionManager> assetManager;
  models::BriselYamlConfig* yamlConfig;
  std::optional<core::Version> version;
  std::string codeDir;
};

}  // namespace cindral::frameworks
