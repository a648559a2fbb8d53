#include "cmd/handlers.h"

namespace cindral::cmd {

// The pre-run step (proxy, credential checks, on-premises rewrite, feature
// flags, version check and update) is not built yet; it lets the command go on.
errs::error RunUpdateBinary(const config::Flags&) { return nullptr; }

errs::error Run(const config::Flags& flags) {
  auto cfg = config::Load(flags);
  if (!cfg) return cfg.error();
  return nullptr;
}

errs::error RunAnalyze(const config::Flags& flags) {
  auto cfg = config::Load(flags);
  if (!cfg) return cfg.error();
  return nullptr;
}

errs::error Serve(const config::Flags& flags) {
  auto cfg = config::Load(flags);
  if (!cfg) return cfg.error();
  return nullptr;
}

errs::error Web(const config::Flags& flags) {
  auto cfg = config::Load(flags);
  if (!cfg) return cfg.error();
  return nullptr;
}

}  // namespace cindral::cmd
