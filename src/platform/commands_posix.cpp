#include "platform/commands.h"

namespace cindral::platform {

std::string PrintFileCommand(std::string_view file) { return "cat " + std::string(file); }

}  // namespace cindral::platform
