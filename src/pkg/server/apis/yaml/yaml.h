// The job-file endpoints of the local API: the list of the project's job files
// that the dashboard may open, and one job file with its base files merged,
// cleaned into the JSON object that the dashboard's page edits. Both servers
// (serve and web) register the two handlers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/errs/error.h"
#include "pkg/server/router.h"
#include "yaml/any.h"

namespace cindral::config {
struct Config;
}
namespace cindral::lumber {
class Logger;
}
namespace cindral::models {
struct BriselYamlConfig;
}
namespace cindral::utils {
class PathFence;
}

namespace cindral::server::apis::yaml {

using AnyMap = ::cindral::yaml::AnyMap;

// The memory a job file's load takes at most for each byte of the file: its
// YAML tree, the record, the map of plain values and the JSON reply (a flow
// list of one-letter texts costs the most).
inline constexpr std::uint64_t kLoadCostPerByte = 72;

// A reply: the status and the JSON body, {"status":"success","data":...} or
// {"status":"failed","message":...}; members of "data" in ascending byte
// order of their names.
struct Reply {
  int status = 200;
  std::string body;
};

// Handlers are bound to a copy of the controller, which shares nothing that a
// request changes: requests run concurrently.
class YamlParser {
 public:
  // GET: 200 {"status":"success","data":[relative paths of the "0.2" and
  // "0.3" job files below the target directory] or null}.
  Handler Fetch() const;
  // POST {"filePath"}: 200 {"status":"success","data":{the cleaned job file}}.
  Handler Parse() const;
  // What a load's work takes, from the job file's size: paid before the
  // handler runs (RouteOptions::work_share).
  std::function<std::uint64_t(const Request&)> LoadShare() const;

  // What the handlers answer. reserve takes the memory that loading the job
  // file needs, for the rest of the request.
  Reply FetchJobFiles() const;
  Reply LoadJobFile(std::string_view body, const MemoryReserver& reserve = nullptr) const;

  // Lays the record over its base files when it names any. The base files
  // must lie inside the project, as the loaded file must. 400 and the error
  // when the merge fails, else 200 and no error.
  std::pair<int, errs::error> handleInheritance(models::BriselYamlConfig& record, const std::string& filePath) const;

  config::Config* cfg = nullptr;
  lumber::Logger* logger = nullptr;
  core::Context ctx;  // the server's: ends when it stops
  // The target directory, resolved once at start: the settings record is
  // shared by every request and resolving writes into it.
  errs::Result<std::string> target;
  // The project: the target directory and the working directory at start. A
  // job file and its base files are read only when their real paths (links
  // resolved) lie inside; the list of job files never leaves the target.
  std::vector<std::string> projectFolders;
  std::shared_ptr<const utils::PathFence> projectFence;
  std::shared_ptr<const utils::PathFence> targetFence;
};

YamlParser NewYamlParser(config::Config* cfg, lumber::Logger* logger, const core::Context& ctx,
                         errs::Result<std::string> target);

// The record's YAML form (key masked) read back as a map of plain values.
errs::Result<AnyMap> convertStructToMap(const models::BriselYamlConfig& record);
// Removes, in place and recursively, nulls, empty texts, zero numbers and
// maps or lists left empty; inside lists only nulls and maps (once cleaned)
// are dropped. Booleans stay. Returns m.
AnyMap& removeEmptyValues(AnyMap& m);
// "%s framework not supported" when framework.name is a text other than
// "maven/testng" in any letter case.
errs::error validateFramework(const AnyMap& m);
// Deletes the top-level keys that the dashboard's page does not handle.
void removeUnsupportedFields(AnyMap& m);

}  // namespace cindral::server::apis::yaml
