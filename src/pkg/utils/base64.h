// Standard base64 (with padding), for header values and identifiers.
#pragma once

#include <string>
#include <string_view>

namespace cindral::utils {

std::string Base64Encode(std::string_view in);

}  // namespace cindral::utils
