// The server of the web command: the local API of the dashboard's CLI page on
// the user's machine. It carries the version-1 handlers of the serve server
// (without the health route) and three of its own: the workspace's metadata,
// saving a job file into the workspace, and starting a job run of this client.
#pragma once

#include <memory>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/waitgroup.h"
#include "pkg/errs/error.h"
#include "pkg/server/components.h"
#include "pkg/server/router.h"

namespace cindral::config {
struct Config;
}
namespace cindral::lumber {
class Logger;
}

namespace cindral::web {

// The tasks of the test runs that a server started. Each run's child is
// interrupted when the command's context ends (as Ctrl-C stops a run) and
// killed when it outlasts a grace of 4 s (scaled); Join waits for every task.
class TestRuns {
 public:
  TestRuns() = default;
  TestRuns(const TestRuns&) = delete;
  TestRuns& operator=(const TestRuns&) = delete;
  ~TestRuns() { Join(); }

  // Starts task on a thread of its own; a refused thread is returned, and
  // task never runs.
  [[nodiscard]] errs::error Start(std::function<void()> task);
  void Join();

 private:
  std::mutex mu_;
  std::vector<std::jthread> tasks_;
};

// Runs startIntegratedServer and returns its error; releases wg once on
// return, whatever the outcome.
errs::error Setup(const core::Context& ctx, core::WaitGroup& wg, config::Config& cfg, lumber::Logger& logger,
                  const server::Components& components);

// Listens on WebServerPort, or on a free port that it writes there, of
// 127.0.0.1 (every interface in a container); prints the dashboard link;
// serves until ctx ends, then stops within 5 s (scaled) and returns the
// stop's result after the run tasks ended.
errs::error startIntegratedServer(const core::Context& ctx, config::Config& cfg, lumber::Logger& logger,
                                  const server::Components& components);

// The workspace (the working directory now; its error before any route),
// the controllers of the serve server and the nine routes on "/v1".
errs::error registerAPIEndpoints(server::Router& router, config::Config& cfg, lumber::Logger& logger,
                                 const core::Context& ctx, const server::Components& components,
                                 std::shared_ptr<TestRuns> runs);

// The memory a saveYaml request takes at most for each byte of its body: the
// body, its document and the value it holds (a list of small numbers costs
// the most); the YAML form is held to the job-file limit.
inline constexpr std::uint32_t kSaveBodyCost = 40;

// The handlers of the three routes of this server.
server::Handler metadataHandler(const config::Config& cfg, std::string workspace);
server::Handler saveYaml(lumber::Logger& logger, std::string workspace);
// The runs are shared with the handler: a server given up on at its stop may
// still answer a request.
server::Handler runTests(lumber::Logger& logger, std::string workspace, const core::Context& ctx,
                         std::shared_ptr<TestRuns> runs);

// What the dashboard is told a run executes: the program name and the
// eleven arguments, the key among them.
std::pair<std::string, std::vector<std::string>> generateCindralCommand(const std::string& username,
                                                                        const std::string& key,
                                                                        const std::string& env,
                                                                        const std::string& config, int port);
// The arguments as shown: joined by blanks in brackets, the key masked.
std::string DisplayedArguments(const std::vector<std::string>& args);

// The outcome of saving a job file: the status and the JSON reply.
struct SaveOutcome {
  int status = 200;
  std::string body;
};
// Writes the JSON value content as YAML to relativePath below workspace
// without following any link on the way. A "key" that is the mask loadYaml
// shows is the key of the file replaced (none for a new file); content that
// the job-file reader could not read back is refused with 400.
SaveOutcome SaveJobFile(lumber::Logger& logger, const std::string& workspace, std::string_view body);

}  // namespace cindral::web
