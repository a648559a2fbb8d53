// The check of "regionConfig": tests the entries, asks the job API for the
// queues per platform, region and OS, and fills the queue and storage names.
#pragma once

#include <memory>
#include <string>

#include "pkg/core/context.h"
#include "pkg/errs/error.h"
#include "pkg/regionmanager/region_config.h"

namespace cindral::config {
struct Config;
}
namespace cindral::lumber {
class Logger;
}
namespace cindral::httpclient {
class HTTPClient;
struct Response;
}  // namespace cindral::httpclient

namespace cindral::regionmanager {

// The path of the queue list.
inline constexpr const char* kQueuesPath = "/v1.0/queues/infra";

class Region {
 public:
  // Validate uses the settings' environment and credentials, logs at debug
  // level only and sends through client.
  Region(const config::Config& cfg, lumber::Logger* logger, std::shared_ptr<httpclient::HTTPClient> client);

  // Checks rc and fills each machine entry's QueueName and the storage name in
  // place. Basic-check failures come wrapped in "error validating region config: ".
  errs::error Validate(const core::Context& ctx, Config& rc);

  void setDefaults(Config& rc) const;
  errs::error validateBasicConfig(const Config& rc) const;

 private:
  const config::Config* cfg_;
  lumber::Logger* logger_;
  std::shared_ptr<httpclient::HTTPClient> client_;
};

}  // namespace cindral::regionmanager
