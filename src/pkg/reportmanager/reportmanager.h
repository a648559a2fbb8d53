// The report downloader: after a job has ended it asks the report service for
// the job's reports every few seconds and saves each report file the service
// links to below "reports" in the target directory. Real-device jobs get one
// JUnit file from the mobile API instead.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/interfaces.h"

namespace cindral::config {
struct Config;
}
namespace cindral::httpclient {
class HTTPClient;
}

namespace cindral::reportmanager {

// The report types asked for: "default" for exactly one partial-report entry,
// else "<frameworkName>-<type>" per entry in order.
std::vector<std::string> ReportTypes(const models::PartialReportsArray& reports);

// True for the real-device frameworks whose report is a JUnit file from the
// mobile API (the name in any letter case).
bool IsJUnitFramework(std::string_view framework_name);

class ReportManager : public core::ReportManager {
 public:
  // client: the one for the service's replies; the retrying client with a
  // 60 s time-out when none is given.
  ReportManager(config::Config* cfg, lumber::Logger* logger, std::shared_ptr<httpclient::HTTPClient> client = nullptr);

  errs::error DownloadReport(const core::Context& ctx, jobmanager::model::Job job,
                             models::BriselYamlConfig& cfg) override;

  // One pass over every report type: true when every type was saved, false
  // while the service is still preparing one; a failure when a link was
  // refused, as no file came of it.
  errs::Result<bool> downloadReport(const core::Context& ctx, const std::string& job_id,
                                    const std::string& report_folder, const models::BriselYamlConfig& cfg);
  // Saves the file behind one report link below report_folder unless it is
  // there already; the local path, or "" when the link was refused (logged).
  errs::Result<std::string> syncReportLink(const core::Context& ctx, const std::string& link,
                                           const std::string& report_folder);
  errs::error downloadJunitMobileReport(const core::Context& ctx, const std::string& job_id,
                                        const std::string& reports_folder, const models::BriselYamlConfig& cfg);

 private:
  config::Config* Cfg;
  lumber::Logger* Logger;
  std::string targetDir;
  std::shared_ptr<httpclient::HTTPClient> httpClient;
};

std::shared_ptr<ReportManager> NewReportManager(config::Config* cfg, lumber::Logger* logger);

}  // namespace cindral::reportmanager
