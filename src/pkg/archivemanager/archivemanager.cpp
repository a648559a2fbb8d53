#include "pkg/archivemanager/archivemanager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>

#include "config/config.h"
#include "pkg/archivemanager/zipwriter.h"
#include "pkg/core/leftovers.h"
#include "pkg/core/thread.h"
#include "pkg/errs/errs.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "pkg/utils/ignore_matcher.h"
#include "pkg/utils/text.h"
#include "pkg/utils/utils.h"
#include "platform/unique_fd.h"

namespace cindral::archivemanager {
namespace {

namespace fs = std::filesystem;
using Kind = models::DifferentialUploadType;

constexpr std::array<std::string_view, 7> kSkippedFolders = {
    ".brisel-ambrel", ".cindral", ".git", "artifacts", "artifacts-old", "logs", "test-output"};
constexpr std::array<std::string_view, 12> kPassedOverNames = {
    "cindral-cli.log", "cindral-analyze.log", "MV", "MV.exe", "cindral", "cindral.exe", "cindral.exe.old",
    "ambrel", "ambrel.exe", ".ambrel.exe.old", "vantler", "vantler.exe"};
constexpr std::array<std::string_view, 3> kIgnoreFiles = {".cindralignore", ".briselignore", ".gitignore"};

template <std::size_t N>
bool OneOf(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

errs::error ErrnoError(std::string_view op, const std::string& path, int e) {
  return errs::New(gofmt::Sprintf("%s %s: %s", op, path, std::strerror(e)));
}

std::string ZipErrorText(zip_t* z) { return z ? zip_error_strerror(zip_get_error(z)) : "no archive"; }

struct ZipDiscard {
  void operator()(zip_t* z) const {
    if (z) zip_discard(z);
  }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;

using Fd = platform::UniqueFd;

// The archive being written: removed when it goes out of scope unless
// handed on (Keep), and by a forced end of the process too; only ever the
// very file this run created.
class PartialFile {
 public:
  explicit PartialFile(core::RemovedOnForcedEnd removal) : removal_(std::move(removal)) {}
  ~PartialFile() {
    if (removal_) (void)removal_.Remove();
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  core::RemovedOnForcedEnd Keep() { return std::move(removal_); }

 private:
  core::RemovedOnForcedEnd removal_;
};

std::string Abs(const std::string& path, const std::string& wd) {
  fs::path p(path);
  if (p.is_relative()) p = fs::path(wd) / p;
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// ---- The work split ---------------------------------------------------------
//
// One walker finds the entries in walk order; workers on every hardware thread
// read each file once, hash and compress it; this thread writes the entries in
// walk order. What workers prepare waits in a window bounded in entries and in
// bytes, so memory stays bounded whatever the project holds.

// Files above this size are deflated in a stream when they are written, not
// held in memory.
constexpr std::uint64_t kWholeFileMax = 12u << 20;
// The window: entries taken by the walker and not yet written.
constexpr std::size_t kWindowEntries = 8192;
constexpr std::uint64_t kWindowBytes = 48u << 20;
// Entries travel through the window in batches, so the threads meet once per
// batch rather than once per entry: with many small files the meeting costs
// more than hashing them. A batch closes at this many entries or bytes.
constexpr std::size_t kBatchEntries = 64;
constexpr std::uint64_t kBatchBytes = 1u << 20;
// A worker keeps its read buffer for the next file up to this size.
constexpr std::size_t kKeptBuffer = 1u << 20;
// The files held whole, in walk order, are deflated at the thorough level
// until this many of their bytes are taken. A small project, where fixed costs
// outweigh the compression, is thus packed wholly the smaller way; on a large
// one the extra time stays that of these first bytes.
constexpr std::uint64_t kThoroughBytes = 16u << 20;

struct Item {
  std::string path;    // as walked
  std::string lookup;  // the name before renames, for the digest
  std::string entry;   // the name in the archive
  struct stat st {};
  bool isDir = false;
  // False for the renamed temporary job file: the processed job file is
  // written under the same name at the end, and one entry of a name is enough.
  bool write = true;
  std::uint64_t cost = 0;  // its share of the window's bytes
  bool thorough = false;   // deflated at the thorough level

  // Set by a worker.
  errs::error err;
  bool unchanged = false;
  PreparedData data;
  Fd stream;  // a large file, open for the writer to deflate in a stream
};

// Consecutive entries in walk order, prepared by one worker.
struct Batch {
  std::vector<Item> items;
  std::uint64_t cost = 0;
  bool done = false;
};

class Window {
 public:
  // The walker: false once the writer stopped.
  bool Push(std::unique_ptr<Batch> batch) {
    std::unique_lock lock(mu_);
    space_.wait(lock, [&] {
      return stop_ || batches_.empty() ||
             (entries_ + batch->items.size() <= kWindowEntries && bytes_ + batch->cost <= kWindowBytes);
    });
    if (stop_) return false;
    entries_ += batch->items.size();
    bytes_ += batch->cost;
    batches_.push_back(std::move(batch));
    work_.notify_one();
    return true;
  }
  void EndWalk(errs::error err) {
    std::lock_guard lock(mu_);
    walkDone_ = true;
    walkErr_ = std::move(err);
    work_.notify_all();
    done_.notify_all();
  }

  // A worker: the next batch to prepare, or null when there is none left.
  Batch* Take() {
    std::unique_lock lock(mu_);
    work_.wait(lock, [&] { return stop_ || next_ < batches_.size() || walkDone_; });
    if (stop_ || next_ >= batches_.size()) return nullptr;
    return batches_[next_++].get();
  }
  void Done(Batch* batch) {
    std::lock_guard lock(mu_);
    batch->done = true;
    if (batches_.front().get() == batch) done_.notify_one();
  }

  // The writer: the next batch in walk order once prepared; null at the end
  // of the walk, with the walk's own error if it stopped on one.
  std::unique_ptr<Batch> Next(errs::error& walk_err) {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return (!batches_.empty() && batches_.front()->done) || (batches_.empty() && walkDone_); });
    if (batches_.empty()) {
      walk_err = walkErr_;
      return nullptr;
    }
    auto batch = std::move(batches_.front());
    batches_.pop_front();
    --next_;
    entries_ -= batch->items.size();
    bytes_ -= batch->cost;
    space_.notify_one();
    return batch;
  }
  void Stop() {
    std::lock_guard lock(mu_);
    stop_ = true;
    space_.notify_all();
    work_.notify_all();
  }
  bool Stopped() {
    std::lock_guard lock(mu_);
    return stop_;
  }

 private:
  std::mutex mu_;
  std::condition_variable space_, work_, done_;
  std::deque<std::unique_ptr<Batch>> batches_;
  std::size_t next_ = 0;  // the first batch no worker took yet
  std::size_t entries_ = 0;
  std::uint64_t bytes_ = 0;
  bool walkDone_ = false;
  errs::error walkErr_;
  bool stop_ = false;
};

// Everything one call of Archive carries through its walk.
struct Walk {
  lumber::Logger* logger = nullptr;
  config::Config* cfg = nullptr;
  models::BriselYamlConfig* job = nullptr;
  const std::vector<std::string>* patterns = nullptr;
  Kind kind = Kind::kNone;
  std::string root;
  std::string wd;
  std::string target;
  std::string archive;
  std::optional<utils::GitIgnoreMatcher> ignore;
  std::string dataJsonAbs;  // the first data file, absolute; "" when not in use
  const DigestMap* digest = nullptr;
  Window* window = nullptr;
  std::unique_ptr<Batch> batch;  // the walker's batch not yet handed over
  std::uint64_t thoroughLeft = kThoroughBytes;
  // Kept by the writer, in walk order.
  PathSet walked;
  std::uint64_t counted = 0;
  std::uint64_t unchanged = 0;
  std::vector<std::string> treePaths;
  // Requested when the run ends: the walk and the writer stop at the next
  // entry, a large file at its next piece.
  std::stop_token stop;
};

enum class Step { kContinue, kSkipDir, kStop };

// Hands the walker's batch to the workers; false once the writer stopped.
bool Flush(Walk& w) {
  if (!w.batch || w.batch->items.empty()) return true;
  return w.window->Push(std::exchange(w.batch, nullptr));
}

// The path of an entry relative to a folder above it, the cheap way when the
// folder is the walk's root (the walk builds paths from the root).
std::string RelativeTo(const Walk& w, const std::string& folder, const std::string& path, const std::string& below_root) {
  if (folder == w.root) return below_root;
  return fs::path(path).lexically_relative(folder).string();
}

// sub: the entry's folder relative to the walk's root, "" for the root itself
// (what getSubDir gives for the entry's path).
Step Visit(Walk& w, const std::string& path, const std::string& sub, const std::string& name, const struct stat& st,
           bool is_dir) {
  std::string lookup = sub.empty() ? name : sub + "/" + name;
  if (!w.patterns->empty() && !utils::IsGlobMatch(RelativeTo(w, w.wd, path, lookup), *w.patterns, w.logger))
    return Step::kContinue;
  if (path == w.root || path == w.archive) return Step::kContinue;
  if (path == w.cfg->YamlConfigFile) return Step::kContinue;
  if (name == ".cindral.yaml" || name == ".updatedcindral.yaml") return Step::kContinue;
  if (is_dir && OneOf(kSkippedFolders, name)) return Step::kSkipDir;
  if (OneOf(kPassedOverNames, name)) return Step::kContinue;
  if (name.starts_with(kZipPrefix)) {
    auto dot = name.rfind('.');
    if (dot != std::string::npos && name.substr(dot) == ".zip") return Step::kContinue;
  }
  if (w.ignore && !(w.job->Version == "0.3" && name == "runner_output.json")) {
    // Rules apply to the path below the ignore file's folder; a path outside
    // that folder (reached through target-path patterns) is not theirs.
    std::string rel = RelativeTo(w, w.target, path, lookup);
    if (!rel.empty() && !rel.starts_with("..") && w.ignore->Match(rel, is_dir))
      return is_dir ? Step::kSkipDir : Step::kContinue;
  }
  Item item;
  item.entry = lookup;
  if (name == ".cindral-temp.yaml") {
    item.entry = ".cindral.yaml";
    item.write = false;
  }
  bool dataFilter = !w.cfg->DataJsonIdentifier.empty();
  if (dataFilter && EndsWith(name, "_temp.json")) {
    std::string renamed = name.substr(0, name.size() - std::string_view("_temp.json").size()) + ".json";
    item.entry = sub.empty() ? renamed : sub + "/" + renamed;
  }
  // The data file itself gives way to its expanded copy. Its own path is
  // compared, so this holds also when the project is not the working folder.
  if (dataFilter && !w.dataJsonAbs.empty() && !is_dir && EndsWith(name, ".json") && path == w.dataJsonAbs) {
    return Step::kContinue;
  }
  if (is_dir) item.entry += "/";
  item.lookup = std::move(lookup);
  item.path = path;
  item.st = st;
  item.isDir = is_dir;
  auto size = static_cast<std::uint64_t>(st.st_size);
  item.cost = 256 + (is_dir ? 0 : std::min(size, kWholeFileMax));
  if (!is_dir && size <= kWholeFileMax && w.thoroughLeft > 0) {
    item.thorough = true;
    w.thoroughLeft -= std::min(w.thoroughLeft, size);
  }
  if (!w.batch) w.batch = std::make_unique<Batch>();
  w.batch->cost += item.cost;
  w.batch->items.push_back(std::move(item));
  if (w.batch->items.size() >= kBatchEntries || w.batch->cost >= kBatchBytes) {
    if (!Flush(w)) return Step::kStop;
  }
  return Step::kContinue;
}

// A walk in lexical order within each folder, a folder before its contents.
// Returns false when the walk stopped; stop then holds the walk's own error,
// if it was one.
bool WalkDir(Walk& w, const std::string& dir, const std::string& sub, errs::error& stop) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    stop = ErrnoError("open", dir, errno);
    return false;
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  int readErr = errno;
  ::closedir(d);
  if (readErr) {
    stop = ErrnoError("readdirent", dir, readErr);
    return false;
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (w.stop.stop_requested()) return false;
    std::string path = dir == "/" ? "/" + name : dir + "/" + name;
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) != 0) {
      stop = ErrnoError("lstat", path, errno);
      return false;
    }
    struct stat st = lst;
    if (S_ISLNK(lst.st_mode)) {
      // A link to a file is archived with its target's content; links to
      // folders (loops) and dangling links are left out.
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        w.logger->Debugf("skipping link %s: not a link to a regular file", path);
        continue;
      }
    }
    bool is_dir = S_ISDIR(st.st_mode);
    if (!is_dir && !S_ISREG(st.st_mode)) {
      // FIFOs, sockets and devices: opening a FIFO would block for ever.
      w.logger->Debugf("skipping %s: not a regular file or folder", path);
      continue;
    }
    Step s = Visit(w, path, sub, name, st, is_dir);
    if (s == Step::kStop) return false;
    if (is_dir && s == Step::kContinue && !WalkDir(w, path, sub.empty() ? name : sub + "/" + name, stop)) return false;
  }
  return true;
}

// Reads the whole of an open file.
errs::error ReadAll(int fd, const std::string& path, std::uint64_t size_hint, std::string& out) {
  std::size_t have = 0;
  int err = 0;
  std::size_t room = static_cast<std::size_t>(size_hint) + 1;  // one more shows the end at once
  while (true) {
    // Read straight into the buffer, without clearing it first.
    out.resize_and_overwrite(std::max(room, have + 1), [&](char* p, std::size_t size) {
      while (have < size) {
        ssize_t n = ::read(fd, p + have, size - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) return have;
        have += static_cast<std::size_t>(n);
      }
      return have;
    });
    if (err) return ErrnoError("read", path, err);
    if (have < room) return nullptr;
    room = have * 2;  // the file grew since it was listed
  }
}

// A worker's part for one entry: open and read the file once, hash it for a
// differential walk, and compress it unless the digest has it unchanged.
void Prepare(const Walk& w, Item& item, Deflater& deflater, std::string& buf) {
  if (item.isDir) return;
  Fd f(::open(item.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (f.get() < 0) {
    item.err = ErrnoError("open", item.path, errno);
    return;
  }
  struct stat now {};
  if (::fstat(f.get(), &now) != 0 || !S_ISREG(now.st_mode)) {
    item.err = errs::New(gofmt::Sprintf("open %s: no longer a regular file", item.path));
    return;
  }
  const Digest* d = nullptr;
  if (w.kind == Kind::kDifferential) {
    if (auto it = w.digest->find(item.lookup); it != w.digest->end() && !it->second.IsDir) d = &it->second;
  }
  auto size = static_cast<std::uint64_t>(item.st.st_size);
  if (size > kWholeFileMax) {
    if (w.kind == Kind::kDifferential) {
      auto h = getDigest(f.get());
      if (!h) {
        item.err = h.error();
        return;
      }
      item.unchanged = d && d->Hash == *h && d->Size == static_cast<std::int64_t>(size);
      if (item.unchanged) return;
    }
    item.stream = std::move(f);
    return;
  }
  if (auto err = ReadAll(f.get(), item.path, size, buf); err) {
    item.err = err;
    return;
  }
  if (w.kind == Kind::kDifferential) {
    std::uint64_t h = XXH64(buf.data(), buf.size(), 0);
    item.unchanged = d && d->Hash == h && d->Size == static_cast<std::int64_t>(size);
    if (item.unchanged) return;
  }
  if (!item.write) return;
  if (auto err = deflater.Prepare(buf, item.data); err) item.err = errs::New(gofmt::Sprintf("%s: %s", item.path, err.Text()));
  if (buf.capacity() > kKeptBuffer) std::string().swap(buf);
}

ZipEntryInfo InfoOf(const Item& item) {
  return ZipEntryInfo{item.entry, item.isDir, static_cast<std::uint32_t>(item.st.st_mode & 07777),
                      item.st.st_mtime};
}

// Writes one walked entry, in walk order. For a differential walk the entry is
// recorded and counted first, and written only when new or changed.
errs::error WriteItem(Walk& w, ZipWriter& zw, Item& item) {
  if (w.kind == Kind::kDifferential) {
    w.counted++;
    w.treePaths.push_back(item.path);
    bool unchangedDir = false;
    if (item.isDir) {
      auto it = w.digest->find(item.lookup);
      unchangedDir = it != w.digest->end() && it->second.IsDir;
    }
    w.walked.insert(std::move(item.lookup));
    if (unchangedDir) {
      w.unchanged++;
      return nullptr;
    }
  }
  if (item.err) return item.err;
  if (item.unchanged) {
    w.unchanged++;
    return nullptr;
  }
  if (!item.write) return nullptr;
  if (item.isDir) return zw.AddDir(InfoOf(item));
  if (item.stream.get() >= 0) {
    auto err = zw.AddStream(InfoOf(item), item.stream.get(), static_cast<std::uint64_t>(item.st.st_size), w.stop);
    return err ? errs::New(gofmt::Sprintf("%s: %s", item.path, err.Text())) : nullptr;
  }
  return zw.AddPrepared(InfoOf(item), item.data);
}

// Walks, prepares and writes every entry; the first failing entry in walk
// order stops it all, as a walk one entry at a time would.
errs::error WalkAndWrite(Walk& w, ZipWriter& zw) {
  std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  Window window;
  w.window = &window;
  errs::error result;
  {
    // The walk on a thread of its own, then the workers: those the system
    // gives after it are enough, however few.
    std::vector<std::jthread> workers;
    workers.reserve(threads);
    auto walker = core::StartThread("the archive's walk", [&w, &window] {
      errs::error err;
      WalkDir(w, w.root, "", err);
      Flush(w);  // the entries before a walk error are written before it
      window.EndWalk(window.Stopped() ? nullptr : err);
    });
    errs::error refused = walker ? errs::error() : walker.error();
    for (std::size_t i = 0; !refused && i < threads; ++i) {
      auto worker = core::StartThread("the archive", [&w, &window] {
        Deflater usual, thorough(kThoroughDeflateLevel);
        std::string buf;
        while (Batch* batch = window.Take()) {
          for (auto& item : batch->items) Prepare(w, item, item.thorough ? thorough : usual, buf);
          window.Done(batch);
        }
      });
      if (!worker) {
        if (workers.empty()) refused = worker.error();  // the walk ends with the window's stop
        break;
      }
      workers.push_back(std::move(*worker));
    }
    if (!refused) {
      errs::error walkErr;
      while (auto batch = window.Next(walkErr)) {
        if (w.stop.stop_requested()) break;
        for (auto& item : batch->items) {
          if (result = WriteItem(w, zw, item); result) break;
        }
        if (result) break;
      }
      if (!result) result = walkErr;
    } else {
      result = refused;
    }
    window.Stop();
  }
  w.window = nullptr;
  return result;
}

std::string DigestMapText(const DigestMap& m) {
  std::vector<std::string> keys;
  keys.reserve(m.size());
  for (const auto& [k, _] : m) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  std::string out = "map[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Digest& d = m.at(keys[i]);
    if (i) out += " ";
    out += gofmt::Sprintf("%s:{%d %d %s %t}", keys[i], d.Hash, d.Size, d.FilePath, d.IsDir);
  }
  return out + "]";
}

}  // namespace

ArchiveManager::ArchiveManager(lumber::Logger* logger, config::Config* cfg,
                               std::shared_ptr<httpclient::HTTPClient> client)
    : logger_(logger), cfg_(cfg), client_(std::move(client)) {}

std::shared_ptr<ArchiveManager> NewArchiveManager(lumber::Logger* logger, config::Config* cfg,
                                                  std::shared_ptr<httpclient::HTTPClient> client) {
  return std::make_shared<ArchiveManager>(logger, cfg, std::move(client));
}

errs::Result<std::string> ArchiveManager::Archive(const core::Context& ctx, const std::string& name,
                                                  const std::string& job_file, models::BriselYamlConfig& cfg,
                                                  const std::vector<std::string>& target_paths,
                                                  const models::ProjectDetails& project, Kind kind) {
  DigestMap digest;
  if (auto d = downloadAndUnzipDigest(project.GetDigestSASUrl(), kind); d) {
    digest = std::move(*d);
  } else {
    logger_->Debugf("unable to download saas digest: %s", d.error().Text());
  }
  logger_->Debugf("digestMap: %v", DigestMapText(digest));

  auto targetOr = cfg_->GetTargetDirectory();
  if (!targetOr) return errs::Fail(targetOr.error());
  std::string target = *targetOr;
  logger_->Debugf("Creating archive of target directory: %s", target);

  std::optional<utils::GitIgnoreMatcher> ignore;
  for (auto file : kIgnoreFiles) {
    if (auto m = utils::GitIgnoreMatcher::FromFile(target + "/" + std::string(file)); m) {
      ignore = std::move(*m);
      break;
    }
  }

  std::string archive = (fs::path(target) / (name + ".zip")).string();
  // The archive is always a new file of this run: a file or a link of that
  // name is never written through, nor removed later.
  Fd folder(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return errs::Fail(errs::ErrZipArc(ErrnoError("open", target, errno)));
  // This run's own earlier archive of the name (a build done again) goes first.
  if (built_ && builtPath_ == archive) (void)built_.Remove();
  int code = 0;
  auto created = core::CreateFileRemovedOnForcedEnd(folder.get(), name + ".zip", archive, 0666, false, &code);
  if (!created && code == EEXIST) {
    return errs::Fail(errs::ErrZipArc(errs::New(gofmt::Sprintf(
        "%s already exists and is not an archive of this run; it is left as it is (move it away and run again)",
        archive))));
  }
  if (!created) return errs::Fail(errs::ErrZipArc(created.error()));
  core::CreatedFile out = std::move(*created);
  // A half-written archive is of no use to anyone: every way out but success
  // removes it.
  PartialFile partial(std::move(out.removal));
  ZipWriter zw(out.Fd());

  std::error_code ec;
  std::string wd = fs::current_path(ec).string();
  if (ec) return errs::Fail(errs::New("getwd: " + ec.message()));
  target = Abs(target, wd);
  archive = Abs(archive, wd);

  Walk w;
  w.logger = logger_;
  w.cfg = cfg_;
  w.job = &cfg;
  w.patterns = &target_paths;
  w.kind = kind;
  w.wd = wd;
  w.target = target;
  w.root = target_paths.empty() ? target : wd;
  w.archive = archive;
  w.ignore = std::move(ignore);
  if (!cfg_->DataJsonIdentifier.empty() && !cfg.DataJSONPath.empty()) w.dataJsonAbs = Abs(cfg.DataJSONPath[0], wd);
  w.digest = &digest;
  w.stop = ctx.StopToken();

  errs::error walkErr = WalkAndWrite(w, zw);
  // The run ended: what was written so far is no archive, whatever the walk
  // reported.
  if (ctx.Done()) {
    errs::Err stopped = errs::ErrZipArc(ctx.Err());
    stopped.OrigErr = ctx.Err();
    return errs::Fail(stopped);
  }

  if (kind == Kind::kDifferential && DiffMoreThanAllowed(w.counted, w.unchanged)) return errs::Fail(errs::ErrDiffExceeded);
  if (walkErr) {
    errs::Err failed = errs::ErrZipArc(
        walkErr.Text() + "\n" + std::string(errs::kSpacer) +
        gofmt::Sprintf("Unable to parse target [%s] directory to archive files %s", w.root, walkErr.Text()));
    failed.OrigErr = walkErr;
    return errs::Fail(failed);
  }

  if (kind != Kind::kNone) {
    std::vector<std::string> files;
    const std::vector<std::string>* list = &files;
    if (kind == Kind::kDifferential) {
      files = filesToDelete(digest, w.walked);
      if (files.empty()) list = nullptr;
    }
    std::string metadata = MetadataJSON(list, kind != Kind::kDifferential);
    if (auto err = zw.AddBytes(ZipEntryInfo{std::string(kMetadataEntry), false, 0644, std::nullopt}, metadata); err) {
      logger_->Debugf("unable to create meta data aborting: %v", err.Text());
      return errs::Fail(err);
    }
  }

  if (cfg_->Verbose) {
    if (auto err = PrintZipTree(w.treePaths); err) logger_->Debugf("unable to print archive tree: %v", err.Text());
  }

  if (auto err = zw.AddBytes(ZipEntryInfo{".cindral.yaml", false, 0644, std::nullopt}, job_file); err) {
    return errs::Fail(errs::ErrZipArc(err, {"Unable to write cindral yaml to zip archive"}));
  }

  // A failure while finishing must not hand back a broken archive.
  errs::error closeErr = zw.Finish();
  if (const int e = out.Close(); e != 0 && !closeErr) closeErr = ErrnoError("close", archive, e);
  if (closeErr) closeErr = errs::ErrZipArc("closing archive: " + closeErr.Text());

  if (!cfg_->DataJsonIdentifier.empty() && !cfg.DataJSONPath.empty()) {
    fs::path data(cfg.DataJSONPath[0]);
    std::string base = data.filename().string();
    if (EndsWith(base, ".json")) base.resize(base.size() - 5);
    std::string temp = (data.parent_path() / (base + "_temp.json")).string();
    if (::remove(temp.c_str()) != 0) {
      logger_->ErrorPrettyf(errs::ErrOsRemove(ErrnoError("remove", temp, errno)), "Unable to delete temp file");
    }
  }

  if (closeErr) return errs::Fail(closeErr);
  built_ = partial.Keep();
  builtPath_ = archive;
  ArchiveFilePath = archive;
  return archive;
}

errs::error ArchiveManager::DeleteArchive(const std::string& path) {
  // Only the archive this run built goes, and only while its name still
  // names it.
  errs::error err = built_ && builtPath_ == path ? built_.Remove()
                                                 : errs::New("remove " + path + ": not an archive built by this run");
  if (err) {
    logger_->Debugf("Unable to delete zip archive at location %s", path);
    return errs::ErrOsRemove(err);
  }
  return nullptr;
}

void ArchiveManager::KeepArchive(const std::string& path) {
  if (built_ && builtPath_ == path) built_.Release();
}

errs::error ArchiveManager::PrintZipTree(const std::vector<std::string>& given) {
  std::vector<std::string> paths = given;
  for (const auto& p : paths) std::cout << p << "\n";
  std::cout.flush();
  auto targetOr = cfg_->GetTargetDirectory();
  if (!targetOr) return targetOr.error();
  std::error_code ec;
  std::string wd = fs::current_path(ec).string();
  if (ec) return errs::New("getwd: " + ec.message());
  std::string target = Abs(*targetOr, wd);
  std::stable_sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    auto na = std::count(a.begin(), a.end(), '/');
    auto nb = std::count(b.begin(), b.end(), '/');
    return na != nb ? na < nb : a < b;
  });
  auto repeat = [](std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  std::string prev;
  std::size_t level = 1;
  std::string lastFolder;
  for (const auto& p : paths) {
    std::string rel = fs::path(p).lexically_relative(target).string();
    auto parts = utils::Split(rel, '/');
    auto prevParts = utils::Split(prev, '/');
    std::size_t n = parts.size();
    if (!prev.empty()) {
      for (std::size_t i = 0; i < n && i < prevParts.size(); ++i) {
        if (parts[i] != prevParts[i]) {
          level = i + 1;
          break;
        }
      }
    }
    if (level < n) {
      for (std::size_t j = level - 1; j + 2 <= n; ++j) {
        logger_->Infof("%s", repeat("    ", j) + "`---  " + parts[j]);
        lastFolder = parts[j];
      }
      level = n;
    } else if (level >= 2 && level - 2 < n && parts[level - 2] != lastFolder) {
      logger_->Infof("%s", repeat("    ", n >= 2 ? n - 2 : 0) + "`---  " + parts[level - 2]);
      lastFolder = parts[level - 2];
    }
    logger_->Infof("%s", repeat("   ", n - 1) + "`---- " + parts.back());
    prev = rel;
  }
  return nullptr;
}

errs::Result<DigestMap> ArchiveManager::downloadAndUnzipDigest(const std::string& link, Kind kind) {
  if (kind != Kind::kDifferential || link.empty()) return DigestMap{};
  httpclient::Request req;
  req.URL = link;
  req.Ctx = core::Background();  // the run's cancellation does not reach it
  std::string body;
  bool tooLarge = false;
  req.BodySink = httpclient::LimitedSink(body, kMaxDigestDownload, tooLarge);
  auto res = client_->Do(req);
  if (tooLarge) return errs::Fail(errs::New(gofmt::Sprintf("digest larger than %d bytes", kMaxDigestDownload)));
  if (!res) return errs::Fail(res.error());
  if (res->StatusCode != 200) return errs::Fail(errs::New(gofmt::Sprintf("digest reply status %d", res->StatusCode)));
  return ReadDigestZip(body, link);
}

errs::Result<DigestMap> ReadDigestZip(std::string_view body, const std::string& link) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* src = zip_source_buffer_create(body.data(), body.size(), 0, &zerr);
  if (!src) {
    std::string text = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    return errs::Fail(errs::New(text));
  }
  ZipPtr z(zip_open_from_source(src, ZIP_RDONLY, &zerr));
  if (!z) {
    zip_source_free(src);
    std::string text = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    return errs::Fail(errs::New("digest: " + text));
  }
  zip_error_fini(&zerr);
  if (zip_get_num_entries(z.get(), 0) <= 0) return errs::Fail(errs::New(gofmt::Sprintf("empty zip file: %v", link)));
  zip_file_t* f = zip_fopen_index(z.get(), 0, 0);
  if (!f) return errs::Fail(errs::New("digest: " + ZipErrorText(z.get())));
  std::string json;
  std::array<char, 64 * 1024> buf{};
  zip_int64_t n;
  bool overCap = false;
  while ((n = zip_fread(f, buf.data(), buf.size())) > 0) {
    if (json.size() + static_cast<std::size_t>(n) > kMaxDigestUnpacked) {
      overCap = true;
      break;
    }
    json.append(buf.data(), static_cast<std::size_t>(n));
  }
  std::string readErr = n < 0 ? zip_error_strerror(zip_file_get_error(f)) : "";
  zip_fclose(f);
  if (overCap) return errs::Fail(errs::New(gofmt::Sprintf("digest larger than %d bytes unpacked", kMaxDigestUnpacked)));
  if (!readErr.empty()) return errs::Fail(errs::New("digest: " + readErr));
  return ParseDigest(json);
}

std::string getSubDir(const std::string& path, const std::string& root) {
  std::error_code ec;
  fs::path dir = fs::path(path).parent_path();
  if (dir.empty()) dir = ".";
  fs::path abs = fs::absolute(dir, ec);
  if (ec) return "";
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (auto pos = s.find(root); pos != std::string::npos) s.erase(pos, root.size());
  if (s.starts_with("/")) s.erase(0, 1);
  return s;  // the system separator is already "/"
}

errs::Result<std::uint64_t> getDigest(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return errs::Fail(errs::New(std::string("seek: ") + std::strerror(errno)));
  std::unique_ptr<XXH64_state_t, decltype(&XXH64_freeState)> st(XXH64_createState(), &XXH64_freeState);
  if (!st) return errs::Fail(errs::New("hash state: out of memory"));
  XXH64_reset(st.get(), 0);
  std::vector<char> buf(1 << 20);
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errs::Fail(errs::New(std::string("read: ") + std::strerror(errno)));
    }
    if (n == 0) break;
    XXH64_update(st.get(), buf.data(), static_cast<std::size_t>(n));
  }
  return static_cast<std::uint64_t>(XXH64_digest(st.get()));
}

errs::Result<DigestMap> ParseDigest(std::string_view text) {
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_object()) return errs::Fail(errs::New("digest: not a JSON object"));
    DigestMap out;
    auto it = j.find("data");
    if (it == j.end() || it->is_null()) return out;
    if (!it->is_array()) return errs::Fail(errs::New("digest: \"data\" is not a list"));
    for (const auto& e : *it) {
      if (!e.is_object()) return errs::Fail(errs::New("digest: an element of \"data\" is not an object"));
      Digest d;
      if (auto h = e.find("Digest"); h != e.end() && !h->is_null()) {
        // Only an integer read as such keeps all 64 bits.
        if (!h->is_number_unsigned()) return errs::Fail(errs::New("digest: \"Digest\" is not an unsigned 64-bit number"));
        d.Hash = h->get<std::uint64_t>();
      }
      if (auto s = e.find("Size"); s != e.end() && !s->is_null()) {
        if (!s->is_number_integer()) return errs::Fail(errs::New("digest: \"Size\" is not an integer"));
        if (s->is_number_unsigned() && s->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
          return errs::Fail(errs::New("digest: \"Size\" out of range"));
        d.Size = s->get<std::int64_t>();
      }
      if (auto p = e.find("filePath"); p != e.end() && !p->is_null()) d.FilePath = p->get<std::string>();
      if (auto b = e.find("isDir"); b != e.end() && !b->is_null()) d.IsDir = b->get<bool>();
      out[d.FilePath] = d;
    }
    return out;
  } catch (const nlohmann::json::exception& e) {
    return errs::Fail(errs::New(std::string("digest: ") + e.what()));
  }
}

bool DiffMoreThanAllowed(std::uint64_t counted, std::uint64_t unchanged) {
  if (counted == 0) return false;  // nothing counted: no share to refuse on
  return (counted - unchanged) * 100 / counted > 75;
}

PathSet allFilesPathWithParents(const PathSet& walked) {
  PathSet out;
  for (const auto& name : walked) {
    out.insert(name);
    std::string p = name;
    while (true) {
      auto pos = p.rfind('/');
      if (pos == std::string::npos || pos == 0) break;
      p.resize(pos);
      out.insert(p);
    }
  }
  return out;
}

std::string findPathToDelete(const std::string& path, const PathSet& set) {
  std::size_t pos = 0;
  while ((pos = path.find('/', pos)) != std::string::npos) {
    std::string parent = path.substr(0, pos);
    if (!parent.empty() && !set.contains(parent)) return parent;
    ++pos;
  }
  return path;
}

std::vector<std::string> filesToDelete(const DigestMap& digest, const PathSet& walked) {
  PathSet all = allFilesPathWithParents(walked);
  std::set<std::string> out;
  for (const auto& [path, _] : digest)
    if (!all.contains(path)) out.insert(findPathToDelete(path, all));
  return {out.begin(), out.end()};
}

std::string MetadataJSON(const std::vector<std::string>* files, bool full_upload) {
  nlohmann::ordered_json j;
  j["files"] = files ? nlohmann::ordered_json(*files) : nlohmann::ordered_json(nullptr);
  j["fullUpload"] = full_upload;
  return j.dump();
}

}  // namespace cindral::archivemanager
