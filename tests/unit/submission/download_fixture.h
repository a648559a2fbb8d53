// A fixture for the downloaders: the stand-in service with every endpoint
// table pointed at it, an account, a target directory and a logger that keeps
// its lines.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/config.h"
#include "fakeservice/client_seam.h"
#include "fakeservice/fakeservice.h"
#include "pkg/core/models/job_record.h"
#include "pkg/global/global.h"
#include "pkg/jobmanager/model/job.h"
#include "support/temp_dir.h"

namespace cindral::testsupport {

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    seam_.emplace(svc_.BaseURL());
    cfg_.Env = "prod";
    cfg_.User = "u";
    cfg_.Key = "k";
    cfg_.TargetDirectory = dir_.str();
    // The tables' paths, without the stand-in's address in front.
    tovald_ = global::Lookup(global::TovaldBaseURL(), "prod").substr(svc_.BaseURL().size());
    logistics_ = global::Lookup(global::LogisticsBaseURL(), "prod").substr(svc_.BaseURL().size());
    job_.ID = "job-1";
  }
  void TearDown() override {
    seam_.reset();
    svc_.Stop();
  }

  TempDir dir_;
  fakeservice::FakeService svc_;
  std::optional<fakeservice::ScopedServiceSeam> seam_;
  fakeservice::CaptureLogger log_;
  config::Config cfg_;
  jobmanager::model::Job job_;
  models::BriselYamlConfig record_;
  std::string tovald_, logistics_;
};

}  // namespace cindral::testsupport
