// Base files: the variable collection over their headers and the merge of
// their records. Both walks refuse cycles and oversized trees.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "config/config.h"
#include "pkg/core/models/codec.h"
#include "pkg/errs/errs.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/path_fence.h"
#include "pkg/yamlconfigmanager/manager.h"

namespace cindral::yamlconfigmanager {

namespace {

errs::Result<std::string> AbsPath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  std::string cwd(PATH_MAX, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    return errs::Fail(errs::New(std::string("getwd: ") + std::strerror(errno)));
  }
  cwd.resize(std::strlen(cwd.c_str()));
  return JoinPath(cwd, path);
}

// The identity of a file for cycle detection: symbolic links resolved where
// the file exists, so a link back to an ancestor is caught too.
std::string Identity(const std::string& abs) {
  std::error_code ec;
  auto canon = std::filesystem::weakly_canonical(abs, ec);
  return ec ? abs : canon.string();
}

// The base files of one job file are held in memory together, decoded: their
// texts together may hold what one job file may.
errs::error CountBaseBytes(std::size_t& total, std::size_t bytes) {
  total += bytes;
  if (total > kMaxJobFileBytes) {
    return errs::Err("ERR::INH::BR_YAML",
                     gofmt::Sprintf("Unable to inherit yaml because the base yamls hold more than %d bytes",
                                    kMaxJobFileBytes));
  }
  return nullptr;
}

}  // namespace

struct YamlConfigManager::Walk {
  std::vector<std::string> chain;  // identities of the files being read, outermost first
  int visits = 0;
  std::size_t bytes = 0;  // of the base files read so far (substituted, where they are)
};

errs::error YamlConfigManager::validateYamlPath(const std::string& path, const std::string& parentPath) {
  auto abs = AbsPath(path);
  if (!abs) return abs.error();
  auto parent = AbsPath(parentPath);
  if (!parent) return parent.error();
  if (*abs == *parent) return errs::ErrInheritingSameYaml(path, parentPath);
  return nullptr;
}

// Refuses a base file that is already being read further up the chain, or one
// more file than a tree may hold; otherwise puts it on the chain.
errs::error YamlConfigManager::enter(const std::string& path, Walk& walk) {
  auto abs = AbsPath(path);
  if (!abs) return abs.error();
  std::string id = Identity(*abs);
  for (const auto& seen : walk.chain) {
    if (seen == id) {
      std::string chain;
      for (const auto& link : walk.chain) chain += link + " -> ";
      chain += id;
      return errs::Err("ERR::INH::BR_YAML",
                       gofmt::Sprintf("Unable to inherit yaml because base yaml %s is part of a cycle: %s", path,
                                      chain));
    }
  }
  if (++walk.visits > kMaxBaseFileVisits) {
    return errs::Err("ERR::INH::BR_YAML",
                     gofmt::Sprintf("Unable to inherit yaml because the base yamls name more than %d files",
                                    kMaxBaseFileVisits));
  }
  walk.chain.push_back(std::move(id));
  return nullptr;
}

errs::Result<models::YamlPreProcessPayload> YamlConfigManager::getInheritedVars(
    const std::string& filePath, models::YamlPreProcessPayload header) {
  Walk walk;
  auto abs = AbsPath(filePath);
  if (!abs) return errs::Fail(abs.error());
  walk.chain.push_back(Identity(*abs));
  if (errs::error err = collectVars(filePath, header, walk)) return errs::Fail(err);
  return header;
}

errs::error YamlConfigManager::collectVars(const std::string& filePath, models::YamlPreProcessPayload& header,
                                           Walk& walk) {
  const std::vector<std::string> bases = header.Base.Yamls;
  for (const auto& entry : bases) {
    std::string path = JoinPath(DirPath(filePath), entry);
    if (errs::error err = validateYamlPath(path, filePath)) return err;
    if (errs::error err = enter(path, walk)) return err;
    // The size on disk: readYamlFile reads no more than a job file's.
    if (struct stat st{}; ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (errs::error err = CountBaseBytes(walk.bytes, static_cast<std::size_t>(st.st_size))) return err;
    }
    auto base = readYamlFile(path, models::YamlPreProcessPayload{}, logger_);
    if (!base) return base.error();
    for (const auto& [name, value] : base->Vars) header.Vars.try_emplace(name, value);
    if (!base->Base.Yamls.empty()) {
      if (errs::error err = collectVars(path, *base, walk)) return err;
      for (const auto& [name, value] : base->Vars) header.Vars.try_emplace(name, value);
    }
    walk.chain.pop_back();
  }
  return nullptr;
}

void YamlConfigManager::SetBaseFileFolders(const std::vector<std::string>& folders) {
  baseFence_ = std::make_unique<const utils::PathFence>(folders);
}

errs::Result<models::BriselYamlConfig> YamlConfigManager::fetchYaml(const std::string& path,
                                                                    const models::YamlPreProcessPayload& header) {
  Walk walk;
  return fetchYaml(path, header, walk);
}

errs::Result<models::BriselYamlConfig> YamlConfigManager::fetchYaml(const std::string& path,
                                                                    const models::YamlPreProcessPayload& header,
                                                                    Walk& walk) {
  // Fenced, the file is read where its links lead, as checked, so a link
  // changed meanwhile cannot lead the read outside.
  std::string readPath = path;
  if (baseFence_) {
    auto inside = baseFence_->Resolve(path);
    if (inside) {
      readPath = *inside;
    } else if (errs::Is(inside.error(), utils::ErrOutsideFolders)) {
      return errs::Fail(errs::Wrap(gofmt::Sprintf("base yaml %s: %v", path, inside.error()), inside.error()));
    }
    // Other failures to resolve it are reported by the read below, as without the fence.
  }
  struct stat st{};
  if (::stat(readPath.c_str(), &st) != 0 && errno == ENOENT) {
    return errs::Fail(errs::ErrBaseBry({gofmt::Sprintf("No file found at location %s", path)}));
  }
  auto raw = readYamlText(readPath, *logger_);
  if (!raw) return errs::Fail(raw.error());
  // The header's variables are rewritten by substitution; the caller's stay as given.
  models::YamlPreProcessPayload scratch = header;
  SubstituteResult sub = replaceEnvVariables(*raw, scratch);
  if (sub.err) return errs::Fail(sub.err);
  if (errs::error err = CountBaseBytes(walk.bytes, sub.text.size())) return errs::Fail(err);
  auto cfg = models::DecodeYaml(sub.text);
  if (!cfg) {
    errs::error err = errs::ErrParBrYaml(path, cfg.error().Text());
    logger_->Errorf("%s", err.Text());
    return errs::Fail(err);
  }
  return cfg;
}

errs::error YamlConfigManager::superimposeYamls(const models::BriselYamlConfig& src, models::BriselYamlConfig& dst) {
  if (src.Version != dst.Version) return errs::ErrInheritingDiffVerYaml();
  models::MergeOverride(dst, src);
  return nullptr;
}

models::YamlConfigWithErr YamlConfigManager::superImposeYamlParamsInBaseYamls(
    const std::string& dir, const models::YamlConfigWithErr& item, const models::YamlPreProcessPayload& header) {
  Walk walk;
  return mergeBases(dir, item, header, walk);
}

models::YamlConfigWithErr YamlConfigManager::mergeBases(const std::string& dir,
                                                        const models::YamlConfigWithErr& item,
                                                        const models::YamlPreProcessPayload& header, Walk& walk) {
  auto fail = [](errs::error err) { return models::YamlConfigWithErr{nullptr, std::move(err)}; };
  if (item.Err) return item;
  if (!item.YamlConfig) return fail(errs::New("no job record to inherit into"));
  if (item.YamlConfig->Base.Yamls.empty()) return item;

  std::vector<models::BriselYamlConfig> slots;
  const std::vector<std::string> bases = item.YamlConfig->Base.Yamls;
  for (const auto& entry : bases) {
    std::string path = JoinPath(dir, entry);
    if (errs::error err = enter(path, walk)) return fail(err);
    auto base = fetchYaml(path, header, walk);
    if (!base) return fail(base.error());
    models::YamlConfigWithErr merged =
        mergeBases(DirPath(path), {std::make_shared<models::BriselYamlConfig>(*base), nullptr}, header, walk);
    if (merged.Err) return merged;
    walk.chain.pop_back();
    // A base file's own bases win over its values.
    if (errs::error err = superimposeYamls(*merged.YamlConfig, *base)) return fail(err);
    slots.push_back(std::move(*base));
  }
  // Among the bases one file lists, a later one wins over an earlier one.
  for (std::size_t j = slots.size() - 1; j > 0; --j) {
    if (errs::error err = superimposeYamls(slots[j], slots[j - 1])) return fail(err);
  }
  return {std::make_shared<models::BriselYamlConfig>(std::move(slots.front())), nullptr};
}

models::YamlConfigWithErr YamlConfigManager::InheritBaseYamls(const std::string& dir,
                                                              const models::BriselYamlConfig& cfg,
                                                              const models::YamlPreProcessPayload& header) {
  Walk walk;
  models::YamlConfigWithErr merged =
      mergeBases(dir, {std::make_shared<models::BriselYamlConfig>(cfg), nullptr}, header, walk);
  if (merged.Err) return merged;
  if (errs::error err = superimposeYamls(cfg, *merged.YamlConfig)) return {nullptr, err};
  return merged;
}

}  // namespace cindral::yamlconfigmanager
