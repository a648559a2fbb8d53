// Command lines built from the system's own small tools, for steps that hand a
// command to the test runner of this machine.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cindral::platform {

// A shell command that prints the named file to standard output ("type <file>"
// with the Windows command interpreter, "cat <file>" here). file must be a
// plain name without shell syntax; callers pass fixed names only.
std::string PrintFileCommand(std::string_view file);

// The file name of a Gradle build's wrapper script in the project folder
// ("gradlew.bat" on Windows, "gradlew" here).
std::string_view GradleWrapperName();

// The program and leading arguments that run the wrapper script at
// wrapper_path (a full path) in its project folder: "cmd.exe" "/c"
// "gradlew.bat" on Windows; here "/bin/sh" with the path, so a missing
// execute bit does not matter.
std::pair<std::string, std::vector<std::string>> GradleWrapperCommand(const std::string& wrapper_path);

}  // namespace cindral::platform
