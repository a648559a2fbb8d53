/*
 * Mixed helpers for the program's file and process work. A FileSystem trie is filled one path at a
 * time by BuildFileSystemTree, which sets each node's Level from its distance to the end of the
 * inserted path while keeping any smaller Level already there, and FindFirstLevelFolderPaths later
 * collects the nodes at Level 1. Folder walks go from WalkLexical to WalkPruned to WalkBelow,
 * which lists each folder through ListSorted and visits entries in name order. RegularFile opens a
 * name, checks its type and reads it under a size cap; ReadRegularFile and ReadRegularFileAt wrap
 * it.
 */
#include "pkg/utils/utils.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "config/config.h"
#include "pkg/errs/errs.h"
#include "pkg/execute/execute.h"
#include "pkg/global/global.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "platform/platform_info.h"
#include "platform/environment.h"

namespace cindral::utils {
namespace fs = std::filesystem;

FileSystem::~FileSystem() {
  // A trie as deep as its longest path would otherwise be freed one call per
  // level: the nodes this one alone holds are taken apart on a list instead.
  std::vector<std::shared_ptr<FileSystem>> rest;
  for (auto& [name, child] : Childs) rest.push_back(std::move(child));
  Childs.clear();
  while (!rest.empty()) {
    std::shared_ptr<FileSystem> node = std::move(rest.back());
    rest.pop_back();
    // A child also held elsewhere is only released here; one held only by this list has its
    // children moved out first, so its destructor finds nothing left to free.
    if (node && node.use_count() == 1) {
      for (auto& [name, child] : node->Childs) rest.push_back(std::move(child));
      node->Childs.clear();
    }
  }
}

int BuildFileSystemTree(std::map<std::string, std::shared_ptr<FileSystem>>& childs,
                        const std::vector<std::string>& components, size_t index) {
  // An index past the last component returns -1 and changes nothing.
  if (index >= components.size()) return -1;
  // Down the path, making the nodes it lacks, then up again setting levels:
  // one step per component, with no call per level.
  std::vector<FileSystem*> path;
  path.reserve(components.size() - index);
  auto* level = &childs;
  for (size_t i = index; i < components.size(); ++i) {
    auto& node = (*level)[components[i]];
    if (!node) {
      node = std::make_shared<FileSystem>();
      node->Name = components[i];
    }
    path.push_back(node.get());
    level = &node->Childs;
  }
  int below = 0;
  // Each node keeps the smaller of its Level and its distance to this path's end: for a/b/c with
  // no smaller Levels stored, c gets 0, b 1 and a 2, the value returned.
  path.back()->Level = 0;
  // The test i-- > 0 runs the body from size-2 down to 0 without unsigned wrap-around.
  for (size_t i = path.size() - 1; i-- > 0;) {
    below = std::min(below + 1, path[i]->Level);
    path[i]->Level = below;
  }
  return path.front()->Level;
}

std::vector<std::string> FindFirstLevelFolderPaths(const FileSystem* node, const std::vector<std::string>& prefix,
                                                   int) {
  if (!node) return {};
  // One path text grows and shrinks with the walk, and the walk keeps its
  // place in its own list: time and memory grow with the trie, not with the
  // square of its depth.
  std::string joined;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (i) joined += "/";
    joined += prefix[i];
  }
  std::vector<std::string> out;
  // A start node at Level 1 yields only its own prefix path.
  if (node->Level == 1) return {joined};
  struct place {
    const FileSystem* node;
    std::map<std::string, std::shared_ptr<FileSystem>>::const_iterator next;
    size_t length;  // of joined at this node
  };
  std::vector<place> stack{{node, node->Childs.begin(), joined.size()}};
  while (!stack.empty()) {
    place& top = stack.back();
    if (top.next == top.node->Childs.end()) {
      stack.pop_back();
      continue;
    }
    const auto& [key, child] = *top.next++;
    // joined still holds the last sibling's path, so it is cut back to this node's length before
    // the name is added.
    joined.resize(top.length);
    // No slash before the first name when the prefix is empty: children "src" then "pkg" give
    // "src/pkg". Nodes at Level 1 are reported and not entered.
    if (!prefix.empty() || stack.size() > 1) joined += "/";
    joined += key;
    if (!child) continue;
    if (child->Level == 1) {
      out.push_back(joined);
      continue;
    }
    stack.push_back({child.get(), child->Childs.begin(), joined.size()});
  }
  return out;
}

std::string ByteCountSI(int64_t b) {
  constexpr int64_t kUnit = 1000;
  // Negative counts also take this branch.
  if (b < kUnit) return gofmt::Sprintf("%d B", b);
  int64_t div = kUnit;
  int exp = 0;
  // Each loop step divides once more by 1000: 1500 gives "1.50 kB" with no step, 2500000 gives
  // "2.50 MB" after one.
  for (int64_t n = b / kUnit; n >= kUnit; n /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  std::string out = gofmt::Sprintf("%.2f ", static_cast<double>(b) / static_cast<double>(div));
  out += "kMGTPE"[exp];
  out += "B";
  return out;
}

std::string RandSeq(int n) {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string out;
  if (n <= 0) return out;
  out.reserve(static_cast<size_t>(n));
  unsigned char buf[64];
  while (out.size() < static_cast<size_t>(n)) {
    if (RAND_bytes(buf, sizeof buf) != 1) std::abort();  // the system's random source failed
    for (unsigned char c : buf) {
      // 208 = 4 * 52: values above it would favour some letters.
      if (c >= 208) continue;
      out += kLetters[c % 52];
      // Bytes left in the buffer when n letters are reached are dropped.
      if (out.size() == static_cast<size_t>(n)) break;
    }
  }
  return out;
}

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::string Substr(std::string_view s, size_t start, size_t length) {
  // Byte offsets of each UTF-8 character start.
  std::vector<size_t> starts;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  if (start >= starts.size()) return "";
  size_t end_char = std::min(starts.size(), start + length);
  size_t from = starts[start];
  // Characters are counted by their lead bytes: in "héllo" the starts are 0,1,3,4,5, so start 1
  // length 2 gives bytes 1 to 4, "él". A range past the end is cut short.
  size_t to = end_char < starts.size() ? starts[end_char] : s.size();
  return std::string(s.substr(from, to - from));
}

// True for anything other than the four names; the comparison is case-sensitive.
bool IsInvalidReportType(std::string_view type) {
  return type != "html" && type != "json" && type != "xml" && type != "zip";
}

bool IsStageLogsAvailableStatus(std::string_view status) {
  static constexpr std::string_view kStatuses[] = {"failed",      "completed", "skipped", "orvik_error", "timeout",
                                                   "ignored",     "stopped",   "error",   "passed"};
  return std::find(std::begin(kStatuses), std::end(kStatuses), status) != std::end(kStatuses);
}

errs::error CreateAndWriteFile(const std::string& path, std::string_view text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return errs::New(gofmt::Sprintf("open %s: %s", path, std::strerror(errno)));
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // errno is saved before fclose can change it; a close error is reported only when the write
  // itself succeeded.
  int e = errno;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok) return errs::New(gofmt::Sprintf("write %s: %s", path, std::strerror(e)));
  return nullptr;
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  // fs::status follows links; folders and lookup errors both count as absent.
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

errs::error DeleteFile(const std::string& path) {
  // A missing name or a folder is not an error and nothing is removed.
  if (!FileExists(path)) return nullptr;
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return errs::New(gofmt::Sprintf("remove %s: %s", path, ec.message()));
  return nullptr;
}

namespace {

struct DirEntry {
  std::string name;
  bool dir;
};

// The entries of the folder at path ("" for "."), sorted by name; a link is
// never taken for a folder.
errs::error ListSorted(const std::string& path, std::vector<DirEntry>& out) {
  const std::string shown = path.empty() ? "." : path;
  // O_NOFOLLOW makes a link at path fail to open instead of being listed through.
  int fd = ::open(shown.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errs::New(gofmt::Sprintf("open %s: %s", shown, std::strerror(errno)));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return errs::New(gofmt::Sprintf("open %s: %s", shown, std::strerror(e)));
  }
  // closedir also closes fd, which fdopendir took over, on every return below.
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  for (;;) {
    // errno is cleared so a null from readdir can be told apart: the end of the listing leaves it
    // 0, an error sets it.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      // Some file systems give no type in the listing.
      struct stat st {};
      // Looked up relative to the open folder without following links, so a link is listed as a
      // non-folder.
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errs::New(gofmt::Sprintf("lstat %s/%s: %s", shown, name, std::strerror(errno)));
      }
      dir = S_ISDIR(st.st_mode);
    }
    out.push_back(DirEntry{std::string(name), dir});
  }
  if (errno != 0) return errs::New(gofmt::Sprintf("readdirent %s: %s", shown, std::strerror(errno)));
  // Byte order of names, so "B" comes before "a".
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return nullptr;
}

// path: the folder, with room to append names; restored on return.
errs::error WalkBelow(std::string& path, const PrunedVisit& visit, const WalkSkip& skip, bool top) {
  std::vector<DirEntry> entries;
  // A listing error below the root can be dropped by skip, which then leaves that folder out; at
  // the root it is always returned.
  if (auto e = ListSorted(path, entries)) return !top && skip && skip(e) ? nullptr : e;
  const std::size_t base = path.size();
  for (const auto& entry : entries) {
    // With an empty base (root ".") entries are bare names; with root "/" no second slash is
    // added.
    if (base > 0 && path.back() != '/') path += '/';
    path += entry.name;
    // Pre-order: an entry is visited before its contents, and its folder is entered only when
    // visit returns true.
    const bool descend = visit(path, entry.name, entry.dir);
    if (entry.dir && descend) {
      if (auto e = WalkBelow(path, visit, skip, false)) return e;
    }
    // Restores the folder's own path for the next sibling.
    path.resize(base);
  }
  return nullptr;
}

}  // namespace

std::string Extension(std::string_view path) {
  std::string base = fs::path(path).filename().string();
  size_t dot = base.rfind('.');
  // The last dot of the final name, dot included: "a/b.tar.gz" gives ".gz", "a.d/b" gives "".
  return dot == std::string::npos ? "" : base.substr(dot);
}

errs::error WalkLexical(const std::string& root, const LexicalVisit& visit) {
  return WalkPruned(root, [&](std::string_view path, std::string_view name, bool is_dir) {
    visit(path, name, is_dir);
    return true;
  });
}

errs::error WalkPruned(const std::string& root, const PrunedVisit& visit, const WalkSkip& skip) {
  struct stat st {};
  // lstat: a root that is a link is reported as a non-folder and not entered.
  if (::lstat(root.c_str(), &st) != 0) return errs::New(gofmt::Sprintf("lstat %s: %s", root, std::strerror(errno)));
  const bool dir = S_ISDIR(st.st_mode);
  const bool descend = visit(root, fs::path(root).filename().string(), dir);
  if (!dir || !descend) return nullptr;
  // Entries below are named from the root in normal form, "." left out.
  std::string path = fs::path(root).lexically_normal().string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Normal form: "./a/" becomes "a", and "." becomes "" so its entries carry no "./" prefix.
  if (path == ".") path.clear();
  return WalkBelow(path, visit, skip, true);
}

errs::Result<std::vector<std::string>> FindFilesWithExt(const std::string& folder, std::string_view ext) {
  std::vector<std::string> out;
  auto err = WalkLexical(folder, [&](std::string_view path, std::string_view name, bool) {
    auto dot = name.rfind('.');
    // Folders match too; an empty ext never matches, since the part from the dot holds at least
    // the dot.
    if (dot != std::string_view::npos && name.substr(dot) == ext) out.emplace_back(path);
  });
  if (err) return errs::Fail(err);
  return out;
}

std::pair<std::vector<int>, errs::error> GetFreePorts(int count, lumber::Logger* logger) {
  std::vector<int> ports;
  for (int i = 0; i < count; ++i) {
    errs::error failure;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      failure = errs::New(gofmt::Sprintf("listen tcp localhost:0: socket: %s", std::strerror(errno)));
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = 0;
      socklen_t len = sizeof addr;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        failure = errs::New(gofmt::Sprintf("listen tcp localhost:0: %s", std::strerror(errno)));
      } else {
        ports.push_back(ntohs(addr.sin_port));
      }
      ::close(fd);
    }
    // On failure the ports found so far are returned with the error, which is also logged.
    if (failure) {
      if (logger) logger->Errorf("%s", errs::ErrNetFreePort(failure).Text());
      return {ports, failure};
    }
  }
  return {ports, nullptr};
}

std::string_view ExecutableSuffix() { return platform::OSName() == "windows" ? ".exe" : ""; }

std::string GetDependencyBinaryPath(config::Config* cfg, const std::string& name) {
  std::string target = cfg->TargetDirectory;
  // A target directory from GetTargetDirectory takes precedence over the stored field.
  if (auto dir = cfg->GetTargetDirectory()) target = *dir;
  std::string work = (fs::path(target) / global::WorkFolderName / name).string();
  if (platform::GetenvOr("CLI_DOCKER_MODE") == "true") {
    // The tool may be installed in the image; then it is used from PATH.
    // Bounded, so a tool that waits for input cannot hold up the run.
    auto [ctx, cancel] = core::WithTimeout(core::Background(), std::chrono::seconds(60));
    execute::ExecResult r = execute::RunProgram(ctx, name, {"--version"});
    cancel();
    if (!r.Error) return name + std::string(ExecutableSuffix());
    return work;
  }
  return work + std::string(ExecutableSuffix());
}

bool IsGlobMatch(std::string_view path, const std::vector<std::string>& patterns, lumber::Logger*) {
  if (patterns.empty()) return true;
  for (const auto& p : patterns) {
    // A pattern whose GlobMatch result is an error counts as no match; an empty pattern list
    // matches every path.
    auto m = GlobMatch(p, path);
    if (m && *m) return true;
  }
  return false;
}

}  // namespace cindral::utils

namespace cindral::utils {

errs::Result<std::string> ReadRegularFile(const std::string& path, std::size_t max_bytes) {
  return ReadRegularFileAt(AT_FDCWD, path, max_bytes, 0);
}

errs::Result<std::string> ReadRegularFileAt(int dir_fd, const std::string& path, std::size_t max_bytes,
                                            int open_flags) {
  auto file = RegularFile::OpenAt(dir_fd, path, open_flags);
  if (!file) return errs::Fail(file.error());
  return file->ReadAll(max_bytes);
}

namespace {

errs::error FileError(const char* op, const std::string& path, int code) {
  return errs::New(std::string(op) + " " + path + ": " + std::strerror(code));
}

}  // namespace

errs::Result<RegularFile> RegularFile::Open(const std::string& path) { return OpenAt(AT_FDCWD, path, 0); }

errs::Result<RegularFile> RegularFile::OpenAt(int dir_fd, const std::string& path, int open_flags) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the type check below then
  // rejects it.
  int fd = ::openat(dir_fd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | open_flags);
  if (fd < 0) return errs::Fail(FileError("open", path, errno));
  RegularFile file(fd, path);
  struct stat st {};
  // The type is read from the open descriptor, so it is the type of the file actually read, not of
  // whatever the name points to later.
  if (::fstat(fd, &st) != 0) return errs::Fail(FileError("read", path, errno));
  if (S_ISDIR(st.st_mode)) return errs::Fail(FileError("read", path, EISDIR));
  // Directories give EISDIR text; sockets, FIFOs and devices give EINVAL.
  if (!S_ISREG(st.st_mode)) return errs::Fail(FileError("read", path, EINVAL));
  file.size_ = static_cast<std::uint64_t>(st.st_size);
  return file;
}

errs::Result<std::string> RegularFile::ReadAll(std::size_t max_bytes) {
  auto too_large = [&] {
    return errs::Fail(errs::New("read " + path_ + ": file is larger than " + std::to_string(max_bytes) + " bytes"));
  };
  // The size from fstat is checked first, so a file known to be too large is refused without
  // reading.
  if (size_ > max_bytes) return too_large();
  // Room for the whole file at once: a text that grows as it fills holds its
  // old and new blocks together for a moment.
  std::string out;
  out.reserve(static_cast<std::size_t>(size_));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errs::Fail(FileError("read", path_, errno));
    }
    if (n == 0) return out;
    // The size may change while reading (a file still being written).
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) return too_large();
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace cindral::utils
