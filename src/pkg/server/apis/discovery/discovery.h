// The discover endpoint: the version-3 test discovery of the project in the
// target directory for the dashboard, without submitting a job, and on
// request the version-2 discovery as a filter text of the query language.
#pragma once

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/models/job_record.h"
#include "pkg/errs/error.h"
#include "pkg/server/apis/discovery/v2filter.h"
#include "pkg/server/components.h"
#include "pkg/server/proxy/proxy.h"
#include "pkg/server/router.h"

namespace cindral::errormapping {
class ErrorMappingService;
}

namespace cindral::server::apis::discovery {

struct DiscoverBody {
  models::BriselYamlConfig YamlConfig;           // "yamlConfig"
  std::map<std::string, std::string> LocalEnv;   // "localEnv"
};
// A JSON object (or null) whose "yamlConfig" is a job record and whose
// "localEnv" maps names to texts; anything else fails with the decoder's error.
errs::Result<DiscoverBody> DecodeDiscoverBody(std::string_view text);

// The worker tasks of the server's discover requests. A worker outlives a
// request whose client went away (it ends with the request's cancelled
// context); the last holder's destruction, at the server's stop, joins them.
class Workers;

class DiscoveryController {
 public:
  // POST, query "v2", body DiscoverBody: 200 {"status":"success","data":[...]}
  // (with "v2discovery" when "v2" is "true"), else {"status":"failed","error"}.
  Handler Discover() const;

  // What one request's worker gives back.
  struct Reply {
    errs::Result<std::string> result = errs::Fail(errs::New("no discovery ran"));
    std::optional<DiscoveryV2> v2result;
    std::exception_ptr failure;  // the work itself failed (for lack of memory)
  };
  // The worker: the local environment merged into the record's "env" for the
  // version-3 discovery, "env" restored, then the version-2 discovery when v2.
  // cfg is the request's own copy of the settings; tasks receives the tasks
  // that run until ctx ends (the version-2 test-list API server).
  Reply work(const core::Context& ctx, config::Config& cfg, DiscoverBody& body, bool v2,
             std::vector<std::jthread>& tasks) const;
  // Version 3: the discovered lists as the reply's JSON list.
  errs::Result<std::string> discoverTests(const core::Context& ctx, config::Config& cfg,
                                          models::BriselYamlConfig& record) const;
  // Version 2 with the record's version set to "0.2", as a filter; never fails.
  DiscoveryV2 runV2Discovery(const core::Context& ctx, config::Config& cfg, DiscoverBody& body,
                             std::vector<std::jthread>& tasks) const;
  errs::Result<std::vector<std::string>> discoverV2(const core::Context& ctx, config::Config& cfg,
                                                    models::BriselYamlConfig& record,
                                                    std::vector<std::jthread>& tasks) const;

  config::Config* cfg = nullptr;
  lumber::Logger* logger = nullptr;
  core::Context ctx;  // the server's: ends when it stops
  std::shared_ptr<proxy::LocalProxyManager> proxyManager;
  std::shared_ptr<errormapping::ErrorMappingService> errMappingManager;
  Components components;
  std::shared_ptr<Workers> workers;
};

DiscoveryController NewDiscoveryController(config::Config* cfg, lumber::Logger* logger, const core::Context& ctx,
                                           std::shared_ptr<proxy::LocalProxyManager> proxyManager,
                                           std::shared_ptr<errormapping::ErrorMappingService> errMappingManager,
                                           const Components& components);

}  // namespace cindral::server::apis::discovery
