// Job runs started from the dashboard: this client itself as a child, with the
// user's key in its environment rather than on its command line.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>

#include "pkg/execute/execute.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "pkg/utils/json_doc.h"
#include "pkg/utils/json_write.h"
#include "pkg/utils/utils.h"
#include "pkg/web/web.h"
#include "platform/executable.h"
#include "platform/process.h"

namespace cindral::web {

namespace {

constexpr const char* kMask = "********";
// The settings variable of the access key, read right below the flag.
constexpr const char* kKeyVariable = "BRS_KEY";
// Of each output stream of a child only the end is kept.
constexpr std::size_t kCaptureBytes = std::size_t{1} << 20;
// How long a run has, after the interrupt, to abort its job and stop its
// commands before it is killed: within the server's own graceful stop.
constexpr auto kRunStopGrace = std::chrono::seconds(4);

struct RunRequest {
  std::string username, key, env, config;
};

// The last kCaptureBytes of a stream.
class Tail {
 public:
  void Append(std::string_view chunk) {
    text_.append(chunk);
    // Trimmed in steps, so a chatty child costs no copy per chunk.
    if (text_.size() > 2 * kCaptureBytes) text_.erase(0, text_.size() - kCaptureBytes);
  }
  std::string Text() const {
    return text_.size() > kCaptureBytes ? text_.substr(text_.size() - kCaptureBytes) : text_;
  }

 private:
  std::string text_;
};

void ReplyError(server::Response& res, int status, const char* error) {
  server::ReplyJSON(res, status, server::ErrorBody(error));
}

void RunTask(lumber::Logger& logger, const std::string& workspace, const core::Context& ctx, const RunRequest& r,
             int port) {
  const auto [program, shown] = generateCindralCommand(r.username, r.key, r.env, r.config, port);
  logger.Infof("Starting test execution with command: %s %s", program, DisplayedArguments(shown));
  auto fail = [&](const errs::error& err) { logger.Errorf("Test execution failed with error: %v", err); };

  // Never a program found in the workspace or on the search path: a project
  // could plant one there and receive the key.
  auto self = platform::ExecutablePath();
  if (!self) return fail(self.error());
  platform::ProcessOptions options;
  options.path = *self;
  // "--name=value", so an empty value or one beginning with "-" stays the value.
  options.argv = {*self,
                  "--verbose",
                  "--user=" + r.username,
                  "--env=" + r.env,
                  "--config=" + r.config,
                  "--server-port=" + std::to_string(port)};
  if (!r.key.empty()) {
    options.env = execute::MergeEnv({std::string(kKeyVariable) + "=" + r.key}, execute::ProcessEnviron());
  }
  options.cwd = workspace;
  // Stopped as Ctrl-C stops a run, also by the keeper when this server dies;
  // then the run's output has no reader any more, and it must still be able
  // to abort its job.
  options.stop_signal = SIGINT;
  options.kill_grace = std::max(httpclient::Scaled(kRunStopGrace), std::chrono::milliseconds(1));
  options.ignore_broken_pipe = true;
  auto child = platform::StartProcess(options);
  if (!child) return fail(child.error());

  Tail out, err;
  auto status = child->Wait(ctx.StopToken(), [&](int stream, std::string_view chunk) {
    (stream == 1 ? out : err).Append(chunk);
  });
  if (!status) return fail(status.error());

  const int code = status->exited ? status->code : -1;
  if (status->exited && code == 0) {
    logger.Infof("Test execution completed successfully with exit code: %d", code);
    if (auto text = out.Text(); !text.empty()) logger.Debugf("Stdout: %s", text);
  } else {
    fail(status->exited ? errs::New(gofmt::Sprintf("exit status %d", code))
                        : errs::New(gofmt::Sprintf("signal: %s", ::strsignal(status->signal))));
    logger.Errorf("Exit code: %d", code);
    if (auto text = err.Text(); !text.empty()) logger.Errorf("Stderr: %s", text);
  }
  if (code != 0) {
    logger.Errorf("Test execution finished with non-zero exit code: %d", code);
  } else {
    logger.Infof("Test execution finished successfully");
  }
}

}  // namespace

std::pair<std::string, std::vector<std::string>> generateCindralCommand(const std::string& username,
                                                                        const std::string& key,
                                                                        const std::string& env,
                                                                        const std::string& config, int port) {
  return {"cindral" + std::string(utils::ExecutableSuffix()),
          {"--verbose", "--user", username, "--key", key, "--env", env, "--config", config, "--server-port",
           std::to_string(port)}};
}

std::string DisplayedArguments(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += " ";
    out += (i > 0 && args[i - 1] == "--key") ? kMask : args[i];
  }
  return out + "]";
}

server::Handler runTests(lumber::Logger& logger, std::string workspace, const core::Context& ctx,
                         std::shared_ptr<TestRuns> runs) {
  return [&logger, workspace = std::move(workspace), ctx, runs](const server::Request& req, server::Response& res) {
    RunRequest r;
    {
      auto body = utils::JsonDoc::Parse(req.body);
      if (!body || !body->Root().IsObject()) return ReplyError(res, 400, "Invalid request body");
      for (auto [name, field] : {std::pair{"username", &r.username}, std::pair{"key", &r.key},
                                 std::pair{"env", &r.env}, std::pair{"config", &r.config}}) {
        auto value = body->Root().Find(name);
        if (!value || value.IsNull()) continue;
        if (!value.IsString()) return ReplyError(res, 400, "Invalid request body");
        *field = value.String();
        // The child would see each value only up to a NUL.
        if (field->find('\0') != std::string::npos) return ReplyError(res, 400, "Invalid request body");
      }
    }
    auto [ports, err] = utils::GetFreePorts(1, &logger);
    if (err || ports.empty()) return ReplyError(res, 500, "Failed to get free port");
    const int port = ports.front();
    const auto [program, args] = generateCindralCommand(r.username, r.key, r.env, r.config, port);
    auto refused = runs->Start([&logger, workspace, ctx, r, port] {
      // A failure to start or follow the run (for lack of memory) ends this
      // task, not the server.
      try {
        RunTask(logger, workspace, ctx, r, port);
      } catch (const std::exception& e) {
        try {
          logger.Errorf("Test execution failed with error: %v", e.what());
        } catch (...) {
        }
      } catch (...) {
      }
    });
    if (refused) return ReplyError(res, 503, httpserver::NoThreadReason(refused).c_str());
    std::string reply = R"({"command":)";
    utils::AppendJsonString(reply, program + " " + DisplayedArguments(args));
    reply += R"(,"port":)" + std::to_string(port) + R"(,"status":"started"})";
    server::ReplyJSON(res, 200, std::move(reply));
  };
}

}  // namespace cindral::web
