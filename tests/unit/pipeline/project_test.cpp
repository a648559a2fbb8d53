// The project check of the job road on a pipeline built as the local API
// builds it (only a project client), against the stand-in service.
#include <gtest/gtest.h>

#include <optional>

#include "config/config.h"
#include "fakeservice/client_seam.h"
#include "fakeservice/fakeservice.h"
#include "pkg/core/pipeline/pipeline.h"
#include "pkg/featureflags/featureflags.h"
#include "pkg/global/global.h"
#include "pkg/projectmanager/projectmanager.h"
#include "shared/errormapping.h"

namespace cindral::core {
namespace {

using fakeservice::Reply;

constexpr const char* kNotFoundText =
    "the given Project name and ID do not exist, please connect with your Admin or Onboarding Team";

std::string ProjectReply(const std::string& id, const std::string& name, const std::string& type) {
  return R"({"status":"success","data":{"id":")" + id + R"(","name":")" + name + R"(","type":")" + type + R"("}})";
}

struct Case {
  std::string name;
  std::vector<std::string> features;
  bool differential = false;
  models::Project in;
  // Routes set before the check; the handler sees the request.
  std::function<void(fakeservice::FakeService&)> routes;
  models::Project want;
  std::string error;  // expected part of the error text; "" for success
  std::vector<std::string> requests;  // "METHOD path?query" in order, project routes only
  bool appErrors = false;             // the "application-error-message" switch
};

class ProjectCheckTest : public ::testing::TestWithParam<Case> {};

TEST_P(ProjectCheckTest, Check) {
  const Case& c = GetParam();
  fakeservice::FakeService svc;
  ASSERT_TRUE(svc.Start());
  fakeservice::ScopedServiceSeam seam(svc.BaseURL());
  svc.Set("POST", "/tovald/v1.0/error-mapping",
          Reply(200, R"({"application_error_code":4040,"application_error_message":"No such project"})"));
  c.routes(svc);
  for (const auto& f : c.features) featureflags::EnabledFeatures()[f] = true;

  config::Config cfg;
  cfg.Env = "prod";
  cfg.User = "u";
  cfg.Key = "k";
  fakeservice::CaptureLogger log;
  auto [ctx, cancel] = WithCancel(Background());
  auto p = NewPipeline(ctx, cancel, &cfg, &log);
  p->ProjectManager = projectmanager::NewProjectManager(
      &cfg, &log, errormapping::ErrorMappingManager(nullptr, global::Lookup(global::TovaldBaseURL(), cfg.Env)));

  models::Project project = c.in;
  global::ShowApplicationErrorMessage = c.appErrors;
  errs::error err = p->ValidateAndCreateProject(project, c.differential);
  global::ShowApplicationErrorMessage = false;
  for (const auto& f : c.features) featureflags::EnabledFeatures().erase(f);

  if (c.error.empty()) {
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(project, c.want);
  } else {
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
  }
  std::vector<std::string> seen;
  for (const auto& r : svc.Requests()) {
    if (r.path == "/tovald/v1.0/error-mapping") continue;
    seen.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
  }
  EXPECT_EQ(seen, c.requests);
}

const Reply kMissing(404, R"({"status":"failed","error":"project not found"})");

INSTANTIATE_TEST_SUITE_P(
    Projects, ProjectCheckTest,
    ::testing::Values(
        Case{"IdOnlyTakesNameAndType", {}, false, {"P1", "", ""},
             [](auto& s) { s.Set("GET", "/tovald/v1.0/project/P1", Reply(200, ProjectReply("P1", "Shop", "custom"))); },
             {"P1", "Shop", "custom"}, "", {"GET /tovald/v1.0/project/P1"}},
        Case{"FoundAsDefaultKeepsItsOwnType", {}, false, {"", "Shop", ""},
             [](auto& s) {
               s.Handle("GET", "/tovald/v1.0/project/dummy-project-id", [](const fakeservice::RecordedRequest& r) {
                 if (r.params.at("type") == "default") return Reply(200, ProjectReply("D1", "Shop", "default"));
                 return kMissing;
               });
             },
             {"D1", "Shop", "custom"}, "",
             {"GET /tovald/v1.0/project/dummy-project-id?name=Shop&type=custom",
              "GET /tovald/v1.0/project/dummy-project-id?name=Shop&type=default"}},
        Case{"UnknownIdIsLinkedFromTheTestManager", {"mv_centralized_projects"}, false, {"X9", "", ""},
             [](auto& s) {
               s.Set("GET", "/tovald/v1.0/project/X9", kMissing);
               s.Set("GET", "/logistics/v1.0/testmanager/projects/X9", Reply(200, ProjectReply("X9", "Tms", "other")));
               s.Set("POST", "/logistics/v1.0/project", Reply(200, ProjectReply("NEW", "Tms", "custom")));
             },
             {"NEW", "Tms", "custom"}, "",
             {"GET /tovald/v1.0/project/X9", "GET /logistics/v1.0/testmanager/projects/X9",
              "POST /logistics/v1.0/project"}},
        Case{"UnknownIdWithoutLinkingIsNotFound", {}, false, {"X9", "", ""},
             [](auto& s) { s.Set("GET", "/tovald/v1.0/project/X9", kMissing); }, {}, kNotFoundText,
             {"GET /tovald/v1.0/project/X9"}},
        Case{"FailedLinkIsNotFoundWithItsCause", {"mv_centralized_projects"}, false, {"X9", "", ""},
             [](auto& s) {
               s.Set("GET", "/tovald/v1.0/project/X9", kMissing);
               s.Set("GET", "/logistics/v1.0/testmanager/projects/X9",
                     Reply(404, R"({"type":"t","title":"Not Found","message":"no such project"})"));
             },
             {}, "Project not found. non-20x status code 404",
             {"GET /tovald/v1.0/project/X9", "GET /logistics/v1.0/testmanager/projects/X9"}},
        Case{"NameDifferingInLetterCaseIsNotFound", {}, false, {"", "shop", "custom"},
             [](auto& s) {
               s.Set("GET", "/tovald/v1.0/project/dummy-project-id", Reply(200, ProjectReply("P1", "Shop", "custom")));
             },
             {}, kNotFoundText, {"GET /tovald/v1.0/project/dummy-project-id?name=shop&type=custom"}},
        Case{"MatrixWithoutCentralProjectsReturnsTheLookupFailure", {"is_matrix_enabled"}, false, {"", "Shop", "custom"},
             [](auto& s) { s.Set("GET", "/tovald/v1.0/project/dummy-project-id", kMissing); }, {}, kNotFoundText,
             {"GET /tovald/v1.0/project/dummy-project-id?name=Shop&type=custom"}},
        Case{"MappedErrorWhenApplicationErrorsAreShown", {}, false, {"X9", "", ""},
             [](auto& s) { s.Set("GET", "/tovald/v1.0/project/X9", kMissing); }, {}, "4040 - No such project",
             {"GET /tovald/v1.0/project/X9"}, true},
        Case{"NoProjectMakesNoRequest", {}, false, {}, [](auto&) {}, {"", "", "custom"}, "", {}},
        Case{"DifferentialUploadUsesTheDefaultProject", {}, true, {},
             [](auto& s) {
               s.Set("GET", "/tovald/v1.0/project/dummy-project-id",
                     Reply(200, ProjectReply("DP", "Default Project", "custom")));
             },
             {"DP", "Default Project", "custom"}, "",
             {"GET /tovald/v1.0/project/dummy-project-id?name=Default+Project&type=custom"}},
        Case{"CentralProjectsNameTheTestManagersDefault", {"mv_centralized_projects"}, false, {},
             [](auto& s) {
               s.Set("GET", "/logistics/v1.0/testmanager/projects/default", Reply(200, R"({"ID":"T1"})"));
               s.Set("GET", "/logistics/v1.0/testmanager/projects/T1", Reply(200, ProjectReply("T1", "Central", "x")));
               s.Set("GET", "/tovald/v1.0/project/dummy-project-id", Reply(200, ProjectReply("C1", "Central", "custom")));
             },
             {"C1", "Central", "custom"}, "",
             {"GET /logistics/v1.0/testmanager/projects/default", "GET /logistics/v1.0/testmanager/projects/T1",
              "GET /tovald/v1.0/project/dummy-project-id?name=Central&type=custom"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace cindral::core
