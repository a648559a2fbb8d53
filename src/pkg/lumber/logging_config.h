// Logger settings; the settings record embeds this as its LogConfig field.
#pragma once

#include <string>

namespace cindral::lumber {

struct LoggingConfig {
  bool EnableConsole = true;
  bool ConsoleJSONFormat = false;  // JSON lines instead of bare messages
  std::string ConsoleLevel = "info";
  bool EnableFile = true;
  bool FileJSONFormat = true;
  std::string FileLevel = "debug";
  std::string FileLocation = "./cindral-cli.log";
};

}  // namespace cindral::lumber
