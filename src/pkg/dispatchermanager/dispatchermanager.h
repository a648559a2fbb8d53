// Dispatch: tells the dispatcher service to start a job whose payload and
// processed job file are stored, and turns its refusals into error texts.
#pragma once

#include <memory>
#include <string>

#include "pkg/core/interfaces.h"
#include "pkg/utils/httpclient/httpclient.h"

namespace cindral::config {
struct Config;
}

namespace cindral::dispatchermanager {

class dispatcherManager : public core::DispatcherManager {
 public:
  dispatcherManager(config::Config* cfg, lumber::Logger* logger);
  errs::error DispatchJob(const core::Context& ctx, models::BriselYamlConfig& cfg,
                          const std::string& blob_name) override;

  config::Config* Cfg;
  lumber::Logger* Logger;

 private:
  std::string targetDir_;
  httpclient::HTTPClientPtr httpClient_;
};

// The error for a reply of status 400 or more (plain errors without a code).
errs::error dispatcherError(const httpclient::Response& reply);

std::shared_ptr<core::DispatcherManager> NewDispatcherManager(config::Config* cfg, lumber::Logger* logger);

}  // namespace cindral::dispatchermanager
