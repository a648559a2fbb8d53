// Job creation at the reception service, and the uploads to the signed links of
// its reply: the payload, the processed job file, partial-report
// configurations, the cucumber context, the analysis result and the masked job
// file.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/core/interfaces.h"

namespace cindral::config {
struct Config;
}

namespace cindral::receptionmanager {

// Builds the storage client of a kind ("AZURE", "GCP", "S3").
using StorageFactory = std::function<std::unique_ptr<core::Storage>(
    const std::string& kind, lumber::Logger* logger, const config::Config& cfg, terminal::TerminalHelper* th)>;

// The name of the processed job file in the target directory.
inline constexpr const char* kUpdatedYamlFile = ".updatedcindral.yaml";

// The job-creation body: the members in the service's order, with the values
// the job record and "REPO_NAME" / "TRIGGER_BY" give.
errs::Result<std::string> ReceptionRequestJSON(const models::BriselYamlConfig& cfg);
// The reply decoded (unknown members ignored, names matched regardless of case).
errs::Result<ReceptionResponse> DecodeReceptionResponse(std::string_view body);
// The service's refusal text, or a job id that is not a UUID.
errs::error validateResponse(const ReceptionResponse& resp);

// The job file's YAML rewritten for older readers when the record has exactly
// one runtime (or one partial report): that member becomes a single mapping,
// and every mapping of the document comes out with its keys in natural order.
// Otherwise, or when the text cannot be rewritten, yaml is returned unchanged.
std::string mapRuntimeToOlderFormat(const std::string& yaml, const models::BriselYamlConfig& cfg,
                                    lumber::Logger* logger);
std::string mapPartialReportsToOlderFormat(const std::string& yaml, const models::BriselYamlConfig& cfg,
                                           lumber::Logger* logger);

class receptionManager : public core::ReceptionManager {
 public:
  receptionManager(config::Config* cfg, lumber::Logger* logger, terminal::TerminalHelper* th, StorageFactory storage);

  errs::Result<ReceptionResponse> GetJobUploadLink(const core::Context& ctx, models::BriselYamlConfig& cfg,
                                                   int& status) override;
  errs::error UploadAnalyzerResults(const core::Context& ctx, const std::string& file, const std::string& link,
                                    const std::string& storage_type) override;
  errs::error UploadJobPayloadAndYaml(const core::Context& ctx, const ReceptionResponse& response,
                                      const std::string& archive_path, models::BriselYamlConfig& cfg) override;
  errs::error UploadRawYamlFile(const core::Context& ctx, const std::string& link, const std::string& job_file_path,
                                const std::string& job_id, const std::string& storage_type,
                                models::BriselYamlConfig& cfg) override;
  errs::error UploadYaml(const core::Context& ctx, const std::string& config_link,
                         const std::string& cucumber_context_link, const std::string& storage_type,
                         models::BriselYamlConfig& cfg) override;

  config::Config* Cfg;
  lumber::Logger* Logger;

 private:
  std::unique_ptr<core::Storage> storageFor(const std::string& link, const std::string& storage_type);
  errs::error upload(const core::Context& ctx, const std::string& source, const std::string& link,
                     const std::string& storage_type);
  errs::error uploadReportConfig(const core::Context& ctx, const std::string& storage_type,
                                 models::BriselYamlConfig& cfg);
  void uploadCucumberContext(const core::Context& ctx, const std::string& folder, const std::string& link,
                             const std::string& storage_type);

  terminal::TerminalHelper* th_;
  std::string targetDir_;
  StorageFactory storage_;
};

// storage null: the submission code's storage clients.
std::shared_ptr<core::ReceptionManager> NewReceptionManager(config::Config* cfg, lumber::Logger* logger,
                                                            terminal::TerminalHelper* th,
                                                            StorageFactory storage = nullptr);

}  // namespace cindral::receptionmanager
