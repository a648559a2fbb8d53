// What every command starts with: its context (cancellable, with the
// process's trace identifier under "TraceID", cancelled when the command
// returns), its settings record and its logger.
#pragma once

#include <string>

#include "config/config.h"
#include "pkg/core/context.h"
#include "pkg/errs/error.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/ulid.h"

namespace cindral::cmd {

// The command's settings; a failure is printed through the plain logger.
errs::Result<config::Config> LoadCommandSettings(const config::Flags& flags);
// The command's logger; a failure is printed through the plain logger.
errs::Result<lumber::LoggerPtr> NewCommandLogger(const config::Config& cfg, bool verbose);

// Flushes the logger when the command returns.
class SyncAtEnd {
 public:
  explicit SyncAtEnd(lumber::Logger& log) : log_(log) {}
  ~SyncAtEnd() { log_.Sync(); }
  SyncAtEnd(const SyncAtEnd&) = delete;
  SyncAtEnd& operator=(const SyncAtEnd&) = delete;

 private:
  lumber::Logger& log_;
};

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
