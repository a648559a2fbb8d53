// The actions behind the commands. Each receives the flags of the command that
// runs (its own and the inherited ones) and builds its settings record itself.
#pragma once

#include "config/config.h"
#include "pkg/errs/error.h"

namespace cindral::cmd {

// The pre-run step of the root command and of serve, and the whole of update.
errs::error RunUpdateBinary(const config::Flags& flags);
// update: the pre-run step by itself.
errs::error UpdateCommand(const config::Flags& flags);
// The root command: one job run.
errs::error Run(const config::Flags& flags);
// analyze: the project analyzer.
errs::error RunAnalyze(const config::Flags& flags);
// serve: the local info API.
errs::error Serve(const config::Flags& flags);
// web: the local API of the dashboard's CLI page.
errs::error Web(const config::Flags& flags);

}  // namespace cindral::cmd
