// Child processes: start with an argument vector in a process group of their
// own, copy their output as it comes, and stop the whole group on request or
// when this program dies.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errs/error.h"

namespace cindral::platform {

enum class StdioMode { kNull, kInherit, kPipe };

struct ProcessOptions {
  std::string path;               // the program file, as found by LookPath
  std::vector<std::string> argv;  // argv[0] first
  std::vector<std::string> env;   // NAME=value entries; empty: the program's own environment
  std::string cwd;                // empty: the program's working directory
  StdioMode in = StdioMode::kNull;
  StdioMode out = StdioMode::kPipe;
  StdioMode err = StdioMode::kPipe;
  // A process group of its own (killed as a whole). A child that reads the
  // terminal, such as the restarted program, stays in ours.
  //
  // Such a group is also watched from outside this process: when this process
  // ends before it has reaped the child, however it ends (SIGKILL included),
  // a small keeper process stops the group as a stop request would (see
  // kill_grace), giving it at least 1 s after a stop signal other than
  // SIGKILL. A process that moves to a session or group of its own (setsid,
  // a script with job control, "set -m") is out of reach.
  bool own_group = true;
  // On a stop: above zero, stop_signal to the group first and SIGKILL when
  // the child has not ended within this time; zero, SIGKILL at once.
  std::chrono::milliseconds kill_grace{0};
  // SIGINT asks a run of this program to wind down as Ctrl-C does.
  int stop_signal = SIGTERM;
  // The child starts with SIGPIPE blocked, so a write into a pipe that nobody
  // reads any more fails instead of ending it: a run of this program that
  // outlives the reader of its output can still wind down.
  bool ignore_broken_pipe = false;
  // The child is killed when the thread that started it ends (with this
  // process, however it ends); that thread must wait for the child, as
  // Wait does.
  bool die_with_parent = false;
};

struct ExitStatus {
  bool exited = false;  // ended by exiting (not by a signal)
  int code = -1;        // the exit code when exited, else -1
  int signal = 0;       // the terminating signal, 0 when none
  bool killed = false;  // the group was killed because a stop was requested
};

// Receives each piece of piped output: stream 1 is standard output, 2 standard error.
using OutputSink = std::function<void(int stream, std::string_view chunk)>;

// Owns a started child. Destroying a child that still runs kills its group and
// reaps it, so no process outlives its owner unnoticed.
class Process {
 public:
  Process() = default;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  int Pid() const { return pid_; }

  // Copies piped output to sink until every writer has closed the pipes and the
  // child has ended, then reaps it. When stop is requested first, the child's
  // whole process group is stopped (see kill_grace). sink may be empty (output
  // discarded).
  errs::Result<ExitStatus> Wait(std::stop_token stop, const OutputSink& sink);

  // Sends SIGKILL to the child's process group (the child alone when it has
  // none of its own) while the child is not reaped.
  void KillGroup();

 private:
  friend errs::Result<Process> StartProcess(const ProcessOptions& options);
  void Close();
  // Releases the keeper's watch, then reaps the ended child (its wait
  // status): while it is not reaped, its id, and so its group's, cannot be
  // taken by another process.
  errs::Result<int> Reap();

  int pid_ = 0;
  bool own_group_ = true;
  std::chrono::milliseconds kill_grace_{0};
  int stop_signal_ = SIGTERM;
  bool watched_ = false;  // the keeper watches the group
  bool reaped_ = true;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

// Starts the keeper of this program's child groups now, while the program is
// still small: the keeper is a fork of it and holds on to the memory the
// program had at that moment for as long as it lives, so one forked from a
// server after large work would keep that work's memory from going back to
// the system. Without this call the keeper starts with the first child.
void StartChildKeeper();

// Which file a name named when the program took it: its device and inode,
// and whether it is a folder.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool folder = false;
};

// What name names now in the folder open as folder_fd, never through a link:
// a regular file or a folder; anything else is an error.
errs::Result<FileIdentity> IdentityAt(int folder_fd, const std::string& name);

// Removes name from the folder open as folder_fd only while it still names
// that very file (a folder: that very folder, and only when it is empty),
// never through a link. Async-signal-safe. 0 when removed, ESTALE when the
// name now names something else (left as it is), else the errno of the
// failure (ENOENT: nothing there; ENOTEMPTY: a folder with something in it).
int RemoveIfSame(int folder_fd, const char* name, const FileIdentity& id) noexcept;

// The files a forced end removes (core::RemovedOnForcedEnd) are also handed
// to the keeper, which outlives this program: when the program ends without
// having taken a file back (KeeperForgetsFile), however it ends (SIGKILL
// included), the keeper removes it as RemoveIfSame does, after the stop
// signals of the groups it holds, files before folders. name is a name
// inside the folder open as folder_fd (the keeper holds a copy of the
// descriptor); file is the caller's number for it, unique in this process.
// Fails when no keeper can be told.
errs::error KeeperRemovesAtEnd(std::uint64_t file, int folder_fd, const std::string& name, const FileIdentity& id);
void KeeperForgetsFile(std::uint64_t file);

// Starts the program in a new process group. A missing working directory or a
// program that cannot be run is a start failure.
errs::Result<Process> StartProcess(const ProcessOptions& options);

// Finds a program: a name with a folder part is checked at that place only,
// any other name in the folders of PATH.
errs::Result<std::string> LookPath(std::string_view name);
// Like LookPath, but empty and relative PATH entries (which name the working
// folder) are passed over, so a program shipped inside the project being
// examined is never picked by accident.
errs::Result<std::string> LookPathAbsolute(std::string_view name);
errs::Result<std::string> LookPathIn(std::string_view name, bool absolute_only);

// The user's private temporary folder, made (0700) when missing; refused
// unless it is a real folder of this user that nobody else can enter.
errs::Result<std::string> EnsurePrivateFolder();
// Where CreatePrivateLogFile puts the file name ("" for an unusable name).
std::string PrivateLogFilePath(std::string_view name);
// Creates (or empties) the file name in the user's private temporary folder
// (mode 0700, checked to be ours) with mode 0600, never following a symbolic
// link. Only the base name of name is used. Returns the file's path.
errs::Result<std::string> CreatePrivateLogFile(std::string_view name);
// Creates a new file with a unique name starting with prefix (its base name)
// in the user's private temporary folder, mode 0600. Returns its path and an
// open descriptor for writing, which the caller closes with CloseFile.
errs::Result<std::pair<std::string, int>> CreatePrivateTempFile(std::string_view prefix);
// Opens an existing log file for appending, never following a symbolic link.
// Returns a descriptor the caller closes with CloseFile.
errs::Result<int> OpenLogForAppend(const std::string& path);
// Writes all of data to the descriptor; false on failure.
bool WriteAll(int fd, std::string_view data);
void CloseFile(int fd);

}  // namespace cindral::platform
