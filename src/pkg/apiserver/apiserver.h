// The local test-list API: a small HTTP server on 127.0.0.1 to which the test
// runners that discovery starts post the tests they found ("/v1.0/test-list"),
// and which answers a summary of the job ("/v1.0/test-summary"). Runners find
// it through "ENDPOINT_POST_TEST_LIST".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/core/interfaces.h"
#include "pkg/core/models/discovery_request.h"
#include "pkg/errs/error.h"

namespace cindral::config {
struct Config;
}
namespace cindral::core {
class JobCell;
}
namespace cindral::lumber {
class Logger;
}

namespace cindral::apiserver {

// The variable through which runners find the server.
inline constexpr std::string_view kEndpointVariable = "ENDPOINT_POST_TEST_LIST";

// A runner's test list from its JSON body: one JSON object whose members are
// matched to "testNGXMLSuite", "discoveredItems" and "discoveryResultMap"
// exactly, else without regard to case; unknown members are ignored, missing
// ones and nulls stay empty, a member of the wrong type fails the whole body.
errs::Result<models::DiscoveryRequest> DecodeDiscoveryRequest(std::string_view body);
// The %+v form of a test list, for the log.
std::string DescribeDiscoveryRequest(const models::DiscoveryRequest& request);

// cfg.APIServerPort is the port to serve on; the port probe may move it to a
// free one. job carries the job identifier and the number of discovered tests
// for the summary (a null cell reads as "" and 0); sm gives the completed
// stages (none: 0). Nothing is owned; cfg and logger must outlive the server.
// With publish the address goes into the process environment, where a run's
// runners find it; a local API server, which never writes the environment
// while it serves, gives its runners EndpointEntry through their context.
std::shared_ptr<core::APIServer> NewAPIServer(config::Config* cfg, lumber::Logger* logger,
                                              std::shared_ptr<core::JobCell> job,
                                              std::shared_ptr<core::StageManager> sm, bool publish = true);

}  // namespace cindral::apiserver
