/*
 * Implements the shared engine builder. Setup runs the subclass's validate, then DownloadAssets
 * asks the asset service for the engine range, names the engine file after its maximum and fetches
 * it unless that file already exists. The range is kept in version, so GetDiscoveryCommandAndArgs
 * and GetEnv find the same file under "<code dir>/.cindral/<folder>" and run its "parse" or
 * "scan". Free helpers do the fetch, the range check and the reading of env.json.
 */
#include "pkg/frameworks/engine.h"

#include <filesystem>
#include <system_error>

#include "config/config.h"
#include "pkg/assetmanager/assetmanager.h"
#include "pkg/errs/errs.h"
#include "pkg/execute/execute.h"
#include "pkg/fileutils/fileutils.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/url.h"
#include "pkg/utils/utils.h"

namespace cindral::frameworks {
namespace {

namespace fs = std::filesystem;
using EngineFetchStage = fileutils::FetchOutcome::Stage;

// Upper bound on the size of env.json that is read, 64 MiB.
constexpr std::size_t kEnvFileLimit = 64u * 1024 * 1024;

}  // namespace

fileutils::FetchOutcome FetchEngine(httpclient::HTTPClient& client, const core::Context& ctx, const std::string& url,
                                    const std::string& path) {
  httpclient::Request req;
  req.URL = url;
  req.Ctx = ctx;
  // The URL check travels with the request so the fetch can apply it beyond the first address.
  req.CheckURL = fileutils::CheckToolURL;
  return fileutils::FetchToFile(client, std::move(req), path, kEngineMode, true);
}

errs::Result<EnvLists> ReadEnvLists(const std::string& path) {
  auto text = utils::ReadRegularFile(path, kEnvFileLimit);
  if (!text) return errs::Fail(text.error());
  auto env = model::ParseEnv(*text);
  if (!env) return errs::Fail(env.error());
  // An absent list becomes an empty vector, so callers never handle a missing list.
  return EnvLists{env->EnvVars.value_or(std::vector<model::Vars>{}),
                  env->PropertyVars.value_or(std::vector<model::Vars>{})};
}

platform::ShellKind EngineShell() { return platform::ChooseShell("powershell").kind; }

engineFramework::engineFramework(const EngineKind& kind, models::BriselYamlConfig& yaml_config,
                                 std::shared_ptr<core::AssetVersionManager> asset_manager, config::Config* cfg,
                                 lumber::Logger* logger, std::string code_dir)
    : kind(kind),
      cfg(cfg),
      logger(logger),
      httpClient(httpclient::GetRetriableClient(std::chrono::seconds(300))),
      assetManager(std::move(asset_manager)),
      yamlConfig(&yaml_config),
      codeDir(std::move(code_dir)) {}

std::string engineFramework::getExecutorFileName(const std::string& max) const {
  // Asset "Taskwell-dotnet-8", runson "win", max "1.2.3" gives "Taskwell-dotnet-8-win-1.2.3.exe";
  // any other runson gets no suffix.
  const char* format = yamlConfig->Runson == "win" ? "%s-%s-%s.exe" : "%s-%s-%s";
  return gofmt::Sprintf(format, kind.asset, yamlConfig->Runson, max);
}

errs::Result<core::Version> FetchEngineRange(core::AssetVersionManager& assets, const core::Context& ctx,
                                             const std::string& asset) {
  auto range = assets.GetAssetVersion(ctx, asset);
  if (!range) return errs::Fail(range.error());
  // A maximum such as "../../bin/x" would name a file outside the work folder.
  if (!range->Max.empty()) {
    if (auto err = assetmanager::CheckPlainVersion(range->Max)) return errs::Fail(err);
  }
  return range;
}

errs::Result<std::string> EngineMax(const errs::Result<core::Version>& range, std::string_view asset) {
  if (!range) return errs::Fail(range.error());
  // An empty maximum passes FetchEngineRange but is refused here, since it cannot name a file.
  if (range->Max.empty()) return errs::Fail(errs::New(gofmt::Sprintf("version not found for asset: %s", asset)));
  return range->Max;
}

std::string engineFramework::workFile(std::string_view name) const {
  return (fs::path(codeDir) / ".cindral" / kind.folder / name).string();
}

std::string engineFramework::getExecutorFilePath(const std::string& max) const {
  return workFile(getExecutorFileName(max));
}

std::string engineFramework::getExecutorDownloadPath(const std::string& max) const {
  // The table entry is chosen by the configured environment, then joined to the file name with
  // "/".
  return global::Lookup(kind.links(), cfg->Env) + "/" + getExecutorFileName(max);
}

errs::Result<core::Version> engineFramework::getAssetVersion(const core::Context& ctx) {
  // Only a successful range is cached; a failure is asked for again on the next call and logs
  // nothing.
  if (version) return *version;
  auto range = FetchEngineRange(*assetManager, ctx, std::string(kind.asset) + "-" + yamlConfig->Runson);
  if (!range) return range;
  const std::string shown = gofmt::Sprintf("&{Name:%s Min:%s Max:%s}", range->Name, range->Min, range->Max);
  if (kind.assetVersionAtInfo) logger->Infof("Asset version: %s", shown);
  else logger->Debugf("Asset version: %s", shown);
  version = *range;
  return *range;
}

errs::error engineFramework::Setup(const core::Context& ctx, const std::string&) {
  // The tool check comes before the download, so a missing tool fails without any network traffic.
  if (auto err = validate(ctx)) return err;
  if (auto err = DownloadAssets(ctx, {})) return err;
  if (!kind.setupDone.empty()) logger->Infof("%s", kind.setupDone);
  return nullptr;
}

errs::error engineFramework::DownloadAssets(const core::Context& ctx, const std::map<std::string, std::string>&) {
  auto max = EngineMax(getAssetVersion(ctx), kind.asset);
  if (!max) return max.error();
  return downloadIfNotExists(ctx, getExecutorDownloadPath(*max), getExecutorFilePath(*max));
}

errs::error engineFramework::downloadIfNotExists(const core::Context& ctx, const std::string& url,
                                                 const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a link of the engine's name counts as present even
  // when it points nowhere.
  const bool present = fs::exists(fs::symlink_status(path, ec));
  // "No such file" is the ordinary absent case; any other lookup error stops the download.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    const errs::error err = errs::New(ec.message());
    logger->Infof("File already exists: %s", err.Text());
    return err;
  }
  // Only a complete download is ever put in place, so a file of the engine's
  // name is the engine.
  if (present) return nullptr;
  logger->Infof("Downloading %s", url);
  logger->Infof("filePath: %s", path);

  auto parsed = utils::ParseURL(url);
  // A URL that does not parse or has no host is refused before any folder is created.
  if (!parsed || parsed->Host.empty()) return errs::ErrJarDown(gofmt::Sprintf("invalid download address: %s", url));
  // A program that the client runs: https only (or the local stand-in).
  if (auto err = fileutils::CheckToolURL(url)) return errs::ErrJarDown(err);
  // Creates the work folder and any missing parents; folders that already exist are not an error.
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return errs::ErrExeDown(ec.message());

  const fileutils::FetchOutcome got = FetchEngine(*httpClient, ctx, url, path);
  // Maps the fetch stage to an error: no reply gives a connection error naming the table and
  // environment, a bad status an HTTP error, any other failed stage a download error.
  switch (got.stage) {
    case EngineFetchStage::kDone:
      return nullptr;
    case EngineFetchStage::kRequest:
      // got.error may be empty; then an empty text is passed as the detail.
      return httpclient::NoReplyError(got.error, errs::ErrHTTPHost(kind.linksLabel, global::Lookup(kind.links(), cfg->Env),
                                                                   cfg->Env, {got.error ? got.error.Text() : std::string()}));
    case EngineFetchStage::kStatus:
      return errs::ErrHTTPResp(got.status, {gofmt::Sprintf("unable to download files from URL: %s", url)});
    default:
      return errs::ErrExeDown(got.error);
  }
}

errs::Result<execute::CmdWithArgs> engineFramework::GetDiscoveryCommandAndArgs(const core::Context& ctx) {
  auto max = EngineMax(getAssetVersion(ctx), kind.asset);
  if (!max) return errs::Fail(max.error());
  // Only the engine path is quoted for the shell; each following word stays a separate argument,
  // and the result lands in the work folder's output.json.
  return execute::CmdWithArgs{platform::CommandWord(EngineShell(), getExecutorFilePath(*max)),
                              {"parse", "--project-dir", codeDir, "--output-file", workFile("output.json")}};
}

errs::Result<EnvLists> engineFramework::GetEnv(const std::string& dir) {
  // Uses a background context, so the caller cannot cancel this; a range cached by Setup is
  // reused.
  auto range = getAssetVersion(core::Background());
  if (!range) return errs::Fail(range.error());
  // The engine gets each word as its own argument: a code directory with
  // blanks or shell characters reaches it intact and is never shell text.
  const std::string envFile = workFile("env.json");
  execute::ExecOptions options;
  options.WriteToBuffer = true;
  options.Cwd = dir;
  const execute::ExecResult run =
      execute::RunProgram(core::Background(), getExecutorFilePath(range->Max),
                          {"scan", "--project-dir", codeDir, "--output-file", envFile}, options);
  // The scan's output is only logged, at debug level.
  logger->Debugf("%s executor Stdout: %s", kind.scanName, run.Stdout);
  logger->Debugf("%s executor Stderr: %s", kind.scanName, run.Stderr);

  // run.Error is not consulted; whatever env.json holds at path is parsed.
  return ReadEnvLists(envFile);
}

}  // namespace cindral::frameworks
