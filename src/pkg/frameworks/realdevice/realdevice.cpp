/*
 * Holds what the device builders share. DeviceBuilder keeps pointers to the job record, config,
 * logger and terminal helper, plus a RealDeviceBuilder that performs one multipart app upload and
 * returns the prefixed app id. uploadPayload and uploadGroup wrap that upload with a spinner and
 * write the id back into the job's field. CheckAppUpdate polls the mobile API until an uploaded
 * app has a network-log patch. DecodeObject and ReadServiceReply turn service replies into values
 * or errors for the builders.
 */
#include "pkg/frameworks/realdevice/realdevice.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "config/config.h"
#include "pkg/core/taskgroup.h"
#include "pkg/errs/errs.h"
#include "pkg/global/global.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/requests/requests.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "pkg/utils/json_fields.h"
#include "pkg/utils/terminal/terminal.h"
#include "pkg/utils/text.h"
#include "pkg/utils/url.h"
#include "pkg/yamlconfigmanager/manager.h"

namespace cindral::realdevice {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The retriable client for uploads is built with 300 s.
constexpr auto kUploadTimeout = 300s;
constexpr auto kPatchCheckEvery = 10s;
// The patch check asks every 10 s and gives up after 300 s, a limit that first passes through
// httpclient::Scaled.
constexpr auto kPatchWaitLimit = 300s;
constexpr const char* kPatchCheckPath = "/mobile-automation/api/v1/fetchpatchedapkurl";

// The system's text for errno, in the lower-case form of the other messages.
std::string SystemText(int code) {
  std::string text = std::strerror(code);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Whether the file can be sent: it opens for reading and is no folder.
// first: an error of opening (returned without a log line); second: one of
// reading it as a form part.
std::pair<errs::error, errs::error> CheckUploadFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {errs::New("open " + path + ": " + SystemText(errno)), nullptr};
  std::fclose(f);
  std::error_code ec;
  // Checked after the open succeeds, since opening a folder for reading can succeed; a failed
  // status query counts as not a folder.
  if (fs::is_directory(path, ec)) return {nullptr, errs::New("read " + path + ": " + SystemText(EISDIR))};
  return {nullptr, nullptr};
}

struct UploadReply {
  std::string AppID;
  std::string ErrMessage;
};

errs::Result<UploadReply> DecodeUploadReply(const std::string& body) {
  UploadReply out;
  if (auto err = DecodeObject(body, [&](utils::JsonFields& f) {
        f.Str("app_id", out.AppID).Str("message", out.ErrMessage);
      })) {
    return errs::Fail(err);
  }
  return out;
}

struct PatchReply {
  std::string Status;
  std::string PatchedURL;
};

// Only status and data.patched_url are kept. The other data fields are read so that a wrong type
// in any of them fails the whole reply as a bad "data" struct. A reply without data leaves
// PatchedURL empty.
errs::Result<PatchReply> DecodePatchReply(const std::string& body) {
  PatchReply out;
  if (auto err = DecodeObject(body, [&](utils::JsonFields& f) {
        f.Str("status", out.Status);
        const nlohmann::json* data = f.Find("data");
        if (!data) return;
        std::string cf_ap, cf, status;
        bool ready = false;
        utils::JsonFields d(*data);
        d.Str("cf_ap_patched_url", cf_ap)
            .Str("cf_patched_url", cf)
            .Bool("network_ready", ready)
            .Str("patched_url", out.PatchedURL)
            .Str("status", status);
        if (!d.ok()) f.Fail("data", "struct");
      })) {
    return errs::Fail(err);
  }
  return out;
}

std::string WithPrefix(std::string id) {
  // An empty id stays empty and an id that already has the prefix is kept, so the prefix is never
  // doubled.
  if (!id.empty() && !id.starts_with(kAppIDPrefix)) id = std::string(kAppIDPrefix) + id;
  return id;
}

}  // namespace

errs::Result<std::string> RealDeviceBuilder::UploadPayload(const core::Context& ctx, const std::string& path,
                                                           const std::string& url, const std::string& type) const {
  // The file is checked before any request; only the reading error is logged here.
  auto [open_err, read_err] = CheckUploadFile(path);
  if (open_err) return errs::Fail(open_err);
  if (read_err) {
    logger->Errorf("Failed creating form file, err: %v", read_err);
    return errs::Fail(read_err);
  }
  if (auto err = utils::CheckRequestURL(url)) {
    logger->Errorf("Failed creating http request, err: %v", err);
    return errs::Fail(err);
  }
  // A job without Args reads these defaults instead of creating an Args record.
  const models::FrameworkArgs empty;
  const models::FrameworkArgs& args = yamlConfig->Framework.Args ? *yamlConfig->Framework.Args : empty;

  httpclient::Request req;
  req.Method = "POST";
  req.URL = url;
  req.Ctx = ctx;
  req.SetBasicAuth(yamlConfig->User, yamlConfig->Key);
  req.Form.push_back({"appFile", "", path, fs::path(path).filename().string()});
  // An empty app name is sent as "cindral"; custom_id is sent only when set.
  req.Form.push_back({"name", args.AppName.empty() ? "cindral" : args.AppName, "", ""});
  req.Form.push_back({"type", type, "", ""});
  if (!args.CustomID.empty()) req.Form.push_back({"custom_id", args.CustomID, "", ""});

  auto res = httpclient::GetRetriableClient(kUploadTimeout)->Do(req);
  if (!res) {
    if (errs::Is(res.error(), httpclient::ErrReplyTooLarge)) {
      logger->Errorf("Failed reading response body, err: %v", res.error());
    } else {
      logger->Errorf("Failed uploading, err: %v", res.error());
    }
    return errs::Fail(res.error());
  }
  // Decoded before the status check so a refusal can quote the service's message. For example,
  // status 413 with message "too big" gives "error uploading payload: status 413 - Error - too
  // big".
  auto reply = DecodeUploadReply(res->Body);
  // A refusal is an error whatever its body says: without this a refusal
  // that carries no message gave an empty id, and the job went on without
  // its app.
  if (res->StatusCode < 200 || res->StatusCode > 299) {
    std::string text = gofmt::Sprintf("error uploading payload: status %d", res->StatusCode);
    if (reply && !reply->ErrMessage.empty()) text += " - Error - " + reply->ErrMessage;
    auto err = errs::New(text);
    logger->Errorf("Failed uploading, err: %v", err);
    return errs::Fail(err);
  }
  if (!reply) {
    logger->Errorf("Error unmarshalling response body, err: %v", reply.error());
    return errs::Fail(reply.error());
  }
  // A message fails the upload even on a 2xx status.
  if (!reply->ErrMessage.empty()) {
    return errs::Fail(errs::New(gofmt::Sprintf("error uploading payload: Error - %v", reply->ErrMessage)));
  }
  if (reply->AppID.empty()) return errs::Fail(errs::New("error uploading payload: the reply carries no app id"));
  return WithPrefix(reply->AppID);
}

errs::error CheckAppUpdate(const core::Context& ctx, const std::string& app_id, config::Config* cfg,
                           models::BriselYamlConfig& yaml_config, lumber::Logger* logger,
                           terminal::TerminalHelper* th) {
  // The prefix is stripped, so the mobile API gets the bare id.
  std::string id = app_id;
  if (id.starts_with(kAppIDPrefix)) id.erase(0, kAppIDPrefix.size());
  terminal::ScopedSpinner spinner(th, "Waiting for app patch for network logs ", cfg->Verbose);

  const auto start = std::chrono::steady_clock::now();
  const auto limit = httpclient::Scaled(kPatchWaitLimit);
  // Only the waits run under the limited context; the requests use ctx, so a slow request can run
  // past the limit.
  auto [limited, cancel] = core::WithTimeout(ctx, limit);
  const std::string url = global::Lookup(global::MobileAPIBaseURL(), cfg->Env) + kPatchCheckPath;
  nlohmann::ordered_json body;
  body["appId"] = id;
  body["networkLogsEnabled"] = true;
  const std::string payload = body.dump();

  for (;;) {
    // Waits before every request, including the first; a false return means the limit passed or
    // the run was cancelled.
    if (!httpclient::Wait(limited, kPatchCheckEvery)) {
      cancel();
      // ctx tells a user's cancel apart from the limit running out.
      if (ctx.Done()) return errs::New("app update check aborted by user");
      return errs::New("app update failed");
    }
    auto res = requests::SendRequest(ctx, "POST", url, payload, {}, yaml_config.User, yaml_config.Key);
    if (res.Err) {
      logger->Errorf("Failed to check app update, status code: %d, error: %v, response: %v, url: %v", res.Status,
                     res.Err, res.Body, url);
      cancel();
      return res.Err;
    }
    auto reply = DecodePatchReply(res.Body);
    if (!reply) {
      logger->Errorf("Failed to unmarshal response from mobile host, error: %v", reply.error());
      cancel();
      return reply.error();
    }
    // Success needs both a status of "success" in any letter case and a non-empty patched URL;
    // anything else asks again.
    if (utils::ToLower(reply->Status) == "success" && !reply->PatchedURL.empty()) {
      logger->Debugf("App patched successfully for network logs");
      spinner.Stop(spinner.Success("App patched successfully\n\n"));
      cancel();
      return nullptr;
    }
    // Catches a reply that arrives after the limit, ending the wait without another pause.
    if (std::chrono::steady_clock::now() - start > limit) {
      logger->Debugf("Failed to check app update, status code: %d, error: %v, response: %v, url: %v", res.Status,
                     res.Err, res.Body, url);
      cancel();
      return errs::New("app update failed");
    }
  }
}

errs::error DecodeObject(std::string_view body, const std::function<void(utils::JsonFields&)>& read) {
  // Parsed without exceptions; the error text tells an empty body apart from other bad input.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) {
    return errs::New(body.empty() ? "unexpected end of JSON input" : "invalid character: the reply is not JSON");
  }
  utils::JsonFields f(j);
  // read runs only if the fields start out valid, and any failure it records becomes the returned
  // error.
  if (f.ok()) read(f);
  if (!f.ok()) return errs::New(f.error());
  return nullptr;
}

errs::Result<std::string> ReadServiceReply(const errs::Result<httpclient::Response>& res, std::string_view label,
                                           const std::string& url, const std::string& env) {
  if (!res) {
    // An oversized reply becomes a read error; other transport failures name the host by label,
    // with the URL redacted.
    if (errs::Is(res.error(), httpclient::ErrReplyTooLarge)) return errs::Fail(errs::ErrIoRead(res.error()));
    return errs::Fail(httpclient::NoReplyError(res.error(), errs::ErrHTTPHost(label, httpclient::RedactURL(url), env)));
  }
  if (res->StatusCode < 200 || res->StatusCode > 299) return errs::Fail(errs::ErrHTTPResp(res->StatusCode));
  // A 2xx body is returned without any check of its content.
  return res->Body;
}

std::string getAbsolutePath(const std::string& path, const std::string& base) {
  // A path that already starts with base is used as it is; otherwise it is joined onto base, so
  // "app.apk" with base "/work" goes to JoinPath("/work", "app.apk").
  if (path.starts_with(base)) return path;
  return yamlconfigmanager::JoinPath(base, path);
}

DeviceBuilder::DeviceBuilder(models::BriselYamlConfig& yaml_config, config::Config* cfg, lumber::Logger* logger,
                             terminal::TerminalHelper* th)
    : yamlConfig(&yaml_config), cfg(cfg), logger(logger), th(th), rd{cfg, &yaml_config, logger} {
  // Without a target directory from the config, targetDir keeps its default value.
  if (auto dir = cfg->GetTargetDirectory()) targetDir = *dir;
}

errs::error DeviceBuilder::DownloadAssets(const core::Context&, const std::map<std::string, std::string>&) {
  return nullptr;
}
std::string DeviceBuilder::GetExecutionCommand(const std::string&, bool) { return ""; }
bool DeviceBuilder::RequiresAPIServer() { return false; }
errs::error DeviceBuilder::Validate(const core::Context&) { return nullptr; }

models::FrameworkArgs& DeviceBuilder::args() {
  // Creates an empty Args on first use so callers can always write through the reference; this
  // also adds Args to the job record.
  if (!yamlConfig->Framework.Args) yamlConfig->Framework.Args.emplace();
  return *yamlConfig->Framework.Args;
}

errs::error DeviceBuilder::uploadPayload(const core::Context& ctx, const AppFile& file) {
  // An empty path with no id also ends here, logging the given-id line with an empty id.
  if (!file.id->empty() || file.path.empty()) {
    logger->Infof(file.idGivenLine, *file.id);
    return nullptr;
  }
  terminal::ScopedSpinner spinner(th, "Uploading Payload: ", cfg->Verbose);
  auto id = rd.UploadPayload(ctx, getAbsolutePath(file.path, targetDir),
                             global::Lookup(global::ZorithBaseURL(), cfg->Env) + file.servicePath, file.type);
  if (!id) {
    spinner.Stop(spinner.Failure(gofmt::Sprintf("Failed uploading the payload, with error: %s\n\n", id.error())));
    return id.error();
  }
  // A cancel after a successful upload returns no error and leaves the id field unwritten.
  if (ctx.Done()) {
    spinner.Stop(spinner.Failure("Aborting job because of context cancel request\n\n"));
    return nullptr;
  }
  spinner.Stop(spinner.Success("App payload uploaded successfully\n\n"));
  *file.id = *id;
  logger->Infof(file.idStoredLine, *id);
  return nullptr;
}

errs::error DeviceBuilder::uploadGroup(const core::Context& ctx, const std::vector<AppFile>& files,
                                       const std::function<std::string(const errs::error&)>& failure_line) {
  terminal::ScopedSpinner spinner(th, "Uploading Payload: ", cfg->Verbose);
  const std::string base = global::Lookup(global::ZorithBaseURL(), cfg->Env);
  errs::error err;
  {
    // The run's context itself: a cancelled run stops every upload, and one
    // upload's failure leaves the others going.
    core::TaskGroup group(ctx, false);
    for (const AppFile& file : files) {
      // A set id is kept and logged. An empty path is skipped only when the file is optional;
      // otherwise its upload fails at the open.
      if (!file.id->empty()) {
        logger->Infof(file.idGivenLine, *file.id);
        continue;
      }
      if (file.optional && file.path.empty()) continue;
      // Each task writes only its own id field; the fields are read after the wait.
      err = group.Go(
          [this, &file, base](const core::Context& task_ctx) -> errs::error {
            auto id = rd.UploadPayload(task_ctx, getAbsolutePath(file.path, targetDir), base + file.servicePath,
                                       file.type);
            if (!id) return id.error();
            *file.id = *id;
            logger->Infof(file.idStoredLine, *id);
            return nullptr;
          },
          "the app upload");
      // Refused a thread, the upload fails; those started end first.
      if (err) break;
    }
    // Wait always runs, so started uploads finish first; its first error counts only when Go
    // itself did not fail.
    if (auto first = group.Wait(); !err) err = first;
  }
  if (err) {
    spinner.Stop(spinner.Failure(failure_line(err)));
    return err;
  }
  // As in uploadPayload, a cancel yields no error; ids that finished uploading are already
  // written.
  if (ctx.Done()) {
    spinner.Stop(spinner.Failure("Aborting job because of context cancel request\n\n"));
    return nullptr;
  }
  spinner.Stop(spinner.Success("App payload uploaded successfully\n\n"));
  return nullptr;
}

errs::Result<std::optional<std::vector<std::string>>> DeviceBuilder::extractTestCases(
    const core::Context& ctx, const std::function<errs::Result<std::vector<std::string>>()>& extract) {
  // Three outcomes: an error, an empty optional when the run was cancelled after extraction, or
  // the list, which may be empty.
  terminal::ScopedSpinner spinner(th, "Extracting Test Cases: ", cfg->Verbose);
  auto found = extract();
  if (!found) {
    spinner.Stop(spinner.Failure(gofmt::Sprintf("Failed extracting test cases, with error: %v\n\n", found.error())));
    return errs::Fail(found.error());
  }
  if (ctx.Done()) {
    spinner.Stop(spinner.Failure("Aborting job because of context cancel request\n\n"));
    return std::optional<std::vector<std::string>>{};
  }
  spinner.Stop(spinner.Success("Test cases extracted successfully\n\n"));
  return std::optional<std::vector<std::string>>{std::move(*found)};
}

errs::Result<execute::CmdWithArgs> DeviceBuilder::jobDiscoveryCommand(const std::string& missing) const {
  const auto& discovery = yamlConfig->TestDiscovery;
  // A null command counts as missing; a string is used as written and any other value through
  // String(), with no arguments.
  if (auto it = discovery.find("command"); it != discovery.end() && !it->second.IsNull()) {
    const std::string* text = it->second.AsString();
    return execute::CmdWithArgs{text ? *text : it->second.String(), {}};
  }
  // With dependent scenarios the missing command is allowed and an empty command comes back.
  if (yamlConfig->IsDependentScenariosEnabled()) return execute::CmdWithArgs{};
  return errs::Fail(errs::New(missing));
}

}  // namespace cindral::realdevice
