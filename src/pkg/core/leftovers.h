// Files that must not outlive the run that made them (a half-written
// archive, the temporary copy of a job file being saved, an encrypted
// secrets file, a discovery script, a folder made to hold one of them).
// Their owners remove them on every ordinary way out; when the process gives
// up on its tasks instead (a second stop signal, a stop that ran out of
// time), those owners never get to clean up, so the end of the process
// removes what is still registered here. A process killed outright cannot:
// each registered file is also handed to the process keeper
// (platform::KeeperRemovesAtEnd), which removes it after such an end.
//
// Whoever removes it, only the very file the run made goes: it is known by
// its folder (held open), its name there and its identity (device and
// inode), so a file renamed into its place, a link, or a folder moved away
// and replaced by another holding the same name are all left alone.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "pkg/errs/error.h"
#include "platform/unique_fd.h"

namespace cindral::core {

class CreatedFile;

// Registers one file or folder while it lives; it never removes it by itself.
class RemovedOnForcedEnd {
 public:
  RemovedOnForcedEnd() = default;
  // What name names now inside the folder open as dir_fd (a copy of the
  // descriptor is held): a regular file, or a folder, which goes only once
  // it is empty. Registers nothing for anything else, or when name is gone.
  RemovedOnForcedEnd(int dir_fd, const std::string& name);
  // The same for path, whose folder is opened now.
  explicit RemovedOnForcedEnd(const std::string& path);
  ~RemovedOnForcedEnd();
  RemovedOnForcedEnd(RemovedOnForcedEnd&& other) noexcept;
  RemovedOnForcedEnd& operator=(RemovedOnForcedEnd&& other) noexcept;
  RemovedOnForcedEnd(const RemovedOnForcedEnd&) = delete;
  RemovedOnForcedEnd& operator=(const RemovedOnForcedEnd&) = delete;

  // Whether a file is registered.
  explicit operator bool() const { return id_ != 0; }

  // Removes the file now, while its name still names it, and forgets it; a
  // folder goes only when empty (one that is not is left, with no error). An
  // error when nothing is registered, the name is gone or names something
  // else now (which is left as it is), or the removal failed.
  errs::error Remove();

  // The file is no longer this process's to remove (kept, renamed, removed).
  void Release();

 private:
  friend errs::Result<CreatedFile> CreateFileRemovedOnForcedEnd(int, const std::string&, const std::string&, int, bool,
                                                              int*);
  friend errs::Result<RemovedOnForcedEnd> MakeFolderRemovedOnForcedEnd(int, const std::string&, const std::string&,
                                                                       int);
  std::uint64_t id_ = 0;
};

// A new file, open for writing, registered from the moment it exists.
class CreatedFile {
 public:
  int Fd() const { return fd_.get(); }
  // Closes the descriptor: 0, or the errno of closing, which can be a write's.
  int Close() { return fd_.Close(); }

  RemovedOnForcedEnd removal;

 private:
  friend errs::Result<CreatedFile> CreateFileRemovedOnForcedEnd(int, const std::string&, const std::string&, int, bool,
                                                              int*);
  platform::UniqueFd fd_;
};

// Creates name (permission bits mode, before the process's mask) in the
// folder open as dir_fd, never through a link. A name already taken is
// refused unless replace is set, which empties an existing regular file
// instead. Errors read "open <shown>: <reason>"; code, when given, receives
// the system's error number (EEXIST: the name is taken).
errs::Result<CreatedFile> CreateFileRemovedOnForcedEnd(int dir_fd, const std::string& name, const std::string& shown,
                                                       int mode, bool replace = false, int* code = nullptr);

// A new file under a temporary name in the folder of target, registered
// from the moment it exists, to be put in target's place by Commit in one
// step (a rename within the folder, so on one disk). Until then target is
// untouched; the temporary file goes unless committed, also when the process
// is stopped or killed meanwhile.
class FileBeside {
 public:
  // mode as for CreateFileRemovedOnForcedEnd; name gives the temporary
  // file's name for each attempt, a name already taken being tried anew (a
  // hundred times at most). Errors read "open <temporary path>: <reason>".
  static errs::Result<FileBeside> Create(const std::string& target, int mode,
                                         const std::function<std::string()>& name);
  FileBeside(FileBeside&&) noexcept = default;
  FileBeside& operator=(FileBeside&&) = delete;
  FileBeside(const FileBeside&) = delete;
  FileBeside& operator=(const FileBeside&) = delete;
  ~FileBeside() { Discard(); }

  int Fd() const { return file_.Fd(); }
  // The temporary file's path, for messages and for reading it back.
  const std::string& Path() const { return path_; }
  // Closes the descriptor: 0, or the errno of closing, which can be a write's.
  int Close() { return file_.Close(); }
  // Renames the file over target: 0, or the errno of the rename. Once
  // committed it is target, no longer a file of this run's to remove.
  int Commit();
  // Removes the temporary file now; nothing once committed.
  void Discard();

 private:
  FileBeside() = default;
  platform::UniqueFd folder_;
  std::string target_name_;
  std::string name_;
  std::string path_;
  CreatedFile file_;
};

// Makes the folder name (permission bits mode, before the process's mask)
// in the folder open as dir_fd, registered from the moment it exists. A name
// already taken is no error: nothing is registered then (the folder is not
// this run's). Errors read "mkdir <shown>: <reason>".
errs::Result<RemovedOnForcedEnd> MakeFolderRemovedOnForcedEnd(int dir_fd, const std::string& name,
                                                              const std::string& shown, int mode);

// Removes every registered file, then every registered folder that is empty,
// each only while its name still names it, and forgets them. For the forced
// end, right before the process ends without running its owners' clean-up:
// from then on no file can be made or registered (a task that tries waits
// for the process's end), and a second call waits likewise.
void RemoveFilesLeftByForcedEnd();

}  // namespace cindral::core
