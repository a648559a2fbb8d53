#include "platform/file_mode.h"

namespace cindral::platform {

errs::error PrepareForMove(const std::string&) { return nullptr; }

}  // namespace cindral::platform
