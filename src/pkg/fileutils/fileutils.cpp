#include "pkg/fileutils/fileutils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>

#include "pkg/core/leftovers.h"
#include "pkg/errs/errs.h"
#include "pkg/global/global.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "pkg/utils/utils.h"
#include "platform/environment.h"
#include "platform/file_mode.h"

namespace cindral::fileutils {
namespace fs = std::filesystem;

namespace {

errs::error ErrnoError(std::string_view op, const std::string& path, int e) {
  return errs::New(gofmt::Sprintf("%s %s: %s", op, path, std::strerror(e)));
}

errs::Result<bool> ExistsWith(const std::string& path, bool follow) {
  struct stat st {};
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc == 0) return true;
  if (errno == ENOENT) return false;
  return errs::Fail(ErrnoError(follow ? "stat" : "lstat", path, errno));
}

// mkdir -p with the given mode for each folder it creates.
errs::error MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return nullptr;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    return ErrnoError("mkdir", path, ENOTDIR);
  }
  std::string parent = fs::path(path).parent_path().string();
  if (!parent.empty() && parent != path) {
    if (auto e = MkdirAll(parent, mode)) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return ErrnoError("mkdir", path, errno);
  return nullptr;
}

// Starts the disk write of a written range without waiting for it; only a
// hint, so a failure here is left to the final sync to report.
void StartWriteback(int fd, off_t offset, off_t length) {
#ifdef __linux__
  (void)::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd, (void)offset, (void)length;
#endif
}

// Writes everything; false on failure (errno kept).
bool WriteAllFd(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// A fresh file beside target (same folder, so a rename onto target stays on
// one disk) with mode, registered from the moment it exists, so a stopped
// run leaves no part of it. The name stays within the usual 255-byte limit
// of one name even when the target's is near it.
errs::Result<core::FileBeside> OpenTempBeside(const fs::path& target, unsigned mode) {
  const std::string stem = target.filename().string().substr(0, 200);
  return core::FileBeside::Create(target.string(), static_cast<int>(mode),
                                  [&] { return "." + stem + ".part-" + utils::RandSeq(10); });
}

// The Content-Length a reply announces, when it has one that is a number.
std::optional<std::uint64_t> AnnouncedLength(const httpclient::Header& headers) {
  const std::string text = headers.Get("Content-Length");
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

constexpr std::uint64_t kDownloadCeiling = std::uint64_t{1} << 30;

}  // namespace

std::uint64_t DownloadCeiling() {
  const std::string text = platform::GetenvOr("CINDRAL_TEST_DOWNLOAD_CEILING");
  if (text.empty()) return kDownloadCeiling;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
  if (!end || *end != '\0' || text.front() == '-') return kDownloadCeiling;
  return std::min<std::uint64_t>(n, kDownloadCeiling);
}

BodyLimit::BodyLimit(std::string shown_url)
    : shown_url_(std::move(shown_url)), ceiling_(DownloadCeiling()), limit_(ceiling_) {}

void BodyLimit::Head(const httpclient::Header& headers) {
  announced_ = AnnouncedLength(headers);
  limit_ = !announced_ ? ceiling_ : *announced_ <= ceiling_ ? *announced_ : 0;
}

errs::error BodyLimit::Take(std::size_t n) {
  if (taken_ + n <= limit_) {
    taken_ += n;
    return nullptr;
  }
  if (!announced_) {
    return errs::New(gofmt::Sprintf("the body of %s is longer than %d bytes, the most a download may have", shown_url_,
                                    ceiling_));
  }
  if (*announced_ > ceiling_) {
    return errs::New(gofmt::Sprintf("the reply for %s announces %d bytes, more than the %d a download may have",
                                    shown_url_, *announced_, ceiling_));
  }
  return errs::New(gofmt::Sprintf("the body of %s is longer than the %d bytes its reply announces", shown_url_,
                                  *announced_));
}

errs::Result<bool> Exists(const std::string& path) { return ExistsWith(path, true); }

errs::Result<bool> CheckIfExists(const std::string& path) { return ExistsWith(path, false); }

namespace {

// Copies the open file in (src) into out (dst), syncs it and, with
// keep_mode, gives it src's permission bits under the user's umask (as a
// plain copy gets them); closes in.
errs::error CopyOpen(int in, const std::string& src, int out, const std::string& dst, bool keep_mode) {
  errs::error failure;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = ErrnoError("read", src, errno);
      break;
    }
    if (n == 0) break;
    if (!WriteAllFd(out, buf, static_cast<size_t>(n))) {
      failure = ErrnoError("write", dst, errno);
      break;
    }
  }
  if (!failure && ::fsync(out) != 0) failure = ErrnoError("sync", dst, errno);
  if (!failure && keep_mode) {
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) failure = ErrnoError("lstat", src, errno);
    else if (::fchmod(out, static_cast<mode_t>(platform::UnderCreationMask(st.st_mode & 0777))) != 0)
      failure = ErrnoError("chmod", dst, errno);
  }
  ::close(in);
  return failure;
}

}  // namespace

errs::error CopyFile(const std::string& src, const std::string& dst, bool keep_mode) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return ErrnoError("open", src, errno);
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return ErrnoError("open", dst, e);
  }
  errs::error failure = CopyOpen(in, src, out, dst, keep_mode);
  if (::close(out) != 0 && !failure) return ErrnoError("close", dst, errno);
  return failure;
}

errs::error CopyInto(const std::string& src, int out, const std::string& dst, bool keep_mode) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return ErrnoError("open", src, errno);
  return CopyOpen(in, src, out, dst, keep_mode);
}

errs::error CreateIfNotExists(const std::string& path, bool is_folder) {
  auto exists = CheckIfExists(path);
  if (!exists) return exists.error();
  if (*exists) return nullptr;
  if (is_folder) return MkdirAll(path, 0755);
  if (auto e = MkdirAll(fs::path(path).parent_path().string(), 0755)) return e;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
  if (fd < 0) return ErrnoError("open", path, errno);
  ::close(fd);
  return nullptr;
}

errs::error CreateFileAtPath(const std::string& path, std::string_view data, bool overwrite) {
  auto exists = CheckIfExists(path);
  if (!exists) return exists.error();
  if (*exists && !overwrite) return errs::New("file already exists and overwriting is not allowed");
  if (auto e = CreateIfNotExists(path, false)) return e;
  if (data.empty()) return nullptr;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return ErrnoError("open", path, errno);
  bool ok = WriteAllFd(fd, data.data(), data.size());
  int e = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok) return ErrnoError("write", path, e);
  return nullptr;
}

bool ToolURLAllowed(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string scheme(url.substr(0, scheme_end));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  // The local stand-in of the service speaks plain http; only its address passes.
  const std::string base = global::ServiceOverride();
  if (base.empty()) return false;
  std::string_view b(base);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  if (!b.starts_with("http://")) return false;
  return url.starts_with(b) && (url.size() == b.size() || url[b.size()] == '/');
}

errs::error WriteFileInSubfolder(const std::string& dir, const std::string& sub, const std::string& name,
                                 std::string_view data, unsigned mode) {
  struct Fd {
    int fd = -1;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  };
  Fd base{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (base.fd < 0) return ErrnoError("open", dir, errno);
  const std::string sub_path = (fs::path(dir) / sub).string();
  if (::mkdirat(base.fd, sub.c_str(), 0755) != 0 && errno != EEXIST) return ErrnoError("mkdir", sub_path, errno);
  // O_NOFOLLOW: a folder replaced by a link to somewhere else is not entered.
  Fd folder{::openat(base.fd, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (folder.fd < 0) {
    int e = errno;
    if (e == ELOOP || e == ENOTDIR) return errs::New(gofmt::Sprintf("%s: not a folder (a link is not followed)", sub_path));
    return ErrnoError("open", sub_path, e);
  }
  const std::string path = (fs::path(sub_path) / name).string();
  Fd file{::openat(folder.fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                   static_cast<mode_t>(mode))};
  if (file.fd < 0) return ErrnoError("open", path, errno);
  // An emptied file may carry wider permissions than a new one would get.
  if (::fchmod(file.fd, static_cast<mode_t>(platform::UnderCreationMask(mode))) != 0) {
    return ErrnoError("chmod", path, errno);
  }
  if (!WriteAllFd(file.fd, data.data(), data.size())) return ErrnoError("write", path, errno);
  return nullptr;
}

errs::error CheckToolURL(std::string_view url) {
  if (ToolURLAllowed(url)) return nullptr;
  return errs::New(gofmt::Sprintf("refusing to download a program over plain http: %s", httpclient::RedactURL(url)));
}

FetchOutcome FetchToFile(httpclient::HTTPClient& client, httpclient::Request req, const std::string& dest,
                         unsigned mode, bool runnable, const std::function<errs::error(const std::string&)>& check) {
  using Stage = FetchOutcome::Stage;
  FetchOutcome out;
  const fs::path target(dest);
  std::optional<core::FileBeside> temp;
  int fd = -1;
  auto open_temp = [&]() -> errs::error {
    auto opened = OpenTempBeside(target, mode);
    if (!opened) return opened.error();
    temp.emplace(std::move(*opened));
    fd = temp->Fd();
    return nullptr;
  };
  auto discard = [&] {
    temp.reset();
    fd = -1;
  };
  if (auto e = open_temp()) {
    out.stage = Stage::kCreate;
    out.error = e;
    return out;
  }

  errs::error write_failure;
  errs::error restart_failure;
  req.Method = "GET";
  // A body longer than its reply announces, or endless, must not fill the
  // disk: it is held to the announced length, or to the ceiling without one.
  BodyLimit limit(httpclient::RedactURL(req.URL));
  req.BodyHead = [&](int, const httpclient::Header& headers) { limit.Head(headers); };
  // Written pieces are handed to the disk while the rest still arrives, so
  // the sync before the rename waits only for the last few megabytes.
  constexpr off_t kWritebackStep = 2 << 20;
  off_t written = 0;
  off_t handed = 0;
  req.BodySink = [&](std::string_view chunk) {
    if (auto e = limit.Take(chunk.size())) {
      write_failure = e;
      return false;
    }
    if (!WriteAllFd(fd, chunk.data(), chunk.size())) {
      write_failure = ErrnoError("write", temp->Path(), errno);
      return false;
    }
    written += static_cast<off_t>(chunk.size());
    if (written - handed >= kWritebackStep) {
      StartWriteback(fd, handed, written - handed);
      handed = written;
    }
    return true;
  };
  // A body that broke off after it began is fetched again from its start into
  // a new temporary file, so no part of the broken one can end up in place.
  req.BodyRestart = [&]() -> errs::error {
    discard();
    written = handed = 0;
    limit.Restart();
    restart_failure = open_temp();
    return restart_failure;
  };
  auto reply = client.Do(req);
  if (restart_failure) {
    discard();
    out.stage = Stage::kCreate;
    out.error = restart_failure;
    return out;
  }
  if (write_failure) {
    discard();
    out.stage = Stage::kWrite;
    out.error = write_failure;
    return out;
  }
  if (!reply) {
    discard();
    out.stage = Stage::kRequest;
    out.error = reply.error();
    return out;
  }
  out.status = reply->StatusCode;
  if (reply->StatusCode != 200) {
    discard();
    out.stage = Stage::kStatus;
    out.error = errs::ErrHTTPResp(reply->StatusCode);
    return out;
  }
  // Replies the client might have retried keep their body in memory.
  const std::string shown = temp->Path();
  if (!reply->Body.empty() && !WriteAllFd(fd, reply->Body.data(), reply->Body.size())) {
    write_failure = ErrnoError("write", shown, errno);
  }
  // A program keeps the owner's bits of mode, whatever the umask takes away,
  // so that it can run; the others' bits follow the umask.
  if (!write_failure && runnable &&
      ::fchmod(fd, static_cast<mode_t>(platform::UnderCreationMask(mode) | (mode & 0700))) != 0) {
    write_failure = ErrnoError("chmod", shown, errno);
  }
  if (!write_failure && ::fsync(fd) != 0) write_failure = ErrnoError("sync", shown, errno);
  const int closed = temp->Close();
  fd = -1;
  if (!write_failure && closed != 0) write_failure = ErrnoError("close", shown, closed);
  if (write_failure) {
    discard();
    out.stage = Stage::kWrite;
    out.error = write_failure;
    return out;
  }
  if (check) {
    if (auto e = check(shown)) {
      discard();
      out.stage = Stage::kCheck;
      out.error = e;
      return out;
    }
  }
  if (const int e = temp->Commit()) {
    out.error = errs::New(gofmt::Sprintf("rename %s %s: %s", shown, dest, std::strerror(e)));
    discard();
    out.stage = Stage::kPlace;
    return out;
  }
  return out;
}

errs::error ReplaceFile(const std::string& path, std::string_view data, unsigned mode) {
  return ReplaceFileStreamed(path, mode, [&](const ChunkWriter& write) { write(data); });
}

errs::error ReplaceFileStreamed(const std::string& path, unsigned mode,
                                const std::function<void(const ChunkWriter&)>& produce) {
  auto temp = OpenTempBeside(fs::path(path), mode);
  if (!temp) return temp.error();
  const int fd = temp->Fd();
  errs::error failure;
  produce([&](std::string_view piece) {
    if (!failure && !WriteAllFd(fd, piece.data(), piece.size())) failure = ErrnoError("write", temp->Path(), errno);
  });
  if (const int e = temp->Close(); e != 0 && !failure) failure = ErrnoError("close", temp->Path(), e);
  if (!failure) {
    if (const int e = temp->Commit()) {
      failure = errs::New(gofmt::Sprintf("rename %s %s: %s", temp->Path(), path, std::strerror(e)));
    }
  }
  return failure;
}

errs::error DownloadFile(const std::string& url, const std::string& dest, const core::Context& ctx) {
  auto client = httpclient::GetRetriableClient(std::chrono::seconds(300));
  httpclient::Request req;
  req.URL = url;
  req.Ctx = ctx;
  FetchOutcome got = FetchToFile(*client, std::move(req), dest, 0666, false);
  return got.error;
}

errs::Result<PrivateTempDir> PrivateTempDir::Make(std::string_view prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return errs::Fail(ErrnoError("mkdtemp", pattern, errno));
  return PrivateTempDir(std::move(pattern));
}

PrivateTempDir::~PrivateTempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace cindral::fileutils
