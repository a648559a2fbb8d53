// The demonstration job that "analyze --remote" runs: a fixed job file that
// writes one line into a file on a Linux machine and uploads that file.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errs/error.h"

namespace cindral::demo {

inline constexpr std::string_view kFileName = "cindral_demo.yml";
inline constexpr std::string_view kContent =
    "\n"
    "version: 0.1\n"
    "runson: linux\n"
    "\n"
    "pre:\n"
    "  - echo 'Demo Analyzer Job' > analyzer_output.txt\n"
    "\n"
    "uploadArtefacts:\n"
    " - name: Demo Artefacts\n"
    "   path:\n"
    "    - analyzer_output.txt\n";
static_assert(kContent.size() == 162);

class demoJob {
 public:
  explicit demoJob(std::string target) : target_(std::move(target)) {}

  // Writes the job file into the target's ".cindral" folder (created when
  // missing) and returns its path. When that folder cannot be used (a file or
  // a link stands there, or it cannot be made) the file goes into a new
  // private folder under the temporary folder instead.
  errs::Result<std::string> CreateYml() const;

 private:
  std::string target_;
};

demoJob NewDemoJob(std::string target);

}  // namespace cindral::demo
