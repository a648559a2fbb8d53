// ZIP extraction that keeps every entry below the destination.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "pkg/gofmt/gofmt.h"
#include "pkg/utils/utils.h"

namespace cindral::utils {
namespace {

namespace fs = std::filesystem;

// The archive is only read, so it is released with zip_discard, which drops any pending changes
// instead of writing them.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The lexical normal form without trailing slashes, "." for empty input: "out/a/../b/" gives
// "out/b". Nothing on disk is consulted, so links are not resolved.
std::string Clean(const std::string& p) {
  std::string out = fs::path(p).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

// The permission bits stored with an entry, without setuid, setgid and sticky
// bits; entries without Unix attributes get 0666.
mode_t EntryMode(zip_t* z, zip_uint64_t index, bool is_dir) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  mode_t fallback = is_dir ? 0777 : 0666;
  if (zip_file_get_external_attributes(z, index, 0, &opsys, &attributes) != 0) return fallback;
  if (opsys != ZIP_OPSYS_UNIX) return fallback;
  // For Unix-made entries the upper 16 bits of the external attributes hold the file mode:
  // 0x81ED0000 gives 0100755, masked to 0755.
  mode_t mode = (attributes >> 16) & 0777;
  return mode ? mode : fallback;
}

errs::error ErrnoError(std::string_view op, const std::string& path, int e) {
  return errs::New(gofmt::Sprintf("%s %s: %s", op, path, std::strerror(e)));
}

}  // namespace

// Entries are taken in archive order, and any reported error ends the extraction at once. Each
// path that passes the prefix check is added to the list before its folder or file is made, so
// after a later failure the list ends with the entry that failed.
std::pair<std::vector<std::string>, errs::error> Unzip(const std::string& archive, const std::string& dest) {
  std::vector<std::string> written;
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> z(zip_open(archive.c_str(), ZIP_RDONLY, &code));
  if (!z) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string text = gofmt::Sprintf("open %s: %s", archive, zip_error_strerror(&err));
    zip_error_fini(&err);
    return {written, errs::New(text)};
  }

  const std::string root = Clean(dest);
  // The slash after the destination stops a sibling such as "out2" passing as inside "out"; an
  // entry that cleans to the destination itself, such as "./", fails the test too.
  const std::string root_prefix = root == "/" ? "/" : root + "/";
  zip_int64_t count = zip_get_num_entries(z.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(z.get(), index, ZIP_FL_ENC_GUESS);
    if (!raw) return {written, errs::New(gofmt::Sprintf("%s: %s", archive, zip_strerror(z.get())))};
    std::string name = raw;
    // Joined as text: an absolute entry name stays below the destination too.
    std::string path = Clean(root + "/" + name);
    if (!path.starts_with(root_prefix)) {
      return {written, errs::New(gofmt::Sprintf("%s: illegal file path", path))};
    }
    written.push_back(path);

    // A trailing slash marks a folder entry; a failure to create it is not reported here.
    bool is_dir = !name.empty() && name.back() == '/';
    if (is_dir) {
      std::error_code ec;
      fs::create_directories(path, ec);
      continue;
    }
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    if (ec) return {written, errs::New(gofmt::Sprintf("mkdir %s: %s", fs::path(path).parent_path().string(),
                                                      ec.message()))};

    std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(z.get(), index, 0));
    if (!entry) return {written, errs::New(gofmt::Sprintf("%s: %s", name, zip_strerror(z.get())))};
    // Never through a link that is already there.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                    EntryMode(z.get(), index, false));
    // O_NOFOLLOW makes the open fail when the final name is already a symbolic link; an existing
    // regular file is truncated and keeps its own mode.
    if (fd < 0) return {written, ErrnoError("open", path, errno)};
    char buf[65536];
    errs::error failure;
    for (;;) {
      zip_int64_t n = zip_fread(entry.get(), buf, sizeof buf);
      if (n < 0) {
        failure = errs::New(gofmt::Sprintf("%s: %s", name, zip_file_strerror(entry.get())));
        break;
      }
      if (n == 0) break;
      const char* p = buf;
      auto left = static_cast<size_t>(n);
      // write may take fewer bytes than offered, so the rest is written again; EINTR retries the
      // same call.
      while (left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0) {
          if (errno == EINTR) continue;
          failure = ErrnoError("write", path, errno);
          break;
        }
        p += w;
        left -= static_cast<size_t>(w);
      }
      if (failure) break;
    }
    // The descriptor is closed on every path; a close error is reported only when reading and
    // writing went well.
    if (::close(fd) != 0 && !failure) failure = ErrnoError("close", path, errno);
    if (failure) return {written, failure};
  }
  return {written, nullptr};
}

}  // namespace cindral::utils
