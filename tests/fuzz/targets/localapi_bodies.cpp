// The request bodies of the local API, through the decode functions of its
// handlers; the first byte picks the route: discover, analyze, the test
// filter, the runners' test lists, or saving a job file (into a scratch
// workspace).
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
      (void)server::apis::discovery::DecodeDiscoverBody(body);
      break;
    case 1:
      (void)models::FromJson(body);
      break;
    case 2:
      if (auto request = model::ParseTestFilterRequest(body)) (void)cliguiutils::NewParser(request->Filter).Parse();
      break;
    case 3:
      if (auto request = apiserver::DecodeDiscoveryRequest(body)) (void)apiserver::DescribeDiscoveryRequest(*request);
      break;
    default: {
      fuzzing::ScratchDir workspace;
      fuzzing::QuietLogger logger;
      if (!workspace.path().empty()) (void)web::SaveJobFile(logger, workspace.path().string(), body);
      break;
    }
  }
  return 0;
}
