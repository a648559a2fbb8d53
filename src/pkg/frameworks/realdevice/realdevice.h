// What the real-device builders (Appium, raw, Espresso, XCUI) share: the app
// upload to the service's app store, the wait for the app's network-capture
// patch, and the upload steps that put the returned ids into the job record.
// Each builder changes the job record in place; the changed record travels
// with the job file that the run uploads afterwards.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "pkg/core/interfaces.h"
#include "pkg/utils/httpclient/httpclient.h"

namespace cindral::config {
struct Config;
}
namespace cindral::lumber {
class Logger;
}
namespace cindral::terminal {
class TerminalHelper;
}
namespace cindral::utils {
class JsonFields;
}

namespace cindral::realdevice {

// The prefix of the ids that the app store hands out.
inline constexpr std::string_view kAppIDPrefix = "mv://";

// Uploads of app files for one job, with the job's credentials.
struct RealDeviceBuilder {
  config::Config* cfg = nullptr;
  models::BriselYamlConfig* yamlConfig = nullptr;
  lumber::Logger* logger = nullptr;

  // Sends the file at path to url as a multipart form ("appFile" with the
  // file's base name, "name", "type", and "custom_id" when the job names
  // one), read from disk while it goes out. The app id, always with the
  // "mv://" prefix; a reply outside 2xx, one with a "message", and one
  // without an id are errors.
  errs::Result<std::string> UploadPayload(const core::Context& ctx, const std::string& path, const std::string& url,
                                          const std::string& type) const;
};

// Waits until the service reports the app patched for network capture: a
// check every 10 s, the first after 10 s, for at most 300 s (both scaled by
// the wait scale). "app update failed" when time runs out, "app update check
// aborted by user" when ctx ends first.
errs::error CheckAppUpdate(const core::Context& ctx, const std::string& app_id, config::Config* cfg,
                           models::BriselYamlConfig& yaml_config, lumber::Logger* logger,
                           terminal::TerminalHelper* th);

// A reply of the mobile services, read by one rule: no reply is the connection
// error labelled label (with url and env); a reply too large to read
// "ERR::IO::READ"; a status outside 200-299 "ERR::HTTP::RESP". Otherwise the
// body, for the caller to decode ("ERR::JSON::UN_MAR" when it cannot).
errs::Result<std::string> ReadServiceReply(const errs::Result<httpclient::Response>& res, std::string_view label,
                                           const std::string& url, const std::string& env);

// Reads body as a JSON object, its members taken by read; the decoder's
// complaint when the body is no object or a member has the wrong type.
errs::error DecodeObject(std::string_view body, const std::function<void(utils::JsonFields&)>& read);

// path unchanged when its bytes begin with base, else joined under base (an
// absolute path too) and cleaned.
std::string getAbsolutePath(const std::string& path, const std::string& base);

// A uniformly chosen element and true; the empty value and false for an empty
// list. A generator seeded with the current time is made for each call.
template <class T>
std::pair<T, bool> RandomElement(const std::vector<T>& list) {
  if (list.empty()) return {T{}, false};
  std::mt19937_64 gen(static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<std::size_t> pick(0, list.size() - 1);
  return {list[pick(gen)], true};
}

// One file of a builder's upload.
struct AppFile {
  std::string path;         // as the job file gives it
  std::string* id;          // the job record's id field: a given id skips the upload; the new id goes here
  std::string servicePath;  // below the app store's base URL
  std::string type;
  std::string idGivenLine;   // logged when the id is given ("%s": the id)
  std::string idStoredLine;  // logged when the id is stored ("%s": the id)
  bool optional = false;     // nothing to do when the path is empty too
};

// The base of the real-device builders: the job record, settings, logger,
// terminal helper, the absolute target directory and the uploader. The
// operations that these builders leave alone do nothing and succeed.
class DeviceBuilder : public core::FrameworkBuilder {
 public:
  DeviceBuilder(models::BriselYamlConfig& yaml_config, config::Config* cfg, lumber::Logger* logger,
                terminal::TerminalHelper* th);

  errs::error DownloadAssets(const core::Context& ctx, const std::map<std::string, std::string>& assets) override;
  std::string GetExecutionCommand(const std::string& command, bool flag) override;
  bool RequiresAPIServer() override;
  errs::error Validate(const core::Context& ctx) override;

 protected:
  // The job file's framework arguments, made empty when the job file has none.
  models::FrameworkArgs& args();

  // One file, with the spinner "Uploading Payload: ": nothing when its id is
  // given or its path is empty; else the upload, its id stored unless ctx
  // has ended meanwhile.
  errs::error uploadPayload(const core::Context& ctx, const AppFile& file);
  // The files at once, one task each, with one spinner; the first error, shown
  // with failure_line. A given id is logged and not uploaded.
  errs::error uploadGroup(const core::Context& ctx, const std::vector<AppFile>& files,
                          const std::function<std::string(const errs::error&)>& failure_line);
  // The tests that extract finds, under the spinner "Extracting Test Cases: ":
  // its error is shown and returned; a run that has ended meanwhile gives no
  // list and no error.
  errs::Result<std::optional<std::vector<std::string>>> extractTestCases(
      const core::Context& ctx, const std::function<errs::Result<std::vector<std::string>>()>& extract);
  // The discovery command of the job file's "testDiscovery": its "command";
  // none with dependent scenarios; else the plain error missing.
  errs::Result<execute::CmdWithArgs> jobDiscoveryCommand(const std::string& missing) const;

  models::BriselYamlConfig* yamlConfig;
  config::Config* cfg;
  lumber::Logger* logger;
  terminal::TerminalHelper* th;
  std::string targetDir;
  RealDeviceBuilder rd;
};

// The app store's upload service path for apps and test suites.
inline constexpr const char* kRealDeviceUploadPath = "/app/upload/realDevice";

}  // namespace cindral::realdevice
