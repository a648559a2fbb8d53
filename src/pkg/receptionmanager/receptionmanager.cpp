/*
 * Asks the reception service to create a job, then uploads the run's files to the signed links in
 * its reply. ReceptionRequestJSON builds the request body from the job record.
 * DecodeReceptionResponse and validateResponse turn the reply into a ReceptionResponse, which
 * GetJobUploadLink returns together with the HTTP status it settles on. The upload methods take
 * their links from that reply. Each resolves a fresh storage client through storageFor, whose kind
 * depends on the link and the reply's storage type. The processed job file is written into the
 * target directory before it is sent.
 */
#include "pkg/receptionmanager/receptionmanager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "pkg/core/leftovers.h"
#include "pkg/core/models/codec.h"
#include "pkg/errs/errs.h"
#include "pkg/global/global.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/storage/storage.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "pkg/utils/json_depth.h"
#include "pkg/utils/text.h"
#include "pkg/utils/url.h"
#include "pkg/yamlconfigmanager/masked_yaml.h"
#include "platform/environment.h"
#include "platform/process.h"

namespace cindral::receptionmanager {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::string Env(const char* name) {
  return platform::GetenvOr(name);
}

// The last element of a path, with both slash kinds as separators.
std::string LastElement(std::string_view path) {
  // Both separators count, so "cfg\r.json" and "cfg/r.json" both give "r.json"; a path with
  // neither comes back whole.
  auto at = path.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

// A member's value found by name regardless of case (an exact match first).
const json* Member(const json& obj, std::string_view key) {
  // An exact key wins. Otherwise it takes the first key whose lowercase form matches, scanning
  // nlohmann::json's sorted key order, so with "JobId" and "jobid" both present and "jobID" asked
  // for, "JobId" is found.
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  std::string want = utils::ToLower(key);
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (utils::ToLower(it.key()) == want) return &it.value();
  }
  return nullptr;
}

errs::error TypeError(std::string_view key, const json& v, std::string_view want) {
  // The wording follows a Go JSON decoder, e.g. a number under "code" gives "json: cannot
  // unmarshal number into field code of type string".
  return errs::New(gofmt::Sprintf("json: cannot unmarshal %s into field %s of type %s", v.type_name(), key, want));
}

errs::error Text(const json& obj, std::string_view key, std::string& out) {
  const json* v = Member(obj, key);
  // Absent and null both succeed and leave out untouched, so a reply without a member keeps the
  // field's default.
  if (!v || v->is_null()) return nullptr;
  if (!v->is_string()) return TypeError(key, *v, "string");
  out = v->get<std::string>();
  return nullptr;
}

// Writes data to path (replaced when present) as a data file, mode 0644
// under the user's umask: neither executable nor writable by others, and
// private where the user keeps new files private (it holds the job's
// variables). A symbolic link in its place is replaced, not followed.
errs::error WriteDataFile(const std::string& path, const std::string& data) {
  // The temporary name sits beside the target, e.g. path "/t/.updatedcindral.yaml" in process 4242
  // gives ".updatedcindral.yaml.tmp-4242".
  const std::string base = std::filesystem::path(path).filename().string() + ".tmp-" + std::to_string(::getpid());
  int attempt = 0;
  // Registered from the moment it exists: a stopped run leaves no copy.
  auto temp = core::FileBeside::Create(path, 0644, [&] {
    // The first name asked for is base; attempt is incremented before the later branch reads it,
    // so the next name asked for is base + ".2", then ".3".
    return attempt++ == 0 ? base : base + "." + std::to_string(attempt);
  });
  if (!temp) return temp.error();
  // failure keeps the first error code: a write error wins over a close error, and Commit runs
  // only when writing and closing both succeeded.
  int failure = 0;
  if (!platform::WriteAll(temp->Fd(), data)) failure = errno;
  if (const int e = temp->Close(); e != 0 && !failure) failure = e;
  if (!failure) failure = temp->Commit();
  if (failure) return errs::New(gofmt::Sprintf("write %s: %s", path, std::strerror(failure)));
  return nullptr;
}

}  // namespace

errs::Result<std::string> ReceptionRequestJSON(const models::BriselYamlConfig& cfg) {
  try {
    // ordered_json keeps insertion order, so the members go out in the order they are set here.
    ordered_json j;
    j["repo_name"] = Env("REPO_NAME");
    j["trigger_by"] = Env("TRIGGER_BY");
    j["test_type"] = cfg.TestType;
    j["trigger_source"] = cfg.TriggerSource;
    // The job id is sent only for a quick-run, insta or OVMX run that already carries one; any
    // other run sends an empty string rather than leaving the member out.
    bool mode = cfg.QuickRunMode || cfg.InstaMode || cfg.OVMXMode;
    j["jobID"] = (!cfg.JobID.empty() && mode) ? cfg.JobID : std::string();
    j["performance"] = cfg.Performance.has_value();
    ordered_json project;
    project["id"] = cfg.Project.ID;
    project["name"] = cfg.Project.Name;
    project["type"] = cfg.Project.Type;
    j["project"] = project;
    if (cfg.DifferentialUpload) {
      ordered_json du;
      du["enabled"] = cfg.DifferentialUpload->Enabled;
      // A missing TTL goes out as JSON null rather than being left out.
      du["ttlHours"] = cfg.DifferentialUpload->TTLHours ? ordered_json(*cfg.DifferentialUpload->TTLHours) : nullptr;
      du["forcedDisabled"] = cfg.DifferentialUpload->ForcedDisabled;
      j["differentialUpload"] = du;
    }
    const auto& st = cfg.RegionConfig.Storage;
    ordered_json storage;
    storage["region"] = st.Region;
    storage["enabled"] = st.Enabled;
    storage["name"] = st.Name;
    storage["platform"] = st.Platform;
    j["storageConfig"] = storage;
    // configPath stays null unless some partial report names a configuration file. Each named path
    // is cut to its last element, so reports "a/r1.yml" and "" give ["r1.yml"].
    ordered_json paths = nullptr;
    for (const auto& report : cfg.PartialReports) {
      if (report.ConfigPath.empty()) continue;
      if (paths.is_null()) paths = ordered_json::array();
      paths.push_back(LastElement(report.ConfigPath));
    }
    j["configPath"] = paths;
    std::string tag = cfg.WhiteLabelProductTag;
    // An explicit product tag wins and the accessibility tag is only a fallback; with neither, the
    // member is left out.
    if (tag.empty() && cfg.AccessibilityJob) tag = "accessibility-scheduling";
    if (!tag.empty()) j["white_label_product_tag"] = tag;
    return j.dump();
  } catch (const json::exception& e) {
    // dump throws on strings that are not valid UTF-8, and that case becomes an error result here.
    return errs::Fail(errs::New(e.what()));
  }
}

errs::Result<ReceptionResponse> DecodeReceptionResponse(std::string_view body) {
  // A blank body fails with the same wording a Go decoder gives for empty input.
  if (utils::TrimSpace(body).empty()) return errs::Fail(errs::New("unexpected end of JSON input"));
  // The non-throwing parse marks bad input as discarded instead of raising.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return errs::Fail(errs::New("invalid character in the reply: not JSON"));
  ReceptionResponse r;
  // A body of just null decodes to a reply with every field at its default; validateResponse later
  // rejects it because its job id is empty.
  if (doc.is_null()) return r;
  if (!doc.is_object()) return errs::Fail(errs::New(gofmt::Sprintf("json: cannot unmarshal %s into a reply object", doc.type_name())));
  // Parts are written out for the record decoders, which recurse per level.
  if (utils::NestedDeeperThan(doc, utils::kMaxJsonDepth)) return errs::Fail(errs::New("json: value nested too deeply"));
  struct TextMember {
    const char* key;
    std::string* out;
  };
  // Each text member must be a string when present, and the first mistyped one ends decoding.
  for (const TextMember& m : {TextMember{"code", &r.Code}, TextMember{"config", &r.Config},
                              TextMember{"cucumber_context", &r.CucumberContext}, TextMember{"git_diff", &r.GitDiff},
                              TextMember{"analyze_result", &r.AnalyzeResultSasLink}, TextMember{"error", &r.Error},
                              TextMember{"jobId", &r.JobID}, TextMember{"blobName", &r.BlobName},
                              TextMember{"raw_yaml", &r.RawYamlSASLink}, TextMember{"storage_type", &r.StorageType}}) {
    if (auto e = Text(doc, m.key, *m.out)) return errs::Fail(e);
  }
  // Nested records are re-serialized on their own and handed to the shared record decoders.
  if (const json* v = Member(doc, "config_file"); v && !v->is_null()) {
    auto links = models::FromJsonText<models::ReportConfigArray>(v->dump());
    if (!links) return errs::Fail(links.error());
    r.ReportConfig = *links;
  }
  if (const json* v = Member(doc, "projectDetails"); v && !v->is_null()) {
    auto details = models::FromJsonText<models::ProjectDetails>(v->dump());
    if (!details) return errs::Fail(details.error());
    r.ProjectDetails = *details;
  }
  if (const json* v = Member(doc, "differentialUpload"); v && !v->is_null()) {
    // A non-boolean value is an error rather than being read as true or false.
    if (!v->is_boolean()) return errs::Fail(TypeError("differentialUpload", *v, "bool"));
    r.DifferentialUpload = v->get<bool>();
  }
  return r;
}

errs::error validateResponse(const ReceptionResponse& resp) {
  // A refusal text takes precedence over any job id in the same reply.
  if (!resp.Error.empty()) return errs::ErrRespStruct(resp.Error);
  // 36 characters is the hyphenated 8-4-4-4-12 form. The length check gives a more specific
  // message before uuid_parse checks the format.
  if (resp.JobID.size() != 36) return errs::New(gofmt::Sprintf("invalid UUID length: %d", resp.JobID.size()));
  uuid_t parsed;
  if (uuid_parse(resp.JobID.c_str(), parsed) != 0) return errs::New("invalid UUID format");
  return nullptr;
}

receptionManager::receptionManager(config::Config* cfg, lumber::Logger* logger, terminal::TerminalHelper* th,
                                   StorageFactory storage)
    : Cfg(cfg), Logger(logger), th_(th), storage_(std::move(storage)) {
  // With no factory given, the storage package's clients are used.
  if (!storage_) storage_ = storage::NewStorageClient;
  // Without a target directory, targetDir_ stays empty and the paths built from it are bare names
  // relative to the working directory.
  if (auto dir = Cfg->GetTargetDirectory()) targetDir_ = *dir;
}

std::shared_ptr<core::ReceptionManager> NewReceptionManager(config::Config* cfg, lumber::Logger* logger,
                                                            terminal::TerminalHelper* th, StorageFactory storage) {
  return std::make_shared<receptionManager>(cfg, logger, th, std::move(storage));
}

errs::Result<ReceptionResponse> receptionManager::GetJobUploadLink(const core::Context& ctx,
                                                                   models::BriselYamlConfig& cfg, int& status) {
  // status starts at 0, so a failure before any reply carries no HTTP status.
  status = 0;
  const std::string base = global::Lookup(global::ReceptionBaseURL(), Cfg->Env);
  auto client = httpclient::GetRetriableClient(std::chrono::seconds(60));

  auto body = ReceptionRequestJSON(cfg);
  if (!body) return errs::Fail(errs::ErrJobIni(body.error()));
  const std::string url = base + "/api/init";
  // The joined URL is checked before any request, so a malformed base URL fails as a job-init
  // error.
  if (auto parsed = utils::ParseURL(url); !parsed) return errs::Fail(errs::ErrJobIni(parsed.error()));

  httpclient::Request req;
  req.Method = "POST";
  req.URL = url;
  req.Body = *body;
  req.Ctx = ctx;
  req.Headers.Set("Content-Type", "application/json");
  req.SetBasicAuth(Cfg->User, Cfg->Key);
  // When no reply arrives at all, the error names the reception host for the configured
  // environment.
  auto res = client->Do(req);
  if (!res) {
    return errs::Fail(
        httpclient::NoReplyError(res.error(), errs::ErrHTTPHost(global::kReceptionHostLabel, base, Cfg->Env)));
  }

  // The literal body "Unauthorized" is checked before decoding because it is not JSON; the status
  // code actually received is passed back.
  if (res->Body == "Unauthorized") {
    status = res->StatusCode;
    return errs::Fail(errs::ErrJobIni("Invalid user/key credentials"));
  }
  auto decoded = DecodeReceptionResponse(res->Body);
  if (!decoded) {
    Logger->Errorf("%s", errs::ErrJSONUnmarshal(decoded.error(), {"Unable to parse job upload link response."}).Text());
    status = res->StatusCode;
    return errs::Fail(errs::ErrJSONUnmarshal(decoded.error()));
  }
  // Decoding comes first, so a 403 whose body is not a JSON object fails as a decode error rather
  // than as "Forbidden access".
  if (res->StatusCode == 403) {
    status = 403;
    return errs::Fail(errs::ErrJobIni("Forbidden access"));
  }
  if (auto e = validateResponse(*decoded)) {
    Logger->Errorf("got invalid jobID from reception API %s, err: %v", decoded->JobID, e);
    status = res->StatusCode;
    return errs::Fail(e);
  }
  // Success is reported as 200 whatever code the service sent, e.g. a 201 reply still yields 200.
  status = 200;
  return decoded;
}

std::unique_ptr<core::Storage> receptionManager::storageFor(const std::string& link,
                                                            const std::string& storage_type) {
  // Every call builds a new client; the kind comes from the link together with the reply's storage
  // type.
  return storage_(core::StorageKindFor(link, storage_type), Logger, *Cfg, th_);
}

errs::error receptionManager::upload(const core::Context& ctx, const std::string& source, const std::string& link,
                                     const std::string& storage_type) {
  return storageFor(link, storage_type)->Upload(ctx, source, link);
}

errs::error receptionManager::UploadJobPayloadAndYaml(const core::Context& ctx, const ReceptionResponse& response,
                                                      const std::string& archive_path,
                                                      models::BriselYamlConfig& cfg) {
  // The archive goes first, and the first failing upload ends the call, leaving the later files
  // unsent.
  if (auto e = upload(ctx, archive_path, response.Code, response.StorageType)) return e;
  if (auto e = UploadYaml(ctx, response.Config, response.CucumberContext, response.StorageType, cfg)) return e;
  // Report configurations go up in a single pass once any report names a file; reports without a
  // path are skipped inside that pass.
  for (const auto& report : cfg.PartialReports) {
    if (!report.ConfigPath.empty()) return uploadReportConfig(ctx, response.StorageType, cfg);
  }
  return nullptr;
}

errs::error receptionManager::uploadReportConfig(const core::Context& ctx, const std::string& storage_type,
                                                 models::BriselYamlConfig& cfg) {
  // One storage kind for all reports, chosen from the first entry's link.
  auto storage = storageFor(cfg.PartialReports.front().ConfigPathURL, storage_type);
  // The same client serves every report, and the first failed upload stops the loop.
  for (const auto& report : cfg.PartialReports) {
    if (report.ConfigPath.empty()) continue;
    Logger->Debugf("Uploading report : %s", report.ConfigPath);
    if (auto e = storage->Upload(ctx, report.ConfigPath, report.ConfigPathURL)) return e;
  }
  return nullptr;
}

errs::error receptionManager::UploadYaml(const core::Context& ctx, const std::string& config_link,
                                         const std::string& cucumber_context_link, const std::string& storage_type,
                                         models::BriselYamlConfig& cfg) {
  // Each rewrite reparses the previous step's text. With one runtime and one partial report, both
  // members end up as single mappings; a step whose count is not one returns its input unchanged.
  std::string content = models::EncodeYaml(cfg);
  content = mapRuntimeToOlderFormat(content, cfg, Logger);
  content = mapPartialReportsToOlderFormat(content, cfg, Logger);
  const std::string path = (std::filesystem::path(targetDir_) / kUpdatedYamlFile).string();
  // The file is written to disk first because the storage clients upload from a source path.
  if (auto e = WriteDataFile(path, content)) return e;
  Logger->Debugf("Uploading yaml : %s", path);
  if (auto e = upload(ctx, path, config_link, storage_type)) return e;

  auto mode = cfg.TestDiscovery.find("mode");
  auto command = cfg.TestDiscovery.find("command");
  // The cucumber context goes up only for static test discovery whose command contains "vantler";
  // a mode or command that is not text counts as no match.
  if (mode != cfg.TestDiscovery.end() && command != cfg.TestDiscovery.end() && mode->second.AsString() &&
      *mode->second.AsString() == "static" && command->second.AsString() &&
      command->second.AsString()->find("vantler") != std::string::npos) {
    uploadCucumberContext(ctx, targetDir_, cucumber_context_link, storage_type);
  }
  return nullptr;
}

void receptionManager::uploadCucumberContext(const core::Context& ctx, const std::string& folder,
                                             const std::string& link, const std::string& storage_type) {
  // The upload result is discarded, so a missing or failed cucumber context never fails
  // UploadYaml.
  const std::string path = (std::filesystem::path(folder) / "cucumber_context.json").string();
  Logger->Debugf("Uploading cucumber_context : %s", path);
  (void)upload(ctx, path, link, storage_type);
}

errs::error receptionManager::UploadAnalyzerResults(const core::Context& ctx, const std::string& file,
                                                    const std::string& link, const std::string& storage_type) {
  const std::string path = (std::filesystem::path(targetDir_) / file).string();
  struct stat st {};
  // Only a missing file is reported here; any other stat failure is left for the upload to run
  // into.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return errs::New(gofmt::Sprintf("stat %s: no such file or directory", path));
  }
  Logger->Debugf("Uploading analyzer result.json : %s", path);
  return upload(ctx, path, link, storage_type);
}

errs::error receptionManager::UploadRawYamlFile(const core::Context& ctx, const std::string& link,
                                                const std::string& job_file_path, const std::string& job_id,
                                                const std::string& storage_type, models::BriselYamlConfig& cfg) {
  // Masking yields the path of a separate file, which is what gets uploaded.
  auto masked = yamlconfigmanager::GetMaskedAndOverriddenYamlFile(job_file_path, job_id, cfg);
  if (!masked) {
    Logger->Errorf("error while masking file %s %v", job_file_path, masked.error());
    return masked.error();
  }
  if (auto e = upload(ctx, *masked, link, storage_type)) {
    Logger->Errorf("error while uploading configuration file %s", job_file_path);
    return e;
  }
  // The masked copy is removed only after a successful upload; a failed removal is ignored and the
  // call still succeeds.
  std::error_code ec;
  std::filesystem::remove(*masked, ec);
  return nullptr;
}

}  // namespace cindral::receptionmanager
