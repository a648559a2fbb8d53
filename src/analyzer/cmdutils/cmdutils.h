// The command runner of the ecosystem analysers: programs started directly
// (no shell), bound to a context and a time limit, both output streams
// captured apart.
#pragma once

#include <string>
#include <vector>

#include "analyzer/core/core.h"

namespace cindral::analyzer::cmdutils {

class runner : public core::CommandRunner {
 public:
  // A bare program name is looked up only in absolute PATH folders, never in
  // the working folder. Past limit the run fails with "%s did not end within
  // %s and was stopped".
  core::CommandOutput RunWithin(const core::Context& ctx, core::RunLimit limit, const std::string& directory,
                                const std::string& program, const std::vector<std::string>& args) override;
};

// The process's one runner; it has no state, so every analyser shares it.
core::CommandRunner& SharedRunner();

}  // namespace cindral::analyzer::cmdutils
