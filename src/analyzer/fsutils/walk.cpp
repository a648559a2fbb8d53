#include "analyzer/fsutils/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/core/task_slots.h"
#include "pkg/core/taskgroup.h"

namespace cindral::analyzer::fsutils {

namespace {

using ::cindral::errs::error;

int Processors() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

::cindral::core::TaskSlots& ExtraWalkers() {
  // Never destroyed: walks that a stopping server gave up on may still use it
  // while the process ends.
  static auto* slots = new ::cindral::core::TaskSlots(static_cast<std::size_t>(Processors()));
  return *slots;
}

constexpr size_t kFilesPerBatch = 32;
constexpr size_t kKeptBufferBytes = 1u << 20;

error SysError(std::string_view op, std::string_view path, int code) {
  return ::cindral::errs::New(std::string(op) + " " + std::string(path) + ": " + std::strerror(code));
}
error Wrapped(std::string_view prefix, const error& cause) {
  return ::cindral::errs::Wrap(std::string(prefix) + cause.Text(), cause);
}

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};
using FdPtr = std::shared_ptr<Fd>;

// A folder to list: opened relative to its parent's descriptor.
struct DirJob {
  FdPtr parent;  // null for the root, which is opened by path
  std::string path;
  size_t name_at = 0;  // where the folder's own name starts in path
};

// Files of one folder to examine, opened relative to the folder's descriptor.
struct FileJob {
  FdPtr dir;
  size_t name_at = 0;  // the same for every path of the batch
  std::vector<std::string> paths;
};

class Walker {
 public:
  Walker(const std::string& root, const SkipPath& skip, const OnFile& on_file, const OnWalkResult& on_result)
      : root_(root), skip_(skip), on_file_(on_file), on_result_(on_result) {}

  void Start() { dirs_.push_back(DirJob{nullptr, ".", 0}); }
  int64_t Files() const { return files_listed_.load(); }

  error Work(const ::cindral::core::Context& ctx) {
    std::unique_ptr<char[]> buffer;
    size_t capacity = 0;
    for (;;) {
      DirJob dir;
      FileJob files;
      bool is_file = false;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, ctx.StopToken(), [this] { return !files_.empty() || !dirs_.empty() || busy_ == 0; });
        if (ctx.Done()) return ctx.Err();
        // Files first: it keeps the number of open folders small.
        if (!files_.empty()) {
          files = std::move(files_.back());
          files_.pop_back();
          is_file = true;
        } else if (!dirs_.empty()) {
          dir = std::move(dirs_.back());
          dirs_.pop_back();
        } else {
          return {};
        }
        ++busy_;
      }
      error err = is_file ? Examine(ctx, files, buffer, capacity) : List(ctx, dir);
      {
        std::lock_guard lock(mu_);
        --busy_;
        if (busy_ == 0 && files_.empty() && dirs_.empty()) cv_.notify_all();
      }
      if (err) return err;
    }
  }

 private:
  error List(const ::cindral::core::Context& ctx, const DirJob& job) {
    int fd;
    if (job.parent) {
      fd = ::openat(job.parent->fd, job.path.c_str() + job.name_at,
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      // Swapped for a link or a file since it was listed: not ours to enter.
      if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) return {};
    } else {
      fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0) return Wrapped("walk error: ", SysError("open", job.parent ? job.path : root_, errno));
    auto dir = std::make_shared<Fd>(fd);

    std::vector<std::pair<std::string, unsigned char>> names;
    alignas(8) char buf[32768];
    for (;;) {
      ssize_t n = ::getdents64(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Wrapped("walk error: ", SysError("readdirent", job.path, errno));
      }
      if (n == 0) break;
      for (ssize_t off = 0; off < n;) {
        auto* d = reinterpret_cast<struct dirent64*>(buf + off);
        off += d->d_reclen;
        std::string_view name = d->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(std::string(name), d->d_type);
      }
    }
    std::sort(names.begin(), names.end());

    const bool at_root = job.path == ".";
    const size_t name_at = at_root ? 0 : job.path.size() + 1;
    FileJob batch{dir, name_at, {}};
    std::vector<DirJob> subdirs;
    int64_t listed = 0;
    for (auto& [name, dtype] : names) {
      if (ctx.Done()) return ctx.Err();
      std::string path = at_root ? name : job.path + "/" + name;
      EntryType type = EntryType::kOther;
      if (dtype == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
          return Wrapped("walk error: ", SysError("lstat", path, errno));
        dtype = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (dtype == DT_DIR) type = EntryType::kDir;
      else if (dtype == DT_REG) type = EntryType::kRegular;
      Visit v = skip_(Entry{path, std::string_view(path).substr(name_at), type});
      if (type == EntryType::kRegular && v != Visit::kSkipDir) ++listed;
      if (type == EntryType::kDir) {
        if (v != Visit::kSkipDir) subdirs.push_back(DirJob{dir, std::move(path), name_at});
      } else if (type == EntryType::kRegular && v == Visit::kExamine) {
        batch.paths.push_back(std::move(path));
        if (batch.paths.size() == kFilesPerBatch) {
          Push(std::move(batch));
          batch = FileJob{dir, name_at, {}};
        }
      }
    }
    files_listed_ += listed;
    if (!batch.paths.empty()) Push(std::move(batch));
    if (!subdirs.empty()) {
      std::lock_guard lock(mu_);
      // Reversed, so the folder first in name order is listed first.
      for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) dirs_.push_back(std::move(*it));
      cv_.notify_all();
    }
    return {};
  }

  void Push(FileJob&& batch) {
    std::lock_guard lock(mu_);
    files_.push_back(std::move(batch));
    cv_.notify_one();
  }

  error Examine(const ::cindral::core::Context& ctx, const FileJob& job, std::unique_ptr<char[]>& buffer, size_t& capacity) {
    for (const std::string& path : job.paths) {
      if (ctx.Done()) return ctx.Err();
      int fd = ::openat(job.dir->fd, path.c_str() + job.name_at,
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) {
        // A link or a socket put in its place after listing: passed over.
        if (errno == ELOOP || errno == ENXIO) continue;
        return Wrapped("file open error: ", SysError("open", path, errno));
      }
      Fd owner(fd);
      struct stat st {};
      if (::fstat(fd, &st) != 0) return Wrapped("stat error: ", SysError("stat", path, errno));
      if (!S_ISREG(st.st_mode) || st.st_size == 0) continue;
      File file(fd, st.st_size, buffer, capacity);
      auto value = on_file_(path, file);
      // A large buffer is not kept for the next file: memory stays bounded by
      // the files being read at the moment, not by the largest one seen.
      if (capacity > kKeptBufferBytes) {
        buffer.reset();
        capacity = 0;
      }
      if (!value) return value.error();
      std::lock_guard lock(result_mu_);
      if (error err = on_result_(std::move(*value))) return err;
    }
    return {};
  }

  const std::string& root_;
  const SkipPath& skip_;
  const OnFile& on_file_;
  const OnWalkResult& on_result_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<DirJob> dirs_;
  std::vector<FileJob> files_;
  int busy_ = 0;
  std::mutex result_mu_;
  std::atomic<int64_t> files_listed_ = 0;
};

}  // namespace

::cindral::errs::Result<std::string_view> File::ReadHead(size_t limit) {
  size_t want = std::min<size_t>(limit, static_cast<size_t>(size_));
  if (capacity_ < want) {
    buffer_.reset(new char[want]);
    capacity_ = want;
  }
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(fd_, buffer_.get() + got, want - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ::cindral::errs::Fail(::cindral::errs::New(std::string("read: ") + std::strerror(errno)));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return std::string_view(buffer_.get(), got);
}

::cindral::errs::error WalkDir(const ::cindral::core::Context& ctx, const std::string& root, const SkipPath& skip, const OnFile& on_file,
                    const OnWalkResult& on_result, int workers, WalkStats* stats) {
  if (skip(Entry{".", ".", EntryType::kDir}) == Visit::kSkipDir) return {};
  // One walker per processor by default, but those beyond each walk's first
  // come from one count for the whole process: a server runs many analyses at
  // once, and more walkers than processors only wait on each other.
  struct Extras {
    int taken = 0;
    ~Extras() {
      for (; taken > 0; --taken) ExtraWalkers().Give();
    }
  } extras;
  if (workers <= 0) {
    for (workers = 1; workers < Processors() && ExtraWalkers().TryTake(); ++workers) ++extras.taken;
  }
  Walker walker(root, skip, on_file, on_result);
  walker.Start();
  // Walkers the system refuses a thread leave the walk to those there are;
  // with none, it is walked here.
  ::cindral::core::TaskGroup group(ctx);
  int started = 0;
  for (; started < workers; ++started) {
    if (group.Go([&walker](const ::cindral::core::Context& c) { return walker.Work(c); }, "the walk")) break;
  }
  error err = started > 0 ? group.Wait() : walker.Work(ctx);
  if (stats) stats->files = walker.Files();
  return err;
}

}  // namespace cindral::analyzer::fsutils
