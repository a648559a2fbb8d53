// Files that must not outlive a process ended by force. Their owners remove
// them on every ordinary way out (a half-written archive, the temporary copy
// of a job file being saved, an encrypted secrets file); when the process
// gives up on its tasks instead (a second stop signal, a stop that ran out of
// time), those owners never get to clean up, so the end of the process
// removes what is still registered here. A process killed outright cannot:
// a file registered once it exists is also handed to the process keeper
// (platform::KeeperRemovesAtEnd), which removes it after such an end.
#pragma once

#include <cstdint>
#include <string>

namespace cindral::core {

// Registers one file while it lives; it never removes the file itself.
// Register a file once it exists, so the keeper can be told which file it is.
class RemovedOnForcedEnd {
 public:
  RemovedOnForcedEnd() = default;
  // path as the process names it (relative to the working folder at the
  // time of the forced end unless absolute).
  explicit RemovedOnForcedEnd(const std::string& path);
  // name inside the folder open as dir_fd (a copy of the descriptor is held),
  // so the file is removed from that folder even if a path to it has changed.
  RemovedOnForcedEnd(int dir_fd, const std::string& name);
  ~RemovedOnForcedEnd();
  RemovedOnForcedEnd(RemovedOnForcedEnd&& other) noexcept;
  RemovedOnForcedEnd& operator=(RemovedOnForcedEnd&& other) noexcept;
  RemovedOnForcedEnd(const RemovedOnForcedEnd&) = delete;
  RemovedOnForcedEnd& operator=(const RemovedOnForcedEnd&) = delete;

  // The file is no longer this process's to remove (kept, renamed, removed).
  void Release();

 private:
  std::uint64_t id_ = 0;
};

// Removes every registered file, never following a link, and forgets them.
// For the forced end, right before the process ends without running its
// owners' clean-up.
void RemoveFilesLeftByForcedEnd();

}  // namespace cindral::core
