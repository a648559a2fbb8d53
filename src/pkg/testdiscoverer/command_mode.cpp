// Command mode: the job file's discovery command, run directly or from a
// script file, and the listing of what it found; also the CITS file walk,
// which lists its names the same way.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <source_location>

#include "config/config.h"
#include "pkg/core/leftovers.h"
#include "pkg/errs/errs.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/testdiscoverer/testdiscoverer.h"
#include "pkg/utils/terminal/terminal.h"
#include "pkg/utils/text.h"
#include "pkg/utils/ulid.h"
#include "pkg/utils/utils.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "platform/unique_fd.h"
#include "platform/environment.h"

namespace cindral::testdiscoverer {
namespace {

namespace fs = std::filesystem;

constexpr int kFaint = 2;

// The lines of a discovery listing: four blanks, the text in the faint
// attribute, a line feed. Built in one buffer, since a project may list a
// million tests.
class Listing {
 public:
  explicit Listing(const terminal::TerminalHelper* th) {
    // The helper wraps a text in its attribute and reset, or leaves it alone.
    static constexpr std::string_view kMark = "\x01";
    const std::string wrapped = th ? th->Colored(std::string(kMark), kFaint) : std::string(kMark);
    const std::size_t at = wrapped.find(kMark);
    before_ = "    " + wrapped.substr(0, at);
    after_ = wrapped.substr(at + kMark.size()) + "\n";
  }
  void Reserve(std::size_t lines, std::size_t bytes) { text_.reserve(bytes + lines * (before_.size() + after_.size())); }
  void Add(std::string_view line) {
    text_ += before_;
    text_ += line;
    text_ += after_;
    ++count_;
  }
  void Count(std::size_t n) { count_ += n; }
  std::size_t count() const { return count_; }
  std::string& text() { return text_; }

 private:
  std::string before_, after_, text_;
  std::size_t count_ = 0;
};

// Logs the heading "Test Discovery Result: N" and the listing under it.
void LogListing(lumber::Logger* logger, const terminal::TerminalHelper* th, Listing& listing) {
  const std::string title = gofmt::Sprintf("Test Discovery Result: %d", listing.count());
  std::string message = th ? th->Heading(title) : title;
  message.reserve(message.size() + 1 + listing.text().size());
  message += "\n";
  message += listing.text();
  logger->Write(lumber::Level::kInfo, message, std::source_location::current());
}

// The text of a job-file value as a command line shows it.
std::string PlainText(const yaml::Any& value) {
  if (const std::string* text = value.AsString()) return *text;
  return value.String();
}

struct ScriptForm {
  std::string extension;
  std::string content;
  std::vector<std::string> args;  // after the shell program
};

ScriptForm ScriptFor(platform::ShellKind kind, const std::string& command) {
  switch (kind) {
    case platform::ShellKind::kPowerShell:
      return {".ps1", command + "\nexit $LASTEXITCODE", {"-ExecutionPolicy", "Bypass", "-File"}};
    case platform::ShellKind::kCmd:
      return {".bat", "@echo off\n" + command + "\nexit /b %ERRORLEVEL%", {"/c"}};
    case platform::ShellKind::kPosix:
      break;
  }
  return {"", command + "\nexit $?", {}};
}

// Creates path for writing, failing when anything (a file or a link) is already
// there, so a prepared name in the shared temporary folder is never followed.
// Writes content as the new file name (mode 0600) in folder, never through a
// link; made registers it from the moment it exists.
errs::error WriteNewPrivateFile(const std::string& folder, const std::string& name, const std::string& path,
                                std::string_view content, core::RemovedOnForcedEnd& made) {
  platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errs::New(gofmt::Sprintf("open %s: %s", path, std::strerror(errno)));
  auto created = core::CreateFileRemovedOnForcedEnd(dir.get(), name, path, 0600);
  if (!created) return created.error();
  made = std::move(created->removal);
  if (!platform::WriteAll(created->Fd(), content)) {
    return errs::New(gofmt::Sprintf("write %s: %s", path, std::strerror(errno)));
  }
  if (const int e = created->Close()) return errs::New(gofmt::Sprintf("close %s: %s", path, std::strerror(e)));
  return nullptr;
}

// The system's temporary folder as named, even when it is missing (creating
// the script there then fails and says so).
std::string TempFolder() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (!ec) return dir.string();
  auto named = platform::GetenvOr("TMPDIR");
  return named.empty() ? std::string("/tmp") : named;
}

}  // namespace

std::string AddTargetOS(std::string_view command, std::string_view runson) {
  const std::string tool = "vantler" + std::string(utils::ExecutableSuffix());
  for (std::size_t at = command.find(tool); at != std::string_view::npos; at = command.find(tool, at + 1)) {
    const std::size_t end = at + tool.size();
    const bool whole = end == command.size() || command[end] == ' ' || command[end] == '"' || command[end] == '\'';
    if (!whole) continue;
    if (at == 0) break;
    std::string out;
    if (end == command.size()) {
      out.append(command).append(" --targetOs=").append(runson).append(" ");
      return out;
    }
    out.append(command.substr(0, end + 1)).append(" --targetOs=").append(runson).append(" ");
    out.append(command.substr(end + 1));
    return out;
  }
  return std::string(command);
}

testDiscoverer::testDiscoverer(config::Config* cfg, lumber::Logger* logger, terminal::TerminalHelper* th,
                               std::string cwd)
    : cfg_(cfg), logger_(logger), th_(th), cwd_(std::move(cwd)) {}

std::shared_ptr<testDiscoverer> NewTestDiscoverer(config::Config* cfg, lumber::Logger* logger,
                                                  terminal::TerminalHelper* th) {
  std::string cwd;
  if (cfg) {
    if (auto dir = cfg->GetTargetDirectory()) cwd = *dir;
  }
  return std::make_shared<testDiscoverer>(cfg, logger, th, std::move(cwd));
}

errs::Result<std::vector<std::string>> testDiscoverer::Discover(const core::Context& ctx,
                                                                models::BriselYamlConfig& cfg) {
  const bool dependent = cfg.IsDependentScenariosEnabled();
  std::vector<std::string> tests;
  Listing listing(th_);
  execute::ExecResult run;

  auto entry = cfg.TestDiscovery.find("command");
  if (entry == cfg.TestDiscovery.end()) {
    if (!dependent) return errs::Fail(errs::ErrYmlVal("Command key not found under testDiscovery directive"));
  } else {
    std::string command = PlainText(entry->second);
    std::string rewritten = AddTargetOS(command, cfg.Runson);
    if (rewritten != command) {
      entry->second = rewritten;
      command = std::move(rewritten);
    }
    logger_->Debugf("Test Discovery Command: %s", command);
    if (!entry->second.IsString()) {
      return errs::Fail(errs::ErrTskDsc(gofmt::Sprintf("the testDiscovery command %v is not a text", entry->second)));
    }

    if (cfg_ && cfg_->EnableFileCommandExecution) {
      std::string shell = cfg.Shell;
      auto own = cfg.TestDiscovery.find("shell");
      const std::string* ownShell = own != cfg.TestDiscovery.end() ? own->second.AsString() : nullptr;
      if (ownShell && !ownShell->empty()) {
        logger_->Debugf("Using shell from testDiscovery: %s (overriding yamlConfig: %s)", *ownShell, cfg.Shell);
        shell = *ownShell;
      }
      run = executeCommandInFile(ctx, command, shell);
    } else {
      execute::ExecOptions options;
      options.WriteToBuffer = true;
      options.Cwd = cwd_;
      run = execute::NewExecTask(ctx, command, logger_, {}, options).Run();
    }
    if (run.Error) {
      logger_->Debugf("Stdout: %s", run.Stdout);
      logger_->Debugf("Stderr: %s", run.Stderr);
      return errs::Fail(errs::ErrTskDsc(run.Error));
    }

    // One pass over the output: the tests are the trimmed lines, the listing
    // shows every non-empty line as it came.
    std::string_view out = run.Stdout;
    const std::size_t lines = static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) + 1;
    tests.reserve(lines);
    for (std::size_t start = 0; start < out.size();) {
      std::size_t end = out.find('\n', start);
      if (end == std::string_view::npos) end = out.size();
      std::string_view line = out.substr(start, end - start);
      std::string_view test = utils::TrimSpace(line);
      if (!test.empty()) tests.emplace_back(test);
      start = end + 1;
    }
    if (tests.empty() && !dependent) {
      return errs::Fail(errs::ErrTestDsc("No tests found in test discovery"));
    }
  }

  std::string_view out = run.Stdout;
  listing.Reserve(cfg.TestDiscoveryResult2D.size() + tests.size(), out.size());
  for (const auto& group : cfg.TestDiscoveryResult2D) {
    if (group.empty()) continue;
    listing.Add(group.front() + " (" + gofmt::Sprintf("+%d Dependent Tests", group.size() - 1) + ")");
    listing.Count(group.size() - 1);
  }
  for (std::size_t start = 0; start < out.size();) {
    std::size_t end = out.find('\n', start);
    if (end == std::string_view::npos) end = out.size();
    if (end > start) listing.Add(out.substr(start, end - start));
    start = end + 1;
  }
  LogListing(logger_, th_, listing);
  return tests;
}

execute::ExecResult testDiscoverer::executeCommandInFile(const core::Context& ctx, const std::string& command,
                                                         const std::string& shell) {
  std::string requested = shell;
  if (utils::ToLower(requested) == "bash") {
    logger_->Debugf("Warning: Requested shell 'bash' is not available on Windows platform. Using 'cmd' instead.");
    requested = "cmd";
  }
  // A PowerShell script where PowerShell exists, else a script of the system's
  // own shell (the batch file's place).
  const platform::ShellChoice runner =
      platform::ChooseShell(utils::ToLower(requested) == "powershell" ? "powershell.exe" : "cmd.exe");
  ScriptForm form = ScriptFor(runner.kind, command);
  const std::string folder = TempFolder();
  const std::string name = gofmt::Sprintf("cindral-testdiscovery-%s%s", utils::NewULID(), form.extension);
  const std::string path = (fs::path(folder) / name).string();

  // Removed below on every ordinary way out; a forced end removes it too, and
  // so does the process keeper when the client is killed outright: always
  // this very file, from the folder it was made in.
  core::RemovedOnForcedEnd script;
  if (auto err = WriteNewPrivateFile(folder, name, path, form.content, script)) {
    logger_->Errorf("Failed to create temp file %s: %v", path, err);
    execute::ExecResult failed;
    failed.ExitCode = -1;
    failed.Error = errs::New(gofmt::Sprintf("failed to create temp file: %v", err));
    return failed;
  }
  logger_->Debugf("Created temp file: %s with content: %s", path, command);

  execute::ExecOptions options;
  options.WriteToBuffer = true;
  options.Cwd = cwd_;
  form.args.push_back(path);
  execute::ExecResult result = execute::RunProgram(ctx, runner.program, form.args, options);

  if (auto err = script.Remove()) logger_->Warnf("Failed to remove temp file %s: %v", path, err);
  return result;
}

std::pair<std::vector<std::string>, errs::error> testDiscoverer::discoverCitsTests(const std::string& project_path) {
  std::vector<std::string> names;
  Listing listing(th_);
  errs::error err = utils::WalkLexical(project_path, [&](std::string_view, std::string_view base, bool is_dir) {
    if (is_dir) return;
    std::string name(base);
    name.resize(name.size() - utils::Extension(name).size());
    listing.Add(name);
    names.push_back(std::move(name));
  });
  LogListing(logger_, th_, listing);
  return {std::move(names), err};
}

}  // namespace cindral::testdiscoverer
