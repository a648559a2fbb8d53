// Real-device jobs of job-file versions "0.1" and "0.2": instead of artefact
// folders, each test's instrumentation log and, as the job file asks, its
// device and network logs from the mobile API, one folder per test.
#pragma once

#include <string>

#include "pkg/core/context.h"
#include "pkg/errs/error.h"

namespace cindral::config {
struct Config;
}
namespace cindral::lumber {
class Logger;
}
namespace cindral::models {
struct BriselYamlConfig;
}
namespace cindral::jobmanager::model {
struct Job;
}

namespace cindral::artifactsmanager {

// Asks the job API for the job's tests (the address printed on standard
// output first) and downloads each test's logs below artefacts_dir.
errs::error DownloadArtefactsForRealDeviceFrameworks(const core::Context& ctx, config::Config* cfg,
                                                     lumber::Logger* logger, const jobmanager::model::Job& job,
                                                     const models::BriselYamlConfig& yaml,
                                                     const std::string& artefacts_dir);

// Device logs asked for and device logs that could not be downloaded.
struct LogTally {
  int logs = 0;
  int failed = 0;
};

// The logs of one test, downloaded at once and joined; a log that cannot be
// downloaded is only logged (and counted in tally, when given). A test id whose
// folder would leave artefacts_dir gets nothing.
errs::error DownloadArtefactsForEachTest(const core::Context& ctx, config::Config* cfg, lumber::Logger* logger,
                                         const std::string& test_id, const std::string& artefacts_dir,
                                         const models::BriselYamlConfig& yaml, LogTally* tally = nullptr);

// The address of the test's session logs for env: user and key percent-escaped
// in its user information, the test id escaped as one path segment.
std::string SessionLogAddress(const std::string& env, const std::string& user, const std::string& key,
                              const std::string& test_id);

}  // namespace cindral::artifactsmanager
