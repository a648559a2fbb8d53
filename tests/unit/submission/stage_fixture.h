// A fixture for the stage tracker: the downloaders' fixture plus the
// tracker's channels and run group, with the process-wide stage channel
// emptied before and after each test.
#pragma once

#include <memory>

#include "pkg/core/interfaces.h"
#include "pkg/jobmanager/model/job.h"
#include "pkg/jobmanager/summary.h"
#include "pkg/taskstagemanager/channels.h"
#include "pkg/taskstagemanager/sse_stage_manager.h"
#include "pkg/utils/terminal/terminal.h"
#include "unit/submission/download_fixture.h"

namespace cindral::testsupport {

class StageFixture : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    record_.JobID = "job-1";
    DrainStages();
  }
  void TearDown() override {
    DownloadTest::TearDown();
    DrainStages();
  }
  static void DrainStages() {
    while (taskstagemanager::SSEStageChannel().TryRecv()) {
    }
  }
  // A stage tracker on the fixture's configuration with the given job manager.
  std::shared_ptr<core::StageManager> NewStageTracker(std::shared_ptr<core::JobManager> jm) {
    return taskstagemanager::NewSSEStageManager(&cfg_, &log_, &th_, std::move(jm),
                                                jobmanager::NewJobSummaryManager(&log_, &th_, &cfg_));
  }

  terminal::TerminalHelper th_{&log_, true};
  std::shared_ptr<core::StageManager> sm_;
  core::WaitGroup group_;
  std::shared_ptr<core::JobRecordChannel> records_ = core::MakeChannel<models::BriselYamlConfig*>(1);
  std::shared_ptr<core::SummaryChannel> summaries_ =
      core::MakeChannel<std::shared_ptr<const jobmanager::model::JobDetailedSummary>>(1);
  std::shared_ptr<core::DoneChannel> done_ = core::MakeChannel<bool>(1);
};

}  // namespace cindral::testsupport
