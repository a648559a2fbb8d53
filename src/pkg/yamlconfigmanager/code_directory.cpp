// The name under which the service unpacks the job's code.
#include <string_view>

#include "config/config.h"
#include "pkg/core/models/job_record.h"
#include "pkg/yamlconfigmanager/manager.h"

namespace cindral::yamlconfigmanager {

namespace {

// The last element of a path, trailing separators ignored ("." for an empty path).
std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

void YamlConfigManager::SetCodeDirectory(models::BriselYamlConfig& cfg) {
  if (cfg.IsPointZero()) return;
  if (!Cfg().UseZip.empty()) {
    std::string_view name = BaseName(Cfg().UseZip);
    std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) name = name.substr(0, dot);
    cfg.CodeDirectory = std::string(name);
    return;
  }
  cfg.CodeDirectory = std::string(BaseName(targetDir_));
}

}  // namespace cindral::yamlconfigmanager
