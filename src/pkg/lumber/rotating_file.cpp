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
  for (int i = 1; fs::exists(candidate) || fs::exists(candidate.string() + ".gz"); ++i)
    candidate = dir / (base + "-" + std::to_string(i) + ext);
  return candidate.string();
}

errs::error Gzip(const std::string& src) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Errno("open " + src);
  std::string dst = src + ".gz";
  gzFile out = gzopen(dst.c_str(), "wb");
  if (!out) {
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
    if (gzwrite(out, buf.data(), static_cast<unsigned>(n)) != n) {
      failure = errs::New("gzwrite " + dst + " failed");
      break;
    }
  }
  ::close(in);
  if (gzclose(out) != Z_OK && !failure) failure = errs::New("gzclose " + dst + " failed");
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
  if (!dir.empty()) fs::create_directories(dir, ec);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) return Errno("open " + path_);
  struct stat st {};
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return nullptr;
}

errs::error RotatingFile::RotateLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  std::string backup = BackupName(path_);
  if (::rename(path_.c_str(), backup.c_str()) != 0) {
    errs::error e = Errno("rename " + path_);
    if (auto reopened = OpenLocked()) return reopened;
    return e;
  }
  if (auto e = OpenLocked()) return e;
  // A failed compression keeps the plain rotated file: nothing is lost.
  if (compress_) (void)Gzip(backup);
  RemoveExpiredLocked();
  return nullptr;
}

void RotatingFile::RemoveExpiredLocked() {
  if (max_age_days_ <= 0) return;
  fs::path path(path_);
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::string prefix = path.stem().string() + "-";
  std::string ext = path.extension().string();
  auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(24) * max_age_days_;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    if (!name.ends_with(ext) && !name.ends_with(ext + ".gz")) continue;
    if (entry.path() == path) continue;
    std::error_code tec;
    auto t = fs::last_write_time(entry.path(), tec);
    if (!tec && t < cutoff) fs::remove(entry.path(), tec);
  }
}

errs::Result<std::size_t> RotatingFile::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    if (auto e = OpenLocked()) return errs::Fail(e);
  }
  if (size_ > 0 && size_ + bytes.size() > max_bytes_) {
    if (auto e = RotateLocked()) return errs::Fail(e);
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      size_ += done;
      return errs::Fail(Errno("write " + path_));
    }
    done += static_cast<std::size_t>(n);
  }
  size_ += done;
  return done;
}

}  // namespace cindral::lumber
