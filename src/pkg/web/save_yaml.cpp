// Saving a job file from the dashboard's page into the workspace. The folders
// below the workspace are opened one by one without following links, so no
// link in the workspace sends the file elsewhere, and the content replaces
// the file in one step, so a failed write leaves no truncated job file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "pkg/core/leftovers.h"
#include "pkg/core/models/codec.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/json_doc.h"
#include "pkg/utils/json_write.h"
#include "pkg/utils/utils.h"
#include "pkg/web/web.h"
#include "pkg/web/yaml_form.h"
#include "pkg/yamlconfigmanager/manager.h"
#include "platform/process.h"

namespace cindral::web {

namespace {

constexpr const char* kInvalidPath = "Invalid path. Must be relative to workspace.";

struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  explicit Descriptor(int f) : fd(f) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd, other.fd);
    return *this;
  }
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

SaveOutcome Reply(int status, const char* error, std::optional<std::string> details = std::nullopt) {
  if (!details) return {status, utils::JsonTextObject({{"error", error}})};
  return {status, utils::JsonTextObject({{"error", error}, {"details", *details}})};
}

errs::error OsError(const std::string& op, const std::string& path, int code) {
  return errs::New(op + " " + path + ": " + std::strerror(code));
}

// The folder name below the folder at dir: made when missing (0755) and
// opened, never through a link. linked is set when the name is a link.
errs::Result<Descriptor> EnterFolder(int dir, const std::string& name, const std::string& shown, bool& linked) {
  if (::mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) return errs::Fail(OsError("mkdir", shown, errno));
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return Descriptor(fd);
  const int code = errno;
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) linked = true;
  return errs::Fail(OsError("mkdir", shown, code == ELOOP ? ENOTDIR : code));
}

// The job file's key as the page is shown it (loadYaml never gives it out).
constexpr const char* kShownKey = "********";

// The top-level "key" of the job file name in the folder at dir, as its text
// reads (nullopt when there is no such readable file, or it has no key). The
// file is never reached through a link.
std::optional<yaml::Any> KeptKey(int dir, const std::string& name) {
  auto text = utils::ReadRegularFileAt(dir, name, yamlconfigmanager::kMaxJobFileBytes, O_NOFOLLOW);
  if (!text) return std::nullopt;
  auto doc = models::FromYamlText<yaml::Any>(*text);
  if (!doc || !doc->AsObject()) return std::nullopt;
  auto key = doc->AsObject()->find("key");
  if (key == doc->AsObject()->end() || key->second.IsNull()) return std::nullopt;
  return std::move(key->second);
}

std::string TempName(const std::string& name) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return "." + name + "." + std::to_string(rng() % 1000000000) + ".tmp";
}

// Writes content as name in the folder at dir: a new file with mode 0600, an
// existing one keeping its permission bits. linked is set when name is a link.
errs::error ReplaceFile(int dir, const std::string& name, const std::string& shown, std::string_view content,
                        bool& linked) {
  mode_t mode = 0600;
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      linked = true;
      return errs::New("open " + shown + ": is a symbolic link");
    }
    if (!S_ISREG(st.st_mode)) return OsError("open", shown, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return OsError("open", shown, errno);
  }
  // The copy is removed on every way out but its rename into place, and by a
  // forced end of the server too: only ever the very file made here.
  std::string temp;
  std::optional<core::CreatedFile> file;
  for (int attempt = 0; attempt < 100 && !file; ++attempt) {
    temp = TempName(name);
    int code = 0;
    auto created = core::CreateFileRemovedOnForcedEnd(dir, temp, shown, 0600, false, &code);
    if (created) file = std::move(*created);
    else if (code != EEXIST) return OsError("open", shown, code);
  }
  if (!file) return OsError("open", shown, EEXIST);
  struct RemoveUnlessRenamed {
    core::RemovedOnForcedEnd& copy;
    ~RemoveUnlessRenamed() {
      if (copy) (void)copy.Remove();
    }
  } cleanup{file->removal};
  if (!platform::WriteAll(file->Fd(), content)) return OsError("write", shown, errno);
  if (::fchmod(file->Fd(), mode) != 0 || ::fsync(file->Fd()) != 0) return OsError("write", shown, errno);
  if (const int e = file->Close()) return OsError("close", shown, e);
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) return OsError("rename", shown, errno);
  file->removal.Release();
  return nullptr;
}

}  // namespace

SaveOutcome SaveJobFile(lumber::Logger& logger, const std::string& workspace, std::string_view body) {
  std::string relativePath;
  yaml::Any content;
  {
    std::string problem;
    // Decoded once, and the document gone before the YAML form is made.
    auto request = utils::JsonDoc::Parse(body);
    if (!request) {
      problem = request.error().Text();
    } else if (!request->Root().IsObject()) {
      problem = "the request body is not a JSON object";
    } else {
      auto path = request->Root().Find("relativePath");
      auto yaml = request->Root().Find("yamlContent");
      if (!path || path.IsNull()) {
        problem = "relativePath is required";
      } else if (!path.IsString()) {
        problem = "relativePath must be a text";
      } else if (path.String().empty()) {
        problem = "relativePath is required";
      } else if (!yaml || yaml.IsNull()) {
        problem = "yamlContent is required";
      } else {
        relativePath = path.String();
        content = models::AnyFromJson(yaml);
      }
    }
    if (!problem.empty()) {
      logger.Errorf("Invalid request for saveYaml: %v", problem);
      return Reply(400, "Invalid request body", problem);
    }
  }

  // A NUL would end the name the system sees before the name checked here,
  // and no other control character belongs in a job file's path either.
  if (std::any_of(relativePath.begin(), relativePath.end(),
                  [](unsigned char c) { return c < 0x20 || c == 0x7F; })) {
    logger.Errorf("Invalid path provided: %q", relativePath);
    return Reply(400, kInvalidPath);
  }
  const std::string cleaned = yamlconfigmanager::CleanPath(relativePath);
  auto refuse = [&] {
    logger.Errorf("Invalid path provided: %s", relativePath);
    return Reply(400, kInvalidPath);
  };
  if (cleaned.starts_with('/') || cleaned.find("..") != std::string::npos) return refuse();
  const std::string full = workspace + "/" + cleaned;

  std::vector<std::string> names;
  for (std::size_t start = 0;;) {
    std::size_t slash = cleaned.find('/', start);
    names.push_back(cleaned.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  const std::string name = names.back();
  names.pop_back();

  auto folderFailed = [&](const errs::error& err) {
    logger.Errorf("Failed to create directory for YAML file: %v", err);
    return Reply(500, "Failed to create directory", err.Text());
  };
  Descriptor dir(::open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return folderFailed(OsError("open", workspace, errno));
  std::string shown = workspace;
  for (const auto& folder : names) {
    shown += "/" + folder;
    bool linked = false;
    auto next = EnterFolder(dir.fd, folder, shown, linked);
    if (linked) return refuse();
    if (!next) return folderFailed(next.error());
    dir = std::move(*next);
  }

  // The page saves what loadYaml gave it, with the key masked: the file keeps
  // the key of the file it replaces, and a new file gets none.
  if (auto* fields = content.AsObject()) {
    if (auto key = fields->find("key"); key != fields->end() && key->second == yaml::Any(kShownKey)) {
      fields->erase(key);
      if (name != ".") {
        if (auto kept = KeptKey(dir.fd, name)) fields->insert_or_assign("key", std::move(*kept));
      }
    }
  }

  // Stops as soon as the form passes what the job-file reader takes.
  errs::Result<std::string> text = YamlForm(content, yamlconfigmanager::kMaxJobFileBytes);
  content = yaml::Any();
  if (!text) {
    // The content is one the job-file reader could not read back.
    logger.Errorf("Failed to convert JSON to YAML: %v", text.error());
    return Reply(400, "Failed to convert JSON to YAML", text.error().Text());
  }

  bool linked = false;
  errs::error written = name == "." ? OsError("open", full, EISDIR) : ReplaceFile(dir.fd, name, full, *text, linked);
  if (linked) return refuse();
  if (written) {
    logger.Errorf("Failed to write YAML file: %v", written);
    return Reply(500, "Failed to write file", written.Text());
  }
  logger.Infof("Successfully saved YAML to %s", full);
  return {200,
          utils::JsonTextObject({{"status", "success"}, {"message", "YAML file saved successfully"}, {"path", full}})};
}

server::Handler saveYaml(lumber::Logger& logger, std::string workspace) {
  return [&logger, workspace = std::move(workspace)](const server::Request& req, server::Response& res) {
    SaveOutcome out = SaveJobFile(logger, workspace, req.body);
    server::ReplyJSON(res, out.status, std::move(out.body));
  };
}

}  // namespace cindral::web
