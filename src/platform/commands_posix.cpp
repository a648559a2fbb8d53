#include "platform/commands.h"

namespace cindral::platform {

std::string PrintFileCommand(std::string_view file) { return "cat " + std::string(file); }

std::string_view GradleWrapperName() { return "gradlew"; }

}  // namespace cindral::platform
