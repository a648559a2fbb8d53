/*
 * Appends log bytes to a file and rotates it to a timestamped backup when the next write would
 * pass the size limit. After rotating, it optionally gzips the backup and deletes backups older
 * than the age limit. Write holds mu_ and calls the Locked helpers, which assume that lock; fd_
 * and size_ track the open file and how many bytes it holds. A symbolic link at the log path is
 * refused once, and file logging stays off after that. Backup names are written and recognised
 * with the same timestamp shape, so clean-up touches only this writer's files.
 */
#include "pkg/lumber/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "pkg/gofmt/gofmt.h"

namespace cindral::lumber {
namespace fs = std::filesystem;
namespace {

// Reads errno when called, so it must follow the failing call directly.
errs::error Errno(std::string_view what) { return errs::New(std::string(what) + ": " + std::strerror(errno)); }

// name-2006-01-02T15-04-05.000.ext: sortable, and recognisable for clean-up.
std::string BackupName(const fs::path& path) {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string stamp = gofmt::Sprintf("%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  fs::path dir = path.parent_path();
  std::string base = path.stem().string() + "-" + stamp;
  std::string ext = path.extension().string();
  fs::path candidate = dir / (base + ext);
  // symlink_status: a dangling link at a name counts as taken too.
  auto taken = [](const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
  };
  // If the name or its .gz form is taken, a counter is added. For example, "logs/app-<stamp>.log"
  // becomes "logs/app-<stamp>-1.log", then "-2", and so on.
  for (int i = 1; taken(candidate) || taken(candidate.string() + ".gz"); ++i)
    candidate = dir / (base + "-" + std::to_string(i) + ext);
  return candidate.string();
}

bool AllDigits(std::string_view s, std::size_t n) {
  if (s.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

}  // namespace

bool IsBackupName(std::string_view name, std::string_view stem, std::string_view ext) {
  // The name must be the stem followed by '-'; the stem alone is not enough.
  if (!name.starts_with(stem) || name.size() <= stem.size() || name[stem.size()] != '-') return false;
  std::string_view rest = name.substr(stem.size() + 1);
  // 2006-01-02T15-04-05.000, the form BackupName writes.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  if (rest.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    bool ok = kShape[i] == 'd' ? (rest[i] >= '0' && rest[i] <= '9') : rest[i] == kShape[i];
    if (!ok) return false;
  }
  rest.remove_prefix(kShape.size());
  // This accepts the optional "-N" counter BackupName adds on a collision, which needs at least
  // one digit. For example, "app-<stamp>-12.log.gz" matches, while "app-<stamp>-.log" does not.
  if (rest.starts_with('-')) {
    std::size_t n = 1;
    while (n < rest.size() && AllDigits(rest.substr(n), 1)) ++n;
    if (n == 1) return false;
    rest.remove_prefix(n);
  }
  if (!rest.starts_with(ext)) return false;
  rest.remove_prefix(ext.size());
  // After the exact extension only nothing or ".gz" may follow. With an empty extension, the rest
  // must itself be empty or ".gz".
  return rest.empty() || rest == ".gz";
}

namespace {

errs::error Gzip(const std::string& src) {
  int in = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return Errno("open " + src);
  std::string dst = src + ".gz";
  // A fresh file only: never written through a link left at that name.
  int out_fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  gzFile out = out_fd < 0 ? nullptr : gzdopen(out_fd, "wb");
  if (!out) {
    // If gzdopen failed, the descriptor is still ours to close. On success, gzclose closes it
    // later.
    if (out_fd >= 0) ::close(out_fd);
    ::close(in);
    return errs::New("gzopen " + dst + " failed");
  }
  std::vector<char> buf(1 << 16);
  errs::error failure;
  while (true) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = Errno("read " + src);
      break;
    }
    if (n == 0) break;
    // gzwrite returns the number of bytes it took; a shorter count means failure.
    if (gzwrite(out, buf.data(), static_cast<unsigned>(n)) != n) {
      failure = errs::New("gzwrite " + dst + " failed");
      break;
    }
  }
  ::close(in);
  // gzclose flushes the remaining compressed data, so its failure counts as well, unless an
  // earlier error is already recorded.
  if (gzclose(out) != Z_OK && !failure) failure = errs::New("gzclose " + dst + " failed");
  // On failure the partial .gz is removed and the source is kept. On success the source is
  // deleted.
  if (failure) {
    ::unlink(dst.c_str());
    return failure;
  }
  ::unlink(src.c_str());
  return nullptr;
}

}  // namespace

RotatingFile::RotatingFile(std::string path, std::uint64_t max_bytes, int max_age_days, bool compress)
    : path_(std::move(path)), max_bytes_(max_bytes), max_age_days_(max_age_days), compress_(compress) {}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

errs::error RotatingFile::OpenLocked() {
  std::error_code ec;
  fs::path dir = fs::path(path_).parent_path();
  // Errors creating the directory are ignored here; the open that follows reports the problem.
  if (!dir.empty()) fs::create_directories(dir, ec);
  // A link at the log path is not followed: a project could point it at any
  // file of the user's, which would then grow by a JSON line per entry.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  // O_NOFOLLOW makes the open of a link fail with ELOOP. refused_ makes this the only error
  // returned; later writes are dropped silently.
  if (fd_ < 0 && errno == ELOOP) {
    refused_ = true;
    return errs::New(gofmt::Sprintf("not writing the log file %s: it is a symbolic link; file logging is off for this run",
                                     path_));
  }
  if (fd_ < 0) return Errno("open " + path_);
  struct stat st {};
  // size_ starts at the existing file's size, so an appended file still rotates on its total size.
  // If fstat fails, it counts as 0.
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return nullptr;
}

errs::error RotatingFile::RotateLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  std::string backup = BackupName(path_);
  // fd_ is closed before the rename. If the rename fails, the original path is reopened so logging
  // continues; an error from reopening wins, otherwise the rename error is returned.
  if (::rename(path_.c_str(), backup.c_str()) != 0) {
    errs::error e = Errno("rename " + path_);
    if (auto reopened = OpenLocked()) return reopened;
    return e;
  }
  // A new empty file is opened at the path before the slower compression and clean-up run.
  if (auto e = OpenLocked()) return e;
  // A failed compression keeps the plain rotated file: nothing is lost.
  if (compress_) (void)Gzip(backup);
  RemoveExpiredLocked();
  return nullptr;
}

void RotatingFile::RemoveExpiredLocked() {
  // An age of zero or less turns clean-up off.
  if (max_age_days_ <= 0) return;
  fs::path path(path_);
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::string stem = path.stem().string();
  std::string ext = path.extension().string();
  // The cutoff is now minus 24 h times the days, so 28 days gives 672 hours.
  auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(24) * max_age_days_;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    // Only names of the form this writer gives its backups: other files that
    // share the prefix (the user's, or another log's) are left alone.
    if (!IsBackupName(entry.path().filename().string(), stem, ext)) continue;
    std::error_code tec;
    // symlink_status means links are skipped, not followed, so only regular files are removed.
    // Removal errors are ignored.
    if (!fs::is_regular_file(fs::symlink_status(entry.path(), tec))) continue;
    auto t = fs::last_write_time(entry.path(), tec);
    if (!tec && t < cutoff) fs::remove(entry.path(), tec);
  }
}

errs::Result<std::size_t> RotatingFile::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  // Said once when the file was refused; later entries go to the console only.
  if (refused_) return bytes.size();
  if (fd_ < 0) {
    if (auto e = OpenLocked()) return errs::Fail(e);
  }
  // size_ > 0 lets a single entry larger than the limit go into an empty file instead of rotating
  // an empty file. With a limit of 100, size_ 90 and 20 bytes, it rotates; with size_ 0 and 150
  // bytes, it just writes.
  if (size_ > 0 && size_ + bytes.size() > max_bytes_) {
    if (auto e = RotateLocked()) return errs::Fail(e);
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    // The loop finishes partial writes and retries after EINTR.
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // size_ still counts the bytes already written, so the next rotation check stays accurate.
      size_ += done;
      return errs::Fail(Errno("write " + path_));
    }
    done += static_cast<std::size_t>(n);
  }
  size_ += done;
  return done;
}

}  // namespace cindral::lumber
