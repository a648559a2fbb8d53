// The job API and logistics requests of the artefact downloads: one GET with
// the account's credentials, its failure told apart by kind, and the decoding
// of the replies. Include only from this package's .cpp files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/errs/error.h"
#include "pkg/fileutils/fileutils.h"
#include "pkg/utils/httpclient/httpclient.h"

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

// Appended to the artefact requests' error texts.
inline constexpr std::string_view kArtifactsExtra = ":ARTIFACTS";

struct ServiceReply {
  enum class Failure { kNone, kBuild, kConnect, kRead };
  Failure failure = Failure::kNone;
  errs::error error;  // with a failure
  httpclient::Response resp;
};

// GET url with basic authentication of the settings' user and key. An address
// that cannot be sent is kBuild; a reply too large to keep is kRead; anything
// else without a reply is kConnect.
ServiceReply GetFromService(httpclient::HTTPClient& client, const core::Context& ctx, const std::string& url,
                            const config::Config& cfg);

// The request failure of kBuild as a coded error.
errs::error RequestNotBuilt(const ServiceReply& got);

// The links of an artefact links reply ({"status":..,"data":[..]}, member
// names in any case), or the decoder's complaint.
errs::Result<std::vector<std::string>> DecodeLinks(const std::string& body);

// The number of a task number reply ({"status":..,"data":n}); -1 when the
// reply has no number.
errs::Result<std::int64_t> DecodeTaskNumber(const std::string& body);

// The task's number from the job API (GET <job API>/v1.0/task/<id>/number with
// the account's credentials): -1 when the reply carries none, 0 for a reply
// other than 200; the failures of the artefact downloads otherwise.
errs::Result<std::int64_t> ReadTaskNumber(const core::Context& ctx, httpclient::HTTPClient& client,
                                          const config::Config& cfg, const std::string& task_id);

// The status of every artefact of a job artefacts reply
// ({"status":..,"data":[{"id":..,"status":..,..}]}).
errs::Result<std::vector<std::string>> DecodeArtefactStatuses(const std::string& body);

// The tasks whose artefacts could not be fetched in one download. A task whose
// requests fail costs only its own artefacts: each failure is told on the
// console with the task's id, the next task follows, and the end of the
// download says which tasks are missing.
class TaskFailures {
 public:
  explicit TaskFailures(lumber::Logger& logger) : logger_(logger) {}
  // A task looked at.
  void Seen() { ++seen_; }
  // The task's request failed for why: told at once, and null so the next
  // task follows; but when the run has ended (the request was cut short or
  // never sent) the cancellation, which ends the downloads without a word;
  // and a request that could not be built (no task's could) ends them too.
  errs::error Failed(const core::Context& ctx, const std::string& task_id, const errs::error& why);
  bool Any() const { return !failed_.empty(); }
  // The extra that names the missing tasks, as "n of m task(s) ...: ids".
  std::string Extra() const;

 private:
  lumber::Logger& logger_;
  int seen_ = 0;
  std::vector<std::string> failed_;
};

// Why no artefact of a job whose tasks are unknown (its final record could
// not be read) can be fetched: they are asked for task by task. Names the
// artefacts the job file declares, as the other failures name their tasks.
errs::error TasksUnknownFailure(const jobmanager::model::Job& job, const models::BriselYamlConfig& yaml);

// A download that left no file, as one error; a reply other than 200 is
// named with its status.
errs::error FetchFailure(const fileutils::FetchOutcome& got, const std::string& link);

}  // namespace cindral::artifactsmanager
