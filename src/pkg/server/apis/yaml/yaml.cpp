#include "pkg/server/apis/yaml/yaml.h"


#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <utility>

#include "config/config.h"
#include "pkg/core/models/codec.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/json_doc.h"
#include "pkg/utils/json_write.h"
#include "pkg/utils/path_fence.h"
#include "pkg/utils/text.h"
#include "pkg/utils/utils.h"
#include "pkg/yamlconfigmanager/manager.h"

namespace cindral::server::apis::yaml {

namespace {

using ::cindral::yaml::Any;

// The keys that the dashboard's page does not edit.
constexpr std::array<const char*, 24> kUnsupportedFields = {
    "dynamicAllocation", "matrix",           "testSuites",         "testDiscoverer",
    "testDiscovery",     "testDiscoveryResult", "testDiscoveryResult2D", "testDiscoveryResultMap",
    "testRunnerCommand", "tests",            "appium",             "parallelism",
    "macParallelism",    "linuxParallelism", "winParallelism",     "smartGrid",
    "winRunnerCommand",  "linuxRunnerCommand", "macRunnerCommand", "testRunnerExecutor",
    "combineTasksInMatrixMode", "exclusionMatrix", "sourcePayload", "matrixEnvPlugin",
};

Reply Failed(int status, std::string_view message) { return {status, FailedBody("message", message)}; }
// The failure err caused, told as message (its text by default); one caused
// by a lack of memory is answered as one instead (ThrowIfOutOfMemory).
Reply Failed(int status, const errs::error& err, std::string_view message) {
  ThrowIfOutOfMemory(err);
  return Failed(status, message);
}
Reply Failed(int status, const errs::error& err) { return Failed(status, err, err.Text()); }

// data is one JSON value already.
Reply Succeeded(std::string_view data) {
  return {200, std::string(R"({"status":"success","data":)") + std::string(data) + "}"};
}

bool IsJobFileName(std::string_view name) {
  const std::string ext = utils::ToLower(utils::Extension(name));
  return ext == ".yaml" || ext == ".yml";
}

// A zero of either kind of number (the YAML form writes a zero float as 0).
bool IsZeroNumber(const Any& v) {
  if (const auto* i = v.AsInt()) return *i == 0;
  if (const auto* f = v.AsFloat()) return *f == 0;
  return false;
}

void Answer(Response& res, const Reply& reply) { ReplyJSON(res, reply.status, reply.body); }

}  // namespace

YamlParser NewYamlParser(config::Config* cfg, lumber::Logger* logger, const core::Context& ctx,
                         errs::Result<std::string> target) {
  YamlParser p;
  p.cfg = cfg;
  p.logger = logger;
  p.ctx = ctx;
  p.target = std::move(target);
  if (p.target) p.projectFolders.push_back(*p.target);
  if (auto cwd = utils::AbsolutePath(".")) p.projectFolders.push_back(*cwd);
  p.projectFence = std::make_shared<const utils::PathFence>(p.projectFolders);
  p.targetFence = std::make_shared<const utils::PathFence>(
      p.target ? std::vector<std::string>{*p.target} : std::vector<std::string>{});
  return p;
}

Handler YamlParser::Fetch() const {
  return [self = *this](const Request&, Response& res) { Answer(res, self.FetchJobFiles()); };
}

Handler YamlParser::Parse() const {
  return [self = *this](const Request& req, Response& res) {
    Answer(res, self.LoadJobFile(req.body, ReserverOf(req)));
  };
}

Reply YamlParser::FetchJobFiles() const {
  if (!target) return Failed(500, gofmt::Sprintf("Failed to get working directory: %v", target.error()));
  const std::string& root = *target;
  // The target's own name counts too: a dot folder holds no job files to offer.
  if (std::filesystem::path(root).filename().string().starts_with('.')) return Succeeded("null");

  // A target that is itself a link is walked where it leads; below it no
  // link is followed. A missing target is left to the walk to report.
  const std::string walkRoot = targetFence->Resolve(root).value_or(root);

  std::string found;  // the list's members, each after a comma
  errs::error walked = utils::WalkPruned(walkRoot, [&](std::string_view path, std::string_view name, bool is_dir) {
    if (path == walkRoot) return is_dir;
    if (is_dir) return !name.starts_with('.');
    if (name.starts_with('.') || !IsJobFileName(name)) return false;
    const std::string file(path);
    // A link is read only where it leads inside the project; links to folders
    // are never entered by the walk.
    auto real = targetFence->Resolve(file);
    if (!real) {
      logger->Debugf("Failed to read file %s: %v", file, real.error());
      return false;
    }
    auto text = utils::ReadRegularFile(*real, yamlconfigmanager::kMaxJobFileBytes);
    if (!text) {
      logger->Debugf("Failed to read file %s: %v", file, text.error());
      return false;
    }
    auto record = models::DecodeYaml(*text);
    if (!record) {
      logger->Debugf("Failed to parse YAML into config struct %s: %v", file, record.error());
      return false;
    }
    if (record->Version != "0.2" && record->Version != "0.3") return false;
    std::string rel = std::filesystem::path(file).lexically_relative(walkRoot).string();
    if (rel.empty() || rel.starts_with("..")) {
      logger->Debugf("Failed to get relative path for %s: %v", file,
                     errs::New(gofmt::Sprintf("Rel: can't make %s relative to %s", file, walkRoot)));
      return false;
    }
    found += ',';
    utils::AppendJsonString(found, rel);
    return false;
  }, [&](const errs::error& err) {
    // One folder that cannot be read (a name too long to open again, no
    // permission) leaves the other job files listed.
    logger->Debugf("Failed to walk directory: %v", err);
    return true;
  });
  if (walked) return Failed(500, gofmt::Sprintf("Failed to walk directory: %v", walked));
  if (found.empty()) return Succeeded("null");
  found[0] = '[';
  return Succeeded(found + "]");
}

namespace {

// The "filePath" of a loadYaml body; nullopt for a body that is no such
// request.
std::optional<std::string> JobFilePathOf(std::string_view body) {
  auto request = utils::JsonDoc::Parse(body);
  if (!request || !request->Root().IsObject()) return std::nullopt;
  std::string filePath;
  if (auto path = request->Root().Find("filePath"); path && !path.IsNull()) {
    if (!path.IsString()) return std::nullopt;
    filePath = path.String();
  }
  return filePath;
}

// What loading a job file of that size takes.
std::uint64_t JobFileLoadCost(std::uint64_t size) {
  return std::min<std::uint64_t>(size, yamlconfigmanager::kMaxJobFileBytes) * kLoadCostPerByte;
}

}  // namespace

std::function<std::uint64_t(const Request&)> YamlParser::LoadShare() const {
  return [fence = projectFence](const Request& req) -> std::uint64_t {
    auto path = JobFilePathOf(req.body);
    if (!path || path->empty()) return 0;
    auto real = fence->Resolve(*path);
    if (!real) return 0;
    std::error_code ec;
    const auto size = std::filesystem::file_size(*real, ec);
    return ec ? 0 : JobFileLoadCost(size);
  };
}

Reply YamlParser::LoadJobFile(std::string_view body, const MemoryReserver& reserve) const {
  const auto filePath = JobFilePathOf(body);
  if (!filePath) return Failed(400, "Invalid request format");
  if (filePath->empty()) return Failed(400, "File path is required");

  // The reply goes to a web page: only files of the project are shown to it.
  auto real = projectFence->Resolve(*filePath);
  if (!real) return Failed(400, gofmt::Sprintf("Failed to read file: %v", real.error()));
  // Paid for before it is read (the route took it ahead from the same size),
  // and again should the file have grown meanwhile.
  std::error_code ec;
  if (const auto size = std::filesystem::file_size(*real, ec); !ec && reserve) reserve(JobFileLoadCost(size));
  auto text = utils::ReadRegularFile(*real, yamlconfigmanager::kMaxJobFileBytes);
  if (!text) return Failed(400, gofmt::Sprintf("Failed to read file: %v", text.error()));
  if (reserve) reserve(JobFileLoadCost(text->size()));
  auto record = models::DecodeYaml(*text);
  if (!record) return Failed(400, record.error(), gofmt::Sprintf("Failed to parse YAML: %+v", record.error()));
  // The JSON form masks the key.
  logger->Debugf("Parsed YAML: %+v", models::ToJson(*record).value_or("<unprintable>"));

  auto abs = utils::AbsolutePath(*filePath);
  if (!abs) return Failed(400, gofmt::Sprintf("Failed to read file: %v", abs.error()));
  if (auto [status, err] = handleInheritance(*record, *abs); err) return Failed(status, err);

  auto m = convertStructToMap(*record);
  if (!m) return Failed(500, m.error());
  // The map holds all that is left to do: the record goes before the reply
  // is written.
  *record = models::BriselYamlConfig{};
  removeEmptyValues(*m);
  (*m)["version"] = Any("0.3");
  if (auto err = validateFramework(*m)) return Failed(400, err.Text());
  removeUnsupportedFields(*m);

  auto data = models::ToJsonText(Any(std::move(*m)));
  if (!data) return Failed(500, data.error(), gofmt::Sprintf("failed to marshal updated config: %v", data.error()));
  return Succeeded(*data);
}

std::pair<int, errs::error> YamlParser::handleInheritance(models::BriselYamlConfig& record,
                                                          const std::string& filePath) const {
  if (record.Base.Yamls.empty()) return {200, nullptr};
  auto manager = yamlconfigmanager::NewYamlConfigManager(*cfg, logger);
  manager->SetBaseFileFolders(projectFolders);
  auto merged =
      manager->InheritBaseYamls(yamlconfigmanager::DirPath(filePath), record, models::YamlPreProcessPayload{});
  if (merged.Err) return {400, errs::Wrap(gofmt::Sprintf("failed to inherit base YAMLs: %v", merged.Err), merged.Err)};
  if (!merged.YamlConfig) return {400, errs::New("failed to inherit base YAMLs: no record after inheritance")};
  record = std::move(*merged.YamlConfig);
  return {200, nullptr};
}

errs::Result<AnyMap> convertStructToMap(const models::BriselYamlConfig& record) {
  auto value = models::EncodeYamlValue(record);
  if (!value) {
    return errs::Fail(errs::Wrap(gofmt::Sprintf("failed to marshal updated config: %v", value.error()), value.error()));
  }
  auto* m = value->AsObject();
  if (!m) return errs::Fail(errs::New("failed to unmarshal updated config: the YAML form is not a map"));
  return std::move(*m);
}

AnyMap& removeEmptyValues(AnyMap& m) {
  for (auto it = m.begin(); it != m.end();) {
    Any& v = it->second;
    bool drop = false;
    if (v.IsNull()) {
      drop = true;
    } else if (const auto* s = v.AsString()) {
      drop = s->empty();
    } else if (v.IsInt() || v.IsFloat()) {
      drop = IsZeroNumber(v);
    } else if (auto* inner = v.AsObject()) {
      drop = removeEmptyValues(*inner).empty();
    } else if (auto* list = v.AsArray()) {
      // In place: a copy of a long list would double its memory.
      std::erase_if(*list, [](Any& item) {
        if (item.IsNull()) return true;
        auto* im = item.AsObject();
        return im != nullptr && removeEmptyValues(*im).empty();
      });
      drop = list->empty();
    }
    it = drop ? m.erase(it) : std::next(it);
  }
  return m;
}

errs::error validateFramework(const AnyMap& m) {
  auto fw = m.find("framework");
  if (fw == m.end()) return nullptr;
  const auto* framework = fw->second.AsObject();
  if (!framework) return nullptr;
  auto name = framework->find("name");
  if (name == framework->end()) return nullptr;
  const auto* text = name->second.AsString();
  if (!text || utils::ToLower(*text) == "maven/testng") return nullptr;
  return errs::New(gofmt::Sprintf("%s framework not supported", *text));
}

void removeUnsupportedFields(AnyMap& m) {
  for (const char* key : kUnsupportedFields) m.erase(key);
}

}  // namespace cindral::server::apis::yaml
