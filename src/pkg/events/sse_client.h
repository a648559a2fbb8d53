// An event-stream client: one GET that stays open, its events dispatched by
// name, and its own reconnects after a failed connect or a broken stream.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/errs/error.h"
#include "pkg/events/sse_parser.h"

namespace cindral::events {

class SSEClient {
 public:
  using Handler = std::function<void(const SSEEvent&)>;

  void Subscribe(std::string name, Handler handler) { handlers_[std::move(name)] = std::move(handler); }
  // Runs each time the client is about to retry on its own.
  void OnRetry(std::function<void()> hook) { on_retry_ = std::move(hook); }

  // Opens the stream and reads it. Failed connects and streams broken by an
  // error are retried after 0.5 s, each next wait 1.5 times longer (jitter
  // 0.5, no bound, no limit), the waits restarting after every established
  // connection. Returns nothing when the service ends the stream, ctx's error
  // when ctx ends, and another error when the reply is not status 200 with the
  // content type "text/event-stream".
  errs::error Connect(const core::Context& ctx, const std::string& url,
                      const std::vector<std::pair<std::string, std::string>>& headers);

 private:
  std::map<std::string, Handler> handlers_;
  std::function<void()> on_retry_;
};

}  // namespace cindral::events
