// The request bodies of the local API, through the decode functions of its
// handlers; the first byte picks the route: discover, analyze, the test
// filter, the runners' test lists, or saving a job file (into a scratch
// workspace). Refused when the route's decoder (for the filter, also the
// query's parser) refuses the body.
#include "fuzz/fuzz_target.h"
#include "pkg/apiserver/apiserver.h"
#include "pkg/cliguiutils/parser.h"
#include "pkg/core/models/codec.h"
#include "pkg/core/models/job_record.h"
#include "pkg/server/apis/discovery/discovery.h"
#include "pkg/testdiscoverer/model/tree.h"
#include "pkg/web/web.h"

CINDRAL_FUZZ_TARGET(localapi_bodies) {
  using namespace cindral;
  auto [route, body] = fuzzing::Choice(fuzzing::Text(data, size), 5);
  switch (route) {
    case 0:
      if (!server::apis::discovery::DecodeDiscoverBody(body)) return fuzzing::kRefused;
      break;
    case 1:
      if (!models::FromJson(body)) return fuzzing::kRefused;
      break;
    case 2: {
      auto request = model::ParseTestFilterRequest(body);
      if (!request || !cliguiutils::NewParser(request->Filter).Parse()) return fuzzing::kRefused;
      break;
    }
    case 3: {
      auto request = apiserver::DecodeDiscoveryRequest(body);
      if (!request) return fuzzing::kRefused;
      (void)apiserver::DescribeDiscoveryRequest(*request);
      break;
    }
    default: {
      // The save decodes, checks and writes in one call: any answer has
      // passed its reader.
      fuzzing::ScratchDir workspace;
      fuzzing::QuietLogger logger;
      if (!workspace.path().empty()) (void)web::SaveJobFile(logger, workspace.path().string(), body);
      break;
    }
  }
  return fuzzing::kReached;
}
