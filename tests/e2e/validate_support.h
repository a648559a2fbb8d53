// What a "cindral --validate" run through the binary needs from the stand-in:
// the routes of a healthy service and the sample projects.
#pragma once

#include <filesystem>

#include "fakeservice/fakeservice.h"
#include "support/prerun_replies.h"

namespace cindral::testing {

inline const std::filesystem::path kValidateFixtures = std::filesystem::path(CINDRAL_FIXTURES) / "validate_e2e";
inline constexpr const char* kValidatedLine = "Cindral Config validated successfully";

// The pre-run calls, authentication, preferences, the OS table and the job
// secrets of a healthy service.
inline void SetValidateRoutes(fakeservice::FakeService& svc) {
  using fakeservice::Reply;
  testsupport::AnswerPreRunCalls(svc);
  svc.Set("GET", "/api/user/auth", Reply(200, R"({"userID":5,"orgID":7,"role":"admin"})"));
  svc.Set("GET", "/api/org_preferences/7", Reply(200, R"({"data":{}})"));
  svc.Set("GET", "/tovald/v1.0/os-versions-and-platform-config",
          Reply(200, R"({"status":"success","data":{"platformToOSCompatibility":{"linux":["ubuntu-22"]},)"
                     R"("platformToOSAliases":{}}})"));
  svc.Set("GET", "/logistics/v1.0/*", Reply(200, R"({"status":"success","data":[]})"));
}

}  // namespace cindral::testing
