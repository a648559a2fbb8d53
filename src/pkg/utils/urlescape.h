// Percent-encoding for building request addresses from outside values.
#pragma once

#include <string>
#include <string_view>

namespace cindral::utils {

// A query name or value: blanks become "+", everything but the unreserved
// characters is percent-encoded.
std::string QueryEscape(std::string_view s);

// One path segment: "/", "?" and other characters that could change the route
// are percent-encoded, so a value never adds segments or a query.
std::string PathEscape(std::string_view s);

// A user name or password placed before "@" in an address: everything but the
// unreserved characters is percent-encoded, so "@", ":" or "/" in a secret
// cannot move the host.
std::string UserInfoEscape(std::string_view s);

}  // namespace cindral::utils
