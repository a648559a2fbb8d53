// The running program itself: its own file and its arguments, and a restart
// that waits for the new process while passing stop signals on to it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/leftovers.h"
#include "pkg/errs/error.h"
#include "platform/process.h"

namespace cindral::platform {

// The process entry keeps its arguments (argv[0] first) for a later restart.
void KeepProcessArguments(int argc, char** argv);
const std::vector<std::string>& ProcessArguments();

// The absolute path of the file this process runs from, as the system knows it
// (never argv[0] resolved against the working directory). Fails once that file
// has been replaced or removed, so callers that replace it ask first.
errs::Result<std::string> ExecutablePath();

// Starts the program and waits for it, as this process's last work. From the
// call on, until this process ends, a stop signal sent to this process never
// ends it: while the child runs, the signal is passed on to the child (see
// StopForwarding: one typed at the terminal already reaches the child, which
// shares our process group); one that comes before the child's id is known
// is passed on once it is; one that comes after the child has ended, or when
// it could not start, is dropped, as this process ends with that outcome.
errs::Result<ExitStatus> RunForwardingSignals(const ProcessOptions& options);

// The new content of a file, written to a private temporary file beside it
// (mode 0700) and put in its place by Commit in one step. Until then the
// target is untouched; the temporary file is removed unless committed, also
// when this process is stopped or killed meanwhile (core::RemovedOnForcedEnd).
class ReplacementFile {
 public:
  static errs::Result<ReplacementFile> Create(const std::string& target);

  const std::string& Path() const { return file_.Path(); }
  // Appends data; an error leaves the file to be removed.
  errs::error Write(std::string_view data);
  // Flushes the content to disk, gives it the target's permission bits and
  // renames it over the target.
  errs::error Commit();

 private:
  explicit ReplacementFile(core::FileBeside file, std::string target)
      : file_(std::move(file)), target_(std::move(target)) {}
  core::FileBeside file_;
  std::string target_;
  bool open_ = true;
};

// Creates the file or empties it, never following a symbolic link at path.
errs::error CreateOrTruncateNoFollow(const std::string& path, int mode);

}  // namespace cindral::platform
