/*
 * Installs the pinned azcopy version: UpdateAzCopy skips the work when the file already answers
 * that version, otherwise it creates the work folder and tries the primary, secondary and tertiary
 * link tables in turn. Each DownloadAzCopy attempt has FetchToFile write a temporary file and run
 * the tool's version probe on it before placing it on the tool's path, then maps the failed stage
 * of the FetchOutcome to an error. Only response, invalid-binary and link errors move on to the
 * next mirror. DownloadFile is a general fetch of an executable to a given path with the same URL
 * checks and stage mapping. FetchCurrentVersion runs the tool and reads its version from the first
 * output line.
 */
#include "pkg/utils/azcopy.h"

#include <filesystem>

#include "config/config.h"
#include "pkg/errs/errs.h"
#include "pkg/execute/execute.h"
#include "pkg/fileutils/fileutils.h"
#include "pkg/global/global.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "pkg/utils/terminal/terminal.h"
#include "pkg/utils/utils.h"
#include "platform/platform_info.h"

namespace cindral::utils {
namespace {

namespace fs = std::filesystem;
using Stage = fileutils::FetchOutcome::Stage;

// A URL this program can request: a scheme, "://" and a host.
errs::error CheckURL(std::string_view url) {
  // "://host" (empty scheme) and "host/path" (no "://") both fail here.
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) {
    // Messages carry the URL through RedactURL, never as given.
    return errs::New(gofmt::Sprintf("parse %q: missing protocol scheme", httpclient::RedactURL(url)));
  }
  // The host is what follows "://" up to the first "/", "?" or "#"; an empty host or one holding
  // whitespace is refused.
  std::string_view rest = url.substr(scheme_end + 3);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty() || host.find_first_of(" \t\r\n") != std::string_view::npos) {
    return errs::New(gofmt::Sprintf("parse %q: invalid host", httpclient::RedactURL(url)));
  }
  // Only a well-shaped URL reaches the tool URL check, whose error is returned unchanged.
  return fileutils::CheckToolURL(url);
}

// Errors with these codes send the download on to the next mirror; any other code, such as an
// invalid environment, stops the fallback.
bool FallsBack(const errs::error& e) {
  std::string code = errs::CodeOf(e);
  return code == "ERR::HTTP::RESP" || code == "ERR::BIN::INV" || code == "ERR:HTTP:LINK";
}

// One mirror: fetch the tool into a temporary file, prove it answers for its
// version, then move it onto the tool's path.
errs::error DownloadAzCopy(const global::PlatformTable& table, const core::Context& ctx, config::Config* cfg,
                           lumber::Logger* logger, terminal::TerminalHelper* term) {
  // An environment missing from this mirror's table stops the whole fallback, since its code is
  // not one that falls back.
  if (!table.contains(cfg->Env)) {
    logger->Errorf("%v", errs::ErrInvalidEnv);
    return errs::ErrInvalidEnv;
  }
  std::string url = global::PlatformLink(table, cfg->Env);
  if (auto e = CheckURL(url)) return errs::ErrBinDown(e);

  std::string path = GetAzcopyBinaryPath(cfg);
  auto client = httpclient::GetRetriableClient(std::chrono::seconds(300));
  httpclient::Request req;
  req.URL = url;
  req.Ctx = ctx;
  // The request carries the tool URL check for FetchToFile to apply.
  req.CheckURL = fileutils::CheckToolURL;
  logger->Debugf("Downloading dependency to upload files");
  fileutils::FetchOutcome got = fileutils::FetchToFile(
      *client, std::move(req), path, 0755, true, [&](const std::string& temp) -> errs::error {
        // Any version that can be read passes here; the pinned version is compared only in
        // UpdateAzCopy.
        auto version = FetchCurrentVersion(ctx, temp);
        if (version) return nullptr;
        errs::error e = errs::ErrBinInvalid(version.error());
        logger->ErrorPrettyf(e, "");
        return e;
      });
  // Each stage names the step that failed; kCheck returns the callback's ErrBinInvalid unchanged,
  // so a broken binary falls back to the next mirror like a refused status.
  switch (got.stage) {
    case Stage::kDone:
      break;
    case Stage::kRequest:
      return errs::ErrHTTPLink(global::kAzcopyBinaryDownloadLinkLabel, cfg->Env, platform::OSName());
    case Stage::kStatus:
      return errs::ErrHTTPResp(got.status,
                               {gofmt::Sprintf("Unable to find dependency executable from URL: %s !!", url)});
    case Stage::kCreate:
      return errs::ErrOsFileInfo(gofmt::Sprintf("unable to create dependency binary file: %v", got.error));
    case Stage::kWrite:
      return errs::ErrOsWrite(got.error);
    case Stage::kCheck:
      return got.error;
    case Stage::kPlace:
      return errs::ErrOsRemove(got.error);
  }
  // term may be null; the message is then logged without its success styling.
  if (term) logger->Infof("%s", term->Success("Dependency binary downloaded successfully"));
  else logger->Infof("Dependency binary downloaded successfully");
  return nullptr;
}

// Stops at the first success or at the first error that does not fall back; the tertiary error is
// returned whatever its code.
errs::error DownloadAzcopyWithFallback(const core::Context& ctx, config::Config* cfg, lumber::Logger* logger,
                                       terminal::TerminalHelper* term) {
  errs::error e = DownloadAzCopy(global::AzcopyBinaryDownloadLink(), ctx, cfg, logger, term);
  if (!e) {
    logger->Debugf("returning from fallback");
    return nullptr;
  }
  if (!FallsBack(e)) return e;
  logger->Debugf("falling back to secondary download link for  azcopy");
  e = DownloadAzCopy(global::AzcopySecondaryDownloadLink(), ctx, cfg, logger, term);
  if (!e) return nullptr;
  if (!FallsBack(e)) return e;
  logger->Debugf("falling back to tertiary download link for azcopy");
  return DownloadAzCopy(global::AzcopyTertiaryDownloadLink(), ctx, cfg, logger, term);
}

}  // namespace

std::string GetAzcopyBinaryPath(config::Config* cfg) { return GetDependencyBinaryPath(cfg, "azcopy"); }

// E.g. output "azcopy version 10.14.1\r\nmore" gives first line "azcopy version 10.14.1", the "\r"
// is dropped, and the text after the last space, "10.14.1", is returned. A line with no space is
// returned whole; empty output gives "".
errs::Result<std::string> FetchCurrentVersion(const core::Context& ctx, const std::string& path) {
  execute::ExecOptions opts;
  opts.WriteToBuffer = true;
  execute::ExecResult r = execute::RunProgram(ctx, path, {"--version", "--skip-version-check"}, opts);
  // A failed run returns its error; nothing is parsed.
  if (r.Error) return errs::Fail(r.Error);
  std::string_view out = r.Stdout;
  std::string_view first = out.substr(0, out.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  size_t blank = first.rfind(' ');
  return std::string(blank == std::string_view::npos ? first : first.substr(blank + 1));
}

errs::error UpdateAzCopy(const core::Context& ctx, config::Config* cfg, lumber::Logger* logger,
                         terminal::TerminalHelper* term) {
  std::string path = GetAzcopyBinaryPath(cfg);
  // An error means existence could not be determined, and the update stops there.
  auto present = fileutils::Exists(path);
  if (!present) {
    logger->Debugf("Unable to update dependency binary: %v", present.error());
    return present.error();
  }
  if (*present) {
    auto version = FetchCurrentVersion(ctx, path);
    // A probe that fails counts like a wrong version and leads to a download.
    if (version && *version == kAzcopyVersion) return nullptr;
    logger->Debugf("Updating dependency version...");
  }

  std::string target = cfg->TargetDirectory;
  // The configured directory is overridden whenever GetTargetDirectory yields one; failure to
  // create the work folder is ignored here.
  if (auto dir = cfg->GetTargetDirectory()) target = *dir;
  std::error_code ec;
  fs::create_directories(fs::path(target) / global::WorkFolderName, ec);
  logger->Debugf("Downloading dependency binary ...................");

  if (errs::error failure = DownloadAzcopyWithFallback(ctx, cfg, logger, term)) {
    // The pretty error names the primary link even when a later mirror gave the failure.
    if (global::AzcopyBinaryDownloadLink().contains(cfg->Env)) {
      logger->ErrorPrettyf(errs::ErrAzcopyDown(global::PlatformLink(global::AzcopyBinaryDownloadLink(), cfg->Env)),
                           failure.Text());
      return failure;
    }
    logger->Errorf("%v", errs::ErrInvalidEnv);
    return errs::ErrInvalidEnv;
  }
  // Probed again after placing, so a download of the wrong version is still an error.
  auto version = FetchCurrentVersion(ctx, path);
  if (!version || *version != kAzcopyVersion) return errs::New("invalid version downloaded");
  return nullptr;
}

errs::error DownloadFile(const core::Context& ctx, httpclient::HTTPClient* client, const std::string& env,
                         const std::string& url, const std::string& dest) {
  // A malformed URL is refused before any folder is created.
  if (auto e = CheckURL(url)) return errs::ErrJarDown(e);
  // A dest without a folder part, e.g. "tool", gives an empty folder and nothing is created.
  std::string folder = std::filesystem::path(dest).parent_path().string();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return errs::ErrExeDown(gofmt::Sprintf("mkdir %s: %s", folder, ec.message()));
  }
  httpclient::Request req;
  req.URL = url;
  req.Ctx = ctx;
  req.CheckURL = fileutils::CheckToolURL;
  fileutils::FetchOutcome got = fileutils::FetchToFile(*client, std::move(req), dest, 0755, true);
  std::string shown = httpclient::RedactURL(url);
  switch (got.stage) {
    case Stage::kDone:
      return nullptr;
    case Stage::kRequest:
      // A failed request is passed to NoReplyError together with a host error naming the redacted
      // URL and env.
      return httpclient::NoReplyError(got.error, errs::ErrHTTPHost(shown, shown, env, {"Unable to download dependency"}));
    case Stage::kStatus:
      return errs::ErrHTTPResp(got.status, {gofmt::Sprintf("unable to download files from URL: %s", shown)});
    // All file stages, including a failed check, report the outcome's own error as ERR::EXE::DOWN.
    case Stage::kCreate:
    case Stage::kWrite:
    case Stage::kPlace:
    case Stage::kCheck:
      return errs::ErrExeDown(got.error);
  }
  return nullptr;
}

}  // namespace cindral::utils
