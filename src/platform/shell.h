// Which shell runs a command line, and how arguments are quoted for it so
// that an argument is never read as shell syntax.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cindral::platform {

enum class ShellKind { kPosix, kPowerShell, kCmd };

struct ShellChoice {
  std::string program;  // the name or path to look up
  ShellKind kind = ShellKind::kPosix;
};

// The shell for a requested name; empty means the system's default ("cmd.exe"
// on Windows, "/bin/sh" here). Here "cmd.exe" maps to "/bin/sh", and
// "powershell.exe" to "pwsh" when that is installed, else to "/bin/sh".
ShellChoice ChooseShell(std::string_view requested);

// The arguments after the shell program that run command followed by args.
// The command is shell text as given; each further argument is quoted so that
// it reaches the command as one word.
std::vector<std::string> ShellArguments(ShellKind kind, std::string_view command,
                                        const std::vector<std::string>& args);

// word quoted for a shell of kind, so that it stays one literal word.
std::string QuoteWord(ShellKind kind, std::string_view word);
// A program path as the first word of a command line for a shell of kind:
// quoted, and for PowerShell behind the call operator (a quoted text alone is
// a value there, not a command).
std::string CommandWord(ShellKind kind, std::string_view program);

// A word in POSIX single quotes (a single quote inside becomes '\'').
std::string QuotePosix(std::string_view word);
// A word in PowerShell single quotes (a single quote inside is doubled).
std::string QuotePowerShell(std::string_view word);
// A word quoted as the Microsoft C runtime parses a command line.
std::string QuoteWindowsArgument(std::string_view word);

}  // namespace cindral::platform
