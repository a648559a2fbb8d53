// Processes that a test started through the client, found by a text of their
// command line that is unique to the test (a sleep of an odd length), and
// killed when the test ends if a fault left them running.
#pragma once

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/files.h"

namespace cindral::testsupport {

// A running process found by a text of its command line.
struct MarkedProcess {
  pid_t pid = 0;
  std::string cmdline;  // its arguments joined by blanks
};

// The running processes whose command line holds marker (a zombie's is empty).
inline std::vector<MarkedProcess> ProcessesMarked(const std::string& marker) {
  std::vector<MarkedProcess> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = ReadFile(e.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(marker) != std::string::npos) out.push_back({std::stoi(name), cmdline});
  }
  return out;
}

// The running processes marked by any of markers, each once.
inline std::vector<MarkedProcess> ProcessesMarked(const std::vector<std::string>& markers) {
  std::vector<MarkedProcess> out;
  for (const auto& m : markers) {
    for (auto& p : ProcessesMarked(m)) {
      if (std::none_of(out.begin(), out.end(), [&](const MarkedProcess& q) { return q.pid == p.pid; })) {
        out.push_back(std::move(p));
      }
    }
  }
  return out;
}

// Whether each marker is the start of a running process's command line: the
// marked program itself runs, not only a shell whose command names it.
inline bool AllRunning(const std::vector<std::string>& markers) {
  return std::all_of(markers.begin(), markers.end(), [](const std::string& m) {
    const auto found = ProcessesMarked(m);
    return std::any_of(found.begin(), found.end(), [&](const MarkedProcess& p) { return p.cmdline.starts_with(m); });
  });
}

inline std::string Listed(const std::vector<MarkedProcess>& processes) {
  std::string out;
  for (const auto& p : processes) out += std::to_string(p.pid) + ": " + p.cmdline + "\n";
  return out;
}

// Kills, when it goes, what a case left running of its marked commands.
class KillMarkedAtEnd {
 public:
  explicit KillMarkedAtEnd(std::vector<std::string> markers) : markers_(std::move(markers)) {}
  ~KillMarkedAtEnd() {
    for (const auto& p : ProcessesMarked(markers_)) ::kill(p.pid, SIGKILL);
  }
  KillMarkedAtEnd(const KillMarkedAtEnd&) = delete;
  KillMarkedAtEnd& operator=(const KillMarkedAtEnd&) = delete;

 private:
  std::vector<std::string> markers_;
};

}  // namespace cindral::testsupport
