// The process environment behind one lock. Changing the environment while
// another thread reads it (getenv, a child's start, a transfer reading its
// proxy) is a data race, and the C library and the resolver read it without
// this lock: a local API server never writes it while it serves (each
// request carries its proxy in its context). Every read and write of the
// program goes through here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cindral::platform {

// The variable's value; nullopt when unset.
std::optional<std::string> Getenv(std::string_view name);
// The value, or an empty text when unset.
std::string GetenvOr(std::string_view name, std::string_view fallback = {});
// Sets the variable (also to an empty value). With overwrite false a variable
// that is set keeps its value.
void Setenv(std::string_view name, std::string_view value, bool overwrite = true);
void Unsetenv(std::string_view name);
// Several variables set as one change, in order: readers see all or none.
void SetenvAll(const std::vector<std::pair<std::string, std::string>>& values);
// Every "NAME=value" entry, copied in one piece: what a child is given.
std::vector<std::string> EnvironmentSnapshot();
// The values of names, read in one piece (nullopt for an unset one).
std::vector<std::optional<std::string>> GetenvAll(const std::vector<std::string_view>& names);

}  // namespace cindral::platform
