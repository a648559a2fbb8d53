// The client of the service's projects: the job API's project endpoint, the
// logistics service's project creation and its test manager's project lookups.
#pragma once

#include <memory>
#include <string>

#include "pkg/core/interfaces.h"

namespace cindral::config {
struct Config;
}
namespace cindral::requests {
struct Response;
}
namespace cindral::errormapping {
class ErrorMappingService;
}

namespace cindral::projectmanager {

// The error reply of the job API's project endpoint.
struct projectManagerErr {
  std::string Status;  // "status"
  std::string Error;   // "error"
};

// The error reply of the test manager.
struct tmsErr {
  std::string Type;     // "type"
  std::string Title;    // "title"
  std::string Message;  // "message"
};

class projectManager : public core::ProjectManager {
 public:
  projectManager(config::Config* cfg, lumber::Logger* logger,
                 std::shared_ptr<errormapping::ErrorMappingService> err_mapping)
      : Cfg(cfg), Logger(logger), ErrMappingManager(std::move(err_mapping)) {}

  errs::Result<models::ProjectReponse> GetProject(const core::Context& ctx, const std::string& id,
                                                  const std::string& name, const models::ProjectType& type,
                                                  int& status) override;
  errs::Result<models::ProjectReponse> CreateProject(const core::Context& ctx,
                                                     const models::ProjectDetails& details) override;
  errs::Result<models::ProjectReponse> LinkProjectToCentralizedProject(const core::Context& ctx,
                                                                       const std::string& id,
                                                                       const std::string& name) override;
  errs::Result<models::Project> GetDefaultProject(const core::Context& ctx) override;

  // The test manager's project by id or by name.
  errs::Result<models::Project> getProjectFromTMS(const core::Context& ctx, const std::string& id);
  errs::Result<models::Project> getProjectFromTMSByName(const core::Context& ctx, const std::string& name);

  config::Config* Cfg;
  lumber::Logger* Logger;
  std::shared_ptr<errormapping::ErrorMappingService> ErrMappingManager;

 private:
  // Sends an error reply to the error-mapping service (the text of its member
  // named member); gives the mapped application error when those are shown,
  // else no error, or the reply's decoding error.
  errs::Result<errs::error> mapReply(const core::Context& ctx, const requests::Response& resp,
                                     const std::string& member);
};

std::shared_ptr<projectManager> NewProjectManager(config::Config* cfg, lumber::Logger* logger,
                                                  std::shared_ptr<errormapping::ErrorMappingService> err_mapping);

}  // namespace cindral::projectmanager
