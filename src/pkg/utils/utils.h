// Small stateless helpers shared across the program: a path trie, byte counts,
// ZIP extraction, random letters, list helpers, file tests, a walk for files
// with an extension, free ports, the location of downloaded tools and "**"
// glob matching.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errs/error.h"
#include "platform/unique_fd.h"

namespace cindral::config {
struct Config;
}
namespace cindral::lumber {
class Logger;
}

namespace cindral::utils {

// ---- Path trie ------------------------------------------------------------
// A level not known yet.
inline constexpr int kUnknownLevel = 1000000007;

// One node of a path trie; Level is the least number of steps from this node
// down to the end of a path added through it (0 where a path ends).
struct FileSystem {
  std::map<std::string, std::shared_ptr<FileSystem>> Childs;
  int Level = kUnknownLevel;
  std::string Name;

  FileSystem() = default;
  FileSystem(const FileSystem&) = default;
  FileSystem(FileSystem&&) = default;
  FileSystem& operator=(const FileSystem&) = default;
  FileSystem& operator=(FileSystem&&) = default;
  // Frees the nodes below without a call per level.
  ~FileSystem();
};

// Adds components[index..] below childs; returns the level of the node of
// components[index], or -1 when index is past the end.
int BuildFileSystemTree(std::map<std::string, std::shared_ptr<FileSystem>>& childs,
                        const std::vector<std::string>& components, size_t index);
// The "/"-joined paths of the highest nodes with Level 1 below node (node
// itself included), each prefixed by prefix: the folders that directly hold
// the end of an added path.
std::vector<std::string> FindFirstLevelFolderPaths(const FileSystem* node, const std::vector<std::string>& prefix,
                                                   int depth);

// ---- Texts and lists --------------------------------------------------------
// "999 B", "1.50 kB", "1.23 MB" ... (powers of 1000).
std::string ByteCountSI(int64_t b);
// n letters drawn uniformly from a-z and A-Z with the system's random source.
std::string RandSeq(int n);
bool Contains(const std::vector<std::string>& list, std::string_view s);
// s cut to at most length characters from start, counted in UTF-8 characters.
std::string Substr(std::string_view s, size_t start, size_t length);
// True unless type is "html", "json", "xml" or "zip".
bool IsInvalidReportType(std::string_view type);
// True for the stage statuses whose logs can be downloaded.
bool IsStageLogsAvailableStatus(std::string_view status);

template <class T>
T Min(T a, T b) {
  return b < a ? b : a;
}
template <class T>
T Max(T a, T b) {
  return a < b ? b : a;
}
template <class T, class Pred>
std::vector<T> Filter(const std::vector<T>& items, Pred keep) {
  std::vector<T> out;
  for (const auto& item : items) {
    if (keep(item)) out.push_back(item);
  }
  return out;
}
template <class K, class V, class C>
std::vector<K> Keys(const std::map<K, V, C>& m) {
  std::vector<K> out;
  out.reserve(m.size());
  for (const auto& entry : m) out.push_back(entry.first);
  return out;
}
template <class T, class F>
auto Map(const std::vector<T>& items, F f) {
  std::vector<std::decay_t<decltype(f(items.front()))>> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(f(item));
  return out;
}
// The list without repeats, first occurrences kept in order.
template <class T>
std::vector<T> RemoveDuplicates(const std::vector<T>& items) {
  std::set<T> seen;
  std::vector<T> out;
  for (const auto& item : items) {
    if (seen.insert(item).second) out.push_back(item);
  }
  return out;
}

// ---- Files ------------------------------------------------------------------
// Creates or empties the file (0666), writes text.
errs::error CreateAndWriteFile(const std::string& path, std::string_view text);
// Removes the file when FileExists says so; a missing path or a folder is left alone.
errs::error DeleteFile(const std::string& path);
// True when path exists and is not a folder.
bool FileExists(const std::string& path);

// The whole content of a regular file. A folder, device or pipe is refused
// ("read <path>: Is a directory" / "Invalid argument") instead of blocking, and
// so is a file longer than max_bytes ("read <path>: file is larger than N bytes").
errs::Result<std::string> ReadRegularFile(const std::string& path,
                                          std::size_t max_bytes = std::numeric_limits<std::size_t>::max());
// ReadRegularFile of path relative to the open folder dir_fd, opened with
// open_flags added (O_NOFOLLOW, say).
errs::Result<std::string> ReadRegularFileAt(int dir_fd, const std::string& path, std::size_t max_bytes,
                                            int open_flags);
// A regular file open for reading, and its size when it was opened: a reader
// can weigh the file before taking it in. Opening refuses what
// ReadRegularFile refuses, with the same errors.
class RegularFile {
 public:
  static errs::Result<RegularFile> Open(const std::string& path);
  // path relative to the open folder dir_fd, opened with open_flags added.
  static errs::Result<RegularFile> OpenAt(int dir_fd, const std::string& path, int open_flags);
  std::uint64_t Size() const { return size_; }
  // The whole content, as long as it holds no more than max_bytes (also
  // when it grew since it was opened); otherwise "read <path>: file is
  // larger than N bytes".
  errs::Result<std::string> ReadAll(std::size_t max_bytes);

 private:
  RegularFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  platform::UniqueFd fd_;
  std::uint64_t size_ = 0;
  std::string path_;
};

// The extension of path's base name: from its last "." to the end, or "".
std::string Extension(std::string_view path);
// Calls visit for root and every entry below it, depth first, a folder before
// its entries, names in bytewise order within each folder, following no link.
// path is root joined with the names by "/" (root itself as given); is_dir
// tells a folder (not a link to one). Failing to look at root or to list a
// folder ends the walk with "lstat %s: %s", "open %s: %s" or
// "readdirent %s: %s".
using LexicalVisit = std::function<void(std::string_view path, std::string_view name, bool is_dir)>;
errs::error WalkLexical(const std::string& root, const LexicalVisit& visit);
// WalkLexical where visit also says whether to go below a folder: false
// leaves out everything below it (its answer for other entries is ignored).
// With skip, a folder below root that cannot be listed is given to skip; when
// it answers true, the walk leaves that folder out and goes on.
using PrunedVisit = std::function<bool(std::string_view path, std::string_view name, bool is_dir)>;
using WalkSkip = std::function<bool(const errs::error& err)>;
errs::error WalkPruned(const std::string& root, const PrunedVisit& visit, const WalkSkip& skip = {});
// Every path below folder (itself included, in the order of WalkLexical)
// whose base name's extension (from the last ".") equals ext exactly. A walk
// failure ends the walk with that failure.
errs::Result<std::vector<std::string>> FindFilesWithExt(const std::string& folder, std::string_view ext);
// Extracts the archive below dest; returns the written paths and the first
// failure. An entry that would land outside dest fails with "%s: illegal file
// path"; stored setuid, setgid and sticky bits are dropped.
std::pair<std::vector<std::string>, errs::error> Unzip(const std::string& archive, const std::string& dest);

// ---- Processes and tools ----------------------------------------------------
// count TCP ports that were free at the moment of asking; on failure the ports
// found so far and the failure (also logged as "ERR::NET::PORT").
std::pair<std::vector<int>, errs::error> GetFreePorts(int count, lumber::Logger* logger);
// The file name suffix of executables on this system ("" here, ".exe" on Windows).
std::string_view ExecutableSuffix();
// Where a downloaded tool lives: the work folder ".cindral" of the target
// directory, the name and the executable suffix. With "CLI_DOCKER_MODE" =
// "true", the bare name when running it with "--version" works (it is then
// found on PATH), else the work-folder path without suffix.
std::string GetDependencyBinaryPath(config::Config* cfg, const std::string& name);

// ---- Glob -------------------------------------------------------------------
// Whether pattern matches the whole of path: "*" any run of characters within a
// folder name, "?" one such character, "[...]" a class ("!" or "^" negates,
// ranges a-z), "{a,b}" alternatives, "\" escapes, and "**" as a whole path
// component any number of folders. A malformed pattern is an error.
errs::Result<bool> GlobMatch(std::string_view pattern, std::string_view path);
// True when patterns is empty or any pattern matches path (malformed ones never do).
bool IsGlobMatch(std::string_view path, const std::vector<std::string>& patterns, lumber::Logger* logger);

}  // namespace cindral::utils
