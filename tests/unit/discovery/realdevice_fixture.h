// The real-device builders against the stand-in service: a target directory
// with an app file, settings and a job record with credentials, a captured
// log, and waits shrunk a thousandfold (a 10 s tick takes 10 ms).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "fakeservice/client_seam.h"
#include "fakeservice/fakeservice.h"
#include "pkg/core/models/job_record.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "support/temp_dir.h"

namespace cindral::testing {

inline constexpr const char* kUploadRoute = "/app/upload/realDevice";
inline constexpr const char* kPatchRoute = "/mobile-automation/api/v1/fetchpatchedapkurl";

class RealDeviceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    seam_ = std::make_unique<fakeservice::ScopedServiceSeam>(svc_.BaseURL());
    // Real waits, scaled: the patch check's ticks and limit take milliseconds.
    httpclient::SetSleeper(nullptr);
    httpclient::SetWaitScale(0.001);
    cfg_.Env = "prod";
    cfg_.TargetDirectory = target_.str();
    job_.User = "job-user";
    job_.Key = "job-key";
    WriteTargetFile("apps/app.apk", kAppBytes);
  }
  void TearDown() override { httpclient::SetWaitScale(-1); }

  void WriteTargetFile(const std::string& relative, const std::string& bytes) {
    auto path = target_.path() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  models::FrameworkArgs& Args() {
    if (!job_.Framework.Args) job_.Framework.Args.emplace();
    return *job_.Framework.Args;
  }
  // Uploads answered with "id-" and the uploaded file's name, so parallel
  // uploads get known ids whatever their order.
  void AnswerUploads(const std::string& route = kUploadRoute) {
    svc_.Handle("POST", route, [](const fakeservice::RecordedRequest& r) {
      std::string name;
      for (const auto& p : r.MultipartParts()) {
        if (p.name == "appFile") name = p.filename;
      }
      return fakeservice::Reply(200, R"({"app_id":"id-)" + name + R"("})");
    });
  }
  // The value of the named text part, or "<absent>".
  static std::string Part(const fakeservice::RecordedRequest& r, const std::string& name) {
    for (const auto& p : r.MultipartParts()) {
      if (p.name == name) return p.filename.empty() ? p.value : p.filename;
    }
    return "<absent>";
  }

  static constexpr const char* kAppBytes = "apk-bytes-0123456789";
  testsupport::TempDir target_{"cindral-realdevice"};
  fakeservice::FakeService svc_;
  std::unique_ptr<fakeservice::ScopedServiceSeam> seam_;
  config::Config cfg_;
  models::BriselYamlConfig job_;
  fakeservice::CaptureLogger log_;
};

}  // namespace cindral::testing
