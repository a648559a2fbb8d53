// Reader of ".env" files: NAME=value lines, "#" comments, optional "export ",
// single- or double-quoted values (double quotes take \n \r \t \\ \" escapes and
// may span lines).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "pkg/errs/error.h"

namespace cindral::secretsmanager {

errs::Result<std::map<std::string, std::string>> ParseDotEnv(std::string_view text);
// The file at path read and parsed; a read failure comes back as the system's text.
errs::Result<std::map<std::string, std::string>> ReadDotEnvFile(const std::string& path);

}  // namespace cindral::secretsmanager
