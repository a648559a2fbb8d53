// The command runner of the ecosystem analysers: programs started directly
// (no shell), bound to a context, both output streams captured apart.
#pragma once

#include <string>
#include <vector>

#include "analyzer/core/core.h"

namespace cindral::analyzer::cmdutils {

class runner : public core::CommandRunner {
 public:
  // Runs program in the current folder. A bare program name is looked up only
  // in absolute PATH folders, never in the working folder.
  core::CommandOutput Run(const core::Context& ctx, const std::string& program,
                          const std::vector<std::string>& args) override;
  // The same, run in directory.
  core::CommandOutput RunInDir(const core::Context& ctx, const std::string& directory, const std::string& program,
                               const std::vector<std::string>& args) override;
};

// The process's one runner; it has no state, so every analyser shares it.
core::CommandRunner& SharedRunner();

}  // namespace cindral::analyzer::cmdutils
