/*
 * Implements the data-file builder behind the DataJSONManager interface. BuildDataJSON reads the
 * source file relative to the target directory and runs it through handleFilters. It checks that a
 * non-empty list remains, sets the job's concurrency and parallelism to the row count, and
 * optionally numbers the rows with CreateIndex. It then encodes the rows, writes them beside the
 * source and records the generated path on the job. The count is stored on the job before
 * indexing, encoding and writing, so a failure in those later steps leaves concurrency and
 * parallelism already changed. Attribute filters are turned into a filter-language query and then
 * take the same path as a plain query.
 */
#include "pkg/datajsonmanager/datajsonmanager.h"

#include <filesystem>
#include <utility>

#include <nlohmann/json.hpp>

#include "pkg/core/models/job_record.h"
#include "pkg/lumber/logger.h"

namespace cindral::datajsonmanager {

using nlohmann::json;

namespace {

class dataJSONManager final : public DataJSONManager {
 public:
  dataJSONManager(lumber::Logger* logger, std::string targetDir, const config::Config* cfg)
      : logger_(logger), targetDir_(std::move(targetDir)), cfg_(cfg) {}

  errs::error BuildDataJSON(models::BriselYamlConfig& job) override {
    // A job without a builder, or with an empty builder path, is left untouched and counts as
    // success.
    if (!job.DataJSONBuilder || job.DataJSONBuilder->Path.empty()) return nullptr;
    const models::DataJSONBuilder& builder = *job.DataJSONBuilder;
    // Only the joined path is read; the log message below and the path recorded on the job use the
    // relative builder path.
    const std::string source = (std::filesystem::path(targetDir_) / builder.Path).string();

    auto data = readDataJSONFile(source);
    if (!data) {
      logger_->Errorf("Failed to read data json file with path %s, err: %v", builder.Path, data.error());
      return data.error();
    }
    auto filtered = handleFilters(job, std::move(*data));
    if (!filtered) return filtered.error();
    json rows = std::move(*filtered);
    // The filters pass a non-list through unchanged, so the list check must come after filtering;
    // it also catches a source that is not a list when no filter is set.
    if (!rows.is_array()) return errs::New("invalid data json format");
    // An empty list would set concurrency and parallelism to zero, so it is refused.
    if (rows.empty()) return errs::New("data json is empty after filtering");

    const int count = static_cast<int>(rows.size());
    // Called before the overwrite so it can still compare the job's old concurrency with the new
    // count.
    printConcurrencyLog(count, job);
    job.Concurrency = count;
    job.Parallelism = count;

    // Without an index name the rows are written as filtered, with no BRISEL_ members added.
    if (!builder.Index.empty()) {
      auto indexed = CreateIndex(std::move(rows), builder.Index);
      if (!indexed) {
        logger_->Errorf("Failed to create index for data json, err: %v", indexed.error());
        return indexed.error();
      }
      rows = std::move(*indexed);
    }

    auto text = EncodeDataJSON(rows);
    if (!text) {
      logger_->Errorf("Failed to marshal data json, err: %v", text.error());
      return text.error();
    }
    // The rows go to a file of their own: rewriting the user's source would lose
    // the rows filtered out and make the next run filter already-filtered rows.
    const std::string generated = GeneratedDataJSONPath(builder.Path);
    // The generated name is derived from the relative path and joined afterwards, so the write
    // goes to the joined location while the job records the relative form; e.g. builder path
    // "dir/data.json" with target "/t" writes "/t/dir/data_filtered.json" and records
    // "dir/data_filtered.json".
    const std::string target = (std::filesystem::path(targetDir_) / generated).string();
    if (auto err = WriteDataJSONFile(target, *text)) {
      logger_->Errorf("Failed to write data json file with path %s, err: %v", target, err);
      return err;
    }
    // Appended rather than replaced, so paths already in DataJSONPath stay.
    job.DataJSONPath.push_back(generated);
    return nullptr;
  }

 private:
  errs::Result<json> handleFilters(const models::BriselYamlConfig& job, json value) {
    const auto& filters = job.DataJSONBuilder->Filters;
    // With no filters block the rows pass through as read.
    if (!filters) return value;
    // Attributes take precedence: when both attributes and a query are set, the query is ignored.
    if (!filters->Attributes.empty()) {
      auto out = FilterDataJSONWithAttributes(filters->Attributes, std::move(value));
      if (!out) logger_->Errorf("Failed to filter data json with attributes, err: %v", out.error());
      return out;
    }
    if (!filters->Query.empty()) {
      auto out = FilterDataJSONWithQuery(filters->Query, std::move(value));
      if (!out) logger_->Errorf("Failed to filter data json with query, err: %v", out.error());
      return out;
    }
    return value;
  }

  void printConcurrencyLog(int count, const models::BriselYamlConfig& job) {
    if (count == job.Concurrency) {
      logger_->Debugf("Concurrency is not getting overwritten");
    } else {
      logger_->Debugf("Concurrency %d is getting overwritten by %d", job.Concurrency, count);
    }
  }

  lumber::Logger* logger_;
  std::string targetDir_;
  [[maybe_unused]] const config::Config* cfg_;
};

}  // namespace

std::unique_ptr<DataJSONManager> NewDataJSONManager(lumber::Logger* logger, std::string targetDir,
                                                    const config::Config* cfg) {
  return std::make_unique<dataJSONManager>(logger, std::move(targetDir), cfg);
}

// Copies each filter's key and values into AttributeTerms in order; validation and quoting happen
// in QueryFromAttributeTerms, which fails on an empty key or value.
errs::Result<std::string> createQueryFromAtrributes(const std::vector<models::DataJSONAttributeFilter>& filters) {
  std::vector<AttributeTerms> terms;
  terms.reserve(filters.size());
  for (const auto& f : filters) terms.push_back({f.Key, f.Values});
  return QueryFromAttributeTerms(terms);
}

errs::Result<json> FilterDataJSONWithAttributes(const std::vector<models::DataJSONAttributeFilter>& filters,
                                                json value) {
  auto query = createQueryFromAtrributes(filters);
  // A bad attribute list fails before any row is looked at.
  if (!query) return errs::Fail(query.error());
  return FilterDataJSONWithQuery(*query, std::move(value));
}

}  // namespace cindral::datajsonmanager
