/*
 * Keeps the test discovery tool downloaded into the work folder and up to date. UpdateVantler
 * checks that the file exists. A missing file is downloaded. Otherwise the tool's "--version"
 * output is compared with the service's published max, and an empty or different answer triggers a
 * new download. Downloads go through updateVantlerWithFallback, which calls DownloadVantler on
 * three mirror tables in order. DownloadVantler picks the link for the configured environment and
 * running platform, fetches into a temporary file, and runs that file with "--version" before it
 * replaces the existing tool.
 */
#include "pkg/vantlermanager/vantlermanager.h"

#include <chrono>
#include <filesystem>

#include "config/config.h"
#include "pkg/execute/execute.h"
#include "pkg/fileutils/fileutils.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "pkg/utils/terminal/terminal.h"
#include "pkg/utils/utils.h"
#include "platform/platform_info.h"

namespace cindral::vantlermanager {
namespace fs = std::filesystem;

namespace {

// The same limit applies to the version query and to each download client.
constexpr auto kTimeout = std::chrono::seconds(60);

// Error codes for which updateVantlerWithFallback goes on to the next mirror table. Any other
// non-empty code ends the fallback at once.
bool IsMirrorFailure(const std::string& code) {
  return code == "ERR:HTTP:LINK" || code == "ERR::HTTP::NTFND" || code == "ERR::BIN::INV";
}

}  // namespace

VantlerManager::VantlerManager(config::Config& cfg, lumber::Logger* log, const terminal::TerminalHelper* helper)
    : Cfg(&cfg), logger(log), th(helper) {
  // targetDir stays empty when the configuration names no target directory.
  if (auto dir = cfg.GetTargetDirectory()) targetDir = *dir;
}

std::shared_ptr<VantlerManager> NewVantlerManager(config::Config& cfg, lumber::Logger* logger,
                                                  const terminal::TerminalHelper* th) {
  return std::make_shared<VantlerManager>(cfg, logger, th);
}

std::string VantlerManager::BinaryPath() const { return utils::GetDependencyBinaryPath(Cfg, kToolName); }

// An environment missing from the base-URL table fails before any request is made. The request
// carries the configured user and key as basic auth. The reply body is decoded as a version, and
// decoding failures become JSON errors.
errs::Result<core::Version> VantlerManager::FetchVantlerLatestVersion(const core::Context& ctx) {
  const auto& table = global::TovaldBaseURL();
  auto it = table.find(Cfg->Env);
  if (it == table.end()) return errs::Fail(errs::ErrInvalidEnv);
  const std::string& base = it->second;
  httpclient::Request req;
  req.Method = "GET";
  req.URL = base + "/v1.0/asset-version/vantler";
  req.Ctx = ctx;
  req.SetBasicAuth(Cfg->User, Cfg->Key);
  auto res = httpclient::GetRetriableClient(kTimeout)->Do(req);
  if (!res) {
    return errs::Fail(httpclient::NoReplyError(res.error(), errs::ErrHTTPHost(global::kTovaldHostLabel, base, Cfg->Env)));
  }
  auto version = core::DecodeVersion(res->Body);
  if (!version) return errs::Fail(errs::ErrJSONDecode(version.error()));
  return *version;
}

errs::Result<std::string> VantlerManager::fetchCurrentVersion(const core::Context& ctx, const std::string& path) {
  execute::ExecOptions options;
  options.WriteToBuffer = true;
  options.Cwd = targetDir;
  // Started directly: the path never passes through a shell.
  auto result = execute::RunProgram(ctx, path.empty() ? BinaryPath() : path, {"--version"}, options);
  if (result.Error) return errs::Fail(result.Error);
  std::string out = std::move(result.Stdout);
  // Only line feeds are trimmed, at both ends. For example, "\n1.2.3\n" gives "1.2.3". Output that
  // is empty or consists only of line feeds gives "", which UpdateVantler treats as a corrupted
  // tool.
  size_t start = out.find_first_not_of('\n');
  if (start == std::string::npos) return std::string();
  size_t end = out.find_last_not_of('\n');
  return out.substr(start, end - start + 1);
}

errs::Err VantlerManager::DownloadVantler(const global::PlatformTable& table, const core::Context& ctx) {
  // BinaryLink records the table of the latest attempt, even when that attempt then fails.
  BinaryLink = table;
  auto env_it = table.find(Cfg->Env);
  if (env_it == table.end()) {
    if (logger) logger->Errorf("%s", errs::ErrInvalidEnv.Text());
    return errs::ErrInvalidEnv;
  }
  // The build for the running system: a tool for another system could not
  // answer "--version" here and would never be usable.
  const std::string key(platform::PlatformKey());
  const std::string os(platform::OSName());
  std::string link;
  // A platform missing from the environment's row leaves link empty, so it fails here like a link
  // without a scheme.
  if (auto k = env_it->second.find(key); k != env_it->second.end()) link = k->second;
  if (link.empty() || link.find("://") == std::string::npos) {
    return errs::ErrBinDown(gofmt::Sprintf("parse %q: invalid URI for request", link));
  }
  // Downloaded code is run at once, so only https (or the local test stand-in) is taken.
  if (!fileutils::ToolURLAllowed(link)) {
    return errs::ErrBinDown(gofmt::Sprintf("refusing to download an executable over an insecure link %q", link));
  }
  if (logger) {
    logger->Debugf("Downloading test discovery dependency binary ...................");
    logger->Debugf("Download url: %s", link);
  }

  const std::string dest = BinaryPath();
  std::error_code ec;
  fs::create_directories(fs::path(dest).parent_path(), ec);

  httpclient::Request req;
  req.URL = link;
  req.Ctx = ctx;
  if (logger) logger->Debugf("Downloading test discovery dependency binary");
  // The new file replaces the old one only after it answered "--version".
  errs::error check_failure;
  // The callback runs the temporary file with "--version". check_failure keeps that error so the
  // kCheck case reports the tool's own failure rather than FetchToFile's.
  auto outcome = fileutils::FetchToFile(*httpclient::GetRetriableClient(kTimeout), req, dest, 0755, true,
                                        [&](const std::string& temp) -> errs::error {
                                          auto v = fetchCurrentVersion(ctx, temp);
                                          if (!v) check_failure = v.error();
                                          return v ? errs::error() : v.error();
                                        });
  using Stage = fileutils::FetchOutcome::Stage;
  // The stage at which FetchToFile stopped selects exactly one error. Only kDone goes on to the
  // success message.
  switch (outcome.stage) {
    case Stage::kDone:
      break;
    case Stage::kRequest:
      return errs::ErrHTTPLink(global::kVantlerBinaryDownloadLinkLabel, Cfg->Env, os);
    case Stage::kStatus:
      return errs::ErrHTTPNotFound("Unable to find test discovery dependency executable from URL: " + link + " !!");
    case Stage::kCreate:
      return errs::ErrOsFileInfo(gofmt::Sprintf("unable to create dependency binary file: %v", outcome.error));
    case Stage::kWrite:
      return errs::ErrOsWrite(outcome.error);
    case Stage::kCheck: {
      auto err = errs::ErrBinInvalid(check_failure ? check_failure : outcome.error);
      if (logger) logger->ErrorPrettyf(err, "");
      return err;
    }
    case Stage::kPlace:
      return errs::ErrOsRemove(outcome.error);
  }
  if (logger) {
    std::string text = "Test discovery dependency binary binary downloaded successfully\n";
    logger->Infof("%s", th ? th->Success(text) : text);
  }
  return errs::Err();
}

errs::error VantlerManager::updateVantlerWithFallback(const core::Context& ctx) {
  const global::PlatformTable* mirrors[] = {&global::VantlerBinaryDownloadLink(),
                                            &global::VantlerSecondaryDownloadLink(),
                                            &global::VantlerTertiaryDownloadLink()};
  // last starts with an empty code. The first table that succeeds ends the loop with no error.
  // After three mirror failures, the third table's error is returned.
  errs::Err last;
  for (const auto* table : mirrors) {
    last = DownloadVantler(*table, ctx);
    if (last.Code.empty()) return {};
    if (!IsMirrorFailure(last.Code)) return last;
  }
  return last;
}

void VantlerManager::printHelpVantlerDownload() {
  // The help always shows the primary table's link, even after the other mirrors were tried. It
  // shows an empty link when the platform has no entry.
  const auto& table = global::VantlerBinaryDownloadLink();
  auto env_it = table.find(Cfg->Env);
  if (env_it == table.end()) {
    if (logger) logger->Errorf("%s", errs::ErrInvalidEnv.Text());
    return;
  }
  std::string link;
  if (auto k = env_it->second.find(std::string(platform::PlatformKey())); k != env_it->second.end()) link = k->second;
  if (logger) logger->ErrorPrettyf(errs::ErrVantlerDown(link), "");
}

errs::error VantlerManager::UpdateVantler(const core::Context& ctx) {
  const std::string path = BinaryPath();
  auto exists = fileutils::CheckIfExists(path);
  // If existence cannot be checked, the function returns before any download.
  if (!exists) return errs::ErrOsFileInfo(exists.error());
  auto download = [&]() -> errs::error {
    if (auto err = updateVantlerWithFallback(ctx)) {
      printHelpVantlerDownload();
      return err;
    }
    return {};
  };
  if (!*exists) {
    std::error_code ec;
    // For a missing tool, the work folder is created first. Errors from that step are left in ec,
    // and the download proceeds regardless.
    fs::create_directories(fs::path(targetDir) / global::WorkFolderName, ec);
    return download();
  }
  // If the published version cannot be fetched, the existing tool stays and the error is returned.
  auto latest = FetchVantlerLatestVersion(ctx);
  if (!latest) return latest.error();
  if (logger) logger->Debugf("upstream version: %+v ", latest->Max);
  auto current = fetchCurrentVersion(ctx);
  // A failure to run the tool and an empty answer are handled alike: the file is removed and
  // downloaded again.
  std::string version = current ? *current : std::string();
  if (version.empty()) {
    if (logger) logger->Debugf("Found corrupted test discovery dependency binary, removing and re-downloading it...");
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return errs::ErrOsRemove(ec.message());
    return download();
  }
  // The comparison is exact text, so any difference, older or newer, downloads again. For example,
  // "1.4" against a published "1.4.0" downloads.
  if (version != latest->Max) return download();
  return {};
}

}  // namespace cindral::vantlermanager
