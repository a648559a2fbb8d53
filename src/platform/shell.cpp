/*
 * Maps a requested shell name to a program and a ShellKind, and builds the argument list and
 * quoted words for it. ChooseShell compares the lower-cased base name: on Windows every
 * non-PowerShell name runs as cmd; elsewhere cmd names become "/bin/sh" and PowerShell names
 * become "pwsh" when LookPath finds it. ShellArguments hands cmd its arguments as separate words;
 * for the other kinds it appends them quoted to the script. QuoteWord and CommandWord dispatch to
 * the three quoting functions.
 */
#include "platform/shell.h"

#include <algorithm>
#include <cctype>

#include "platform/process.h"
#include "pkg/utils/text.h"

namespace cindral::platform {
namespace {

std::string BaseName(std::string_view path) {
  // Both separators are cut at, so a Windows path yields its base name on any platform.
  size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

bool IsPowerShellName(const std::string& base) {
  return base == "powershell.exe" || base == "powershell" || base == "pwsh" || base == "pwsh.exe";
}

bool IsCmdName(const std::string& base) { return base == "cmd.exe" || base == "cmd"; }

}  // namespace

ShellChoice ChooseShell(std::string_view requested) {
  // Lower-cased, so that "PowerShell.EXE" matches too.
  std::string base = utils::ToLower(BaseName(requested));
#if defined(_WIN32)
  if (requested.empty()) return {"cmd.exe", ShellKind::kCmd};
  if (IsPowerShellName(base)) return {std::string(requested), ShellKind::kPowerShell};
  if (IsCmdName(base)) return {std::string(requested), ShellKind::kCmd};
  return {std::string(requested), ShellKind::kCmd};
#else
  if (requested.empty() || IsCmdName(base)) return {"/bin/sh", ShellKind::kPosix};
  if (IsPowerShellName(base)) {
    // Without pwsh on the PATH, a PowerShell request falls back to "/bin/sh".
    if (LookPath("pwsh")) return {"pwsh", ShellKind::kPowerShell};
    return {"/bin/sh", ShellKind::kPosix};
  }
  return {std::string(requested), ShellKind::kPosix};
#endif
}

std::vector<std::string> ShellArguments(ShellKind kind, std::string_view command,
                                        const std::vector<std::string>& args) {
  switch (kind) {
    case ShellKind::kCmd: {
      // cmd.exe reads its own command line; the process layer quotes each word.
      std::vector<std::string> out{"/c", std::string(command)};
      out.insert(out.end(), args.begin(), args.end());
      return out;
    }
    case ShellKind::kPowerShell: {
      std::string script(command);
      for (const auto& a : args) script += " " + QuotePowerShell(a);
      return {"-NoProfile", "-NonInteractive", "-Command", script};
    }
    case ShellKind::kPosix:
    default: {
      std::string script(command);
      for (const auto& a : args) script += " " + QuotePosix(a);
      return {"-c", script};
    }
  }
}

std::string QuoteWord(ShellKind kind, std::string_view word) {
  switch (kind) {
    case ShellKind::kPowerShell:
      return QuotePowerShell(word);
    case ShellKind::kCmd:
      return QuoteWindowsArgument(word);
    case ShellKind::kPosix:
    default:
      return QuotePosix(word);
  }
}

std::string CommandWord(ShellKind kind, std::string_view program) {
  if (kind == ShellKind::kPowerShell) return "& " + QuotePowerShell(program);
  return QuoteWord(kind, program);
}

std::string QuotePosix(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    // The quote closes the quoted run, an escaped quote follows, and the run reopens. For example,
    // it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += "'";
  return out;
}

std::string QuotePowerShell(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') out += "''";
    else out += c;
  }
  out += "'";
  return out;
}

std::string QuoteWindowsArgument(std::string_view word) {
  if (word.empty()) return "\"\"";
  // Quotes are added only around words with a space or tab; an empty word becomes "" so that it
  // still counts as an argument.
  bool needs_quotes = word.find_first_of(" \t") != std::string_view::npos;
  std::string out;
  if (needs_quotes) out += '"';
  size_t slashes = 0;
  for (char c : word) {
    if (c == '\\') {
      // Backslashes are counted and held until the next character decides how many are written.
      // For example, a\"b becomes a\\\"b.
      ++slashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled, and the quote is escaped.
      out.append(slashes * 2 + 1, '\\');
      out += '"';
    } else {
      out.append(slashes, '\\');
      out += c;
    }
    slashes = 0;
  }
  // Backslashes before the closing quote are doubled too.
  out.append(needs_quotes ? slashes * 2 : slashes, '\\');
  if (needs_quotes) out += '"';
  return out;
}

}  // namespace cindral::platform
