// Reading and decoding project documents for the reader, ahead of its walk on
// a few threads. The walk names the files it will need (modules, the
// repository documents of dependencies it has queued) and later takes each
// one in its own order; a file not asked for ahead is read when taken. Loads
// log nothing and a load's outcome depends only on the file, so what the
// walk sees is the same whichever thread read it and when.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "depparser/java/pom/pom.h"
#include "pkg/core/work_queue.h"

namespace cindral::depparser::java::pom {

// The parts joined by "/" and lexically cleaned; empty parts are left out,
// so an unset variable makes the path relative to the working folder.
std::string JoinPath(std::initializer_list<std::string_view> parts);

// Real paths of files (links resolved), else their cleaned absolute paths.
// The folders' real paths are remembered, as most documents share their
// upper folders; safe to use from several threads.
class realPaths {
 public:
  std::string Of(const std::string& file);

 private:
  std::optional<std::string> folder(const std::string& absolute_folder);

  std::mutex mu_;
  std::unordered_map<std::string, std::optional<std::string>> folders_;  // absolute folder to its real path
};

// One document read: its content and file, or the error the reader reports.
struct loadedDocument {
  errs::Result<pom> doc;
  std::string real;  // the real path of the file read; "" on failure
};

class documentLoader {
 public:
  // Files read ahead and not yet taken are at most this many; further
  // requests for files are read when taken.
  static constexpr std::size_t kMaxAhead = 16384;

  documentLoader();
  ~documentLoader();  // loads not started are dropped; running ones end first
  documentLoader(const documentLoader&) = delete;
  documentLoader& operator=(const documentLoader&) = delete;

  // Starts reading path in the background (folder: a folder means its
  // pom.xml) unless it is already under way or too many wait.
  void Prefetch(const std::string& path, bool folder);
  // The document at path: the one read ahead (waited for when still being
  // read), else read now on the calling thread.
  loadedDocument Take(const std::string& path, bool folder);

  realPaths& RealPaths() { return paths_; }

 private:
  struct entry {
    bool started = false;  // claimed by a worker or by Take
    bool done = false;
    std::optional<loadedDocument> value;
  };
  static std::string Key(const std::string& path, bool folder) { return (folder ? "d" : "f") + path; }
  loadedDocument Load(const std::string& path, bool folder);

  realPaths paths_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, std::shared_ptr<entry>> entries_;  // guarded by mu_
  bool closing_ = false;                                              // guarded by mu_
  core::WorkQueue workers_;  // last: joined before the rest goes
};

}  // namespace cindral::depparser::java::pom
