// The two calls every pre-run step makes before a command's own work: feature
// flags (none) and the client's version range (this build is the newest, so
// no update starts).
#pragma once

#include <string>

#include "fakeservice/fakeservice.h"
#include "pkg/global/version.h"

namespace cindral::testsupport {

inline void AnswerPreRunCalls(fakeservice::FakeService& svc) {
  svc.Set("GET", "/tovald/v1.0/featureflags", fakeservice::Reply(200, R"({"status":"success","data":[]})"));
  svc.Set("GET", "/tovald/v1.0/asset-version/cli",
          fakeservice::Reply(200, std::string(R"({"name":"cli","min":"0.0.1","max":")") + global::kVersion + "\"}"));
}

}  // namespace cindral::testsupport
