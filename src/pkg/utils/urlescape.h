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

// A user name or password for the user-information part of an address:
// everything but the unreserved characters is percent-encoded, so ":", "@" or
// "/" in a value cannot end the part early or move the host.
std::string UserInfoEscape(std::string_view s);

// Decodes the "%XX" escapes of an address's path ("+" stays as it is); false
// when an escape is malformed.
bool PathUnescape(std::string_view s, std::string& out);

}  // namespace cindral::utils
