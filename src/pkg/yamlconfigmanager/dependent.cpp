// Groups of dependent test scenarios, read from the JSON files the job's
// testDiscovery names, join the job's test groups.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "pkg/core/models/job_record.h"
#include "pkg/errs/errs.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/utils/json_text.h"
#include "pkg/utils/text.h"
#include "pkg/yamlconfigmanager/manager.h"

namespace cindral::yamlconfigmanager {

namespace {

// A testDiscovery key whose value lists JSON files, each holding an array of string arrays.
constexpr const char* kDependentPathsKey = "dependentScenariosJsonPaths";

// Refuses a directory up front, so the caller gets a clear "is a directory" message instead of a
// failure at open or read. Open failures carry strerror's text.
errs::Result<std::string> ReadWhole(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return errs::Fail(errs::New("read " + path + ": is a directory"));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return errs::Fail(errs::New("open " + path + ": " + std::strerror(errno)));
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return errs::Fail(errs::New("read " + path + ": input/output error"));
  return text.str();
}

// The text must be a JSON array of string arrays, such as [["a","b"],["c"]]. Any nlohmann parse or
// type error, such as a number inside a group, becomes an error carrying the library's message.
errs::Result<std::vector<std::vector<std::string>>> DecodeGroups(const std::string& text) {
  try {
    auto json = utils::ParseJson(text);
    return json.get<std::vector<std::vector<std::string>>>();
  } catch (const nlohmann::json::exception& e) {
    return errs::Fail(errs::New(e.what()));
  }
}

}  // namespace

// A missing key is not an error and changes nothing. A value that is not a list fails with
// ErrYmlVal.
errs::error YamlConfigManager::handleDependentScenariosInTestDiscovery(models::BriselYamlConfig& cfg) {
  auto entry = cfg.TestDiscovery.find(kDependentPathsKey);
  if (entry == cfg.TestDiscovery.end()) return nullptr;
  const auto* paths = entry->second.AsArray();
  if (paths == nullptr) {
    return errs::ErrYmlVal(
        gofmt::Sprintf("Dependent test json paths must be a list of file paths, got %+v", entry->second));
  }
  for (const auto& element : *paths) {
    const auto* text = element.AsString();
    if (text == nullptr) return errs::ErrYmlVal(gofmt::Sprintf("Dependent test json path %+v is not a string", element));
    // Surrounding blanks are trimmed, so a path of only spaces counts as empty.
    std::string path(utils::TrimSpace(*text));
    if (path.empty()) return errs::ErrYmlVal("Dependent test json path cannot be empty");
    // Relative paths are taken from the working directory, as the user typed them.
    struct stat st{};
    // Only a missing file is reported here. Other stat failures fall through to the read, which
    // reports them with its own message.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
      return errs::ErrYmlVal(gofmt::Sprintf("Dependent test json path %s does not exist", path));
    }
    auto content = ReadWhole(path);
    if (!content) {
      return errs::ErrYmlVal(gofmt::Sprintf("Error reading dependent test json file %s: %v", path, content.error()));
    }
    auto groups = DecodeGroups(*content);
    if (!groups) {
      return errs::ErrYmlVal(
          gofmt::Sprintf("Error unmarshalling dependent test json file %s: %v", path, groups.error()));
    }
    // Empty groups are dropped, so [["a"],[]] adds only ["a"]. Groups are appended in file order
    // after any existing entries. A failure in a later file leaves groups from earlier files
    // already appended.
    for (auto& group : *groups) {
      if (!group.empty()) cfg.TestDiscoveryResult2D.push_back(std::move(group));
    }
  }
  return nullptr;
}

}  // namespace cindral::yamlconfigmanager
