// The data-file builder: takes the data file named by the job's
// "dataJsonBuilder", keeps the rows its filters select, numbers them by the
// index member, writes them to a file beside the source (the source itself is
// never changed) and adds that file to the job's data files.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/datajsonmanager/datajson.h"
#include "pkg/errs/error.h"

namespace cindral::config {
struct Config;
}
namespace cindral::lumber {
class Logger;
}
namespace cindral::models {
struct BriselYamlConfig;
struct DataJSONAttributeFilter;
}  // namespace cindral::models

namespace cindral::datajsonmanager {

class DataJSONManager {
 public:
  virtual ~DataJSONManager() = default;
  // Does nothing when the job has no builder path. Otherwise sets the job's
  // concurrency and parallelism to the number of rows kept and appends the
  // generated file's path (relative like the builder path) to DataJSONPath.
  virtual errs::error BuildDataJSON(models::BriselYamlConfig& job) = 0;
};

// targetDir is the run's target directory, which builder paths are relative to.
std::unique_ptr<DataJSONManager> NewDataJSONManager(lumber::Logger* logger, std::string targetDir,
                                                    const config::Config* cfg);

// The filter-language query for the attribute filters (see QueryFromAttributeTerms).
errs::Result<std::string> createQueryFromAtrributes(const std::vector<models::DataJSONAttributeFilter>& filters);

// Filters the rows with the query made from the attribute filters.
errs::Result<nlohmann::json> FilterDataJSONWithAttributes(const std::vector<models::DataJSONAttributeFilter>& filters,
                                                          nlohmann::json value);

}  // namespace cindral::datajsonmanager
