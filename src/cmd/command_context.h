// The context every command runs in: cancellable, with the process's trace
// identifier under "TraceID", and cancelled when the command returns.
#pragma once

#include <string>

#include "pkg/core/context.h"
#include "pkg/utils/ulid.h"

namespace cindral::cmd {

class CommandContext {
 public:
  CommandContext() {
    auto [ctx, cancel] =
        core::WithCancel(core::WithValue(core::Background(), std::string(core::kTraceIDKey), utils::TraceID()));
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }
  ~CommandContext() { cancel_(); }
  CommandContext(const CommandContext&) = delete;
  CommandContext& operator=(const CommandContext&) = delete;

  const core::Context& Ctx() const { return ctx_; }
  void Cancel() const { cancel_(); }

 private:
  core::Context ctx_;
  core::CancelFunc cancel_;
};

}  // namespace cindral::cmd
