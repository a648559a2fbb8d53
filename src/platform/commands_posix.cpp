/*
 * POSIX forms of the platform commands: cat prints a file, and the wrapper is run by /bin/sh, so
 * it needs no execute bit.
 */
#include "platform/commands.h"

namespace cindral::platform {

std::string PrintFileCommand(std::string_view file) { return "cat " + std::string(file); }

std::string_view GradleWrapperName() { return "gradlew"; }

std::pair<std::string, std::vector<std::string>> GradleWrapperCommand(const std::string& wrapper_path) {
  return {"/bin/sh", {wrapper_path}};
}

}  // namespace cindral::platform
