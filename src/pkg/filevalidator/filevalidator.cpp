/*
 * Checks the job's data files and fits the job configuration to their rows. ValidateAndFix gathers
 * the data files: those the job names, or "data.json" in the target directory. It reads each file,
 * drops a leading byte-order mark and parses the content as a list of objects, writing
 * whole-valued numbers as integers. When the global configuration carries a selector, the chosen
 * rows (grouped by a member value, or expanded per account after a tag query through the discovery
 * tool) go to the file's companion. Either concurrency or a "dataJsonIndex" matrix is then set
 * from them. Last, with LimitConcurrency, concurrency is lowered to the smallest row count seen.
 */
#include "pkg/filevalidator/filevalidator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <vector>

#include "config/config.h"
#include "pkg/core/models/job_record.h"
#include "pkg/datajsonmanager/datajson.h"
#include "pkg/errs/errs.h"
#include "pkg/execute/execute.h"
#include "pkg/fileutils/fileutils.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/json_depth.h"
#include "pkg/utils/json_text.h"
#include "pkg/vantlermanager/vantlermanager.h"
#include "pkg/yamlconfigmanager/manager.h"
#include "platform/environment.h"
#include "platform/file_mode.h"

namespace cindral::filevalidator {
namespace {

using Json = nlohmann::json;
using Rows = std::vector<Json>;

// A logger that drops every message, so code below can log without checking for a null logger.
class NullLogger : public lumber::Logger {
 public:
  void Write(lumber::Level, const std::string&, const std::source_location&) override {}
  const std::string& ErrorPrefix() const override { return prefix_; }

 private:
  std::string prefix_;
};

lumber::Logger& Or(lumber::Logger* logger) {
  // A function-local static, so the reference handed out stays valid for the rest of the program.
  static NullLogger null;
  return logger ? *logger : null;
}

std::string Upper(std::string s) {
  // The cast to unsigned char keeps bytes above 0x7F from reaching toupper as negative values.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Removes whitespace from both ends; a string of only whitespace gives the empty string.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Keeps empty pieces: "a,,b" gives {"a","","b"}, "a," gives {"a",""} and "" gives {""}.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return out;
}

// Whole-valued fractions are written as integers, so a row read and written
// again keeps "3" rather than turning it into "3.0".
void NormaliseNumbers(Json& j) {
  if (j.is_number_float()) {
    double d = j.get<double>();
    // The 1e15 bound stays below 2^53, so every whole value under it converts to int64 exactly:
    // 3.0 becomes 3, while 2.5, 1e20, NaN and infinities stay as they are.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 1e15) j = static_cast<std::int64_t>(d);
  } else if (j.is_structured()) {
    for (auto& item : j) NormaliseNumbers(item);
  }
}

// Returns a pointer into row, valid only while row is unchanged; null when the member is missing
// or is not a string.
const std::string* TextMember(const Json& row, const std::string& name) {
  auto it = row.find(name);
  if (it == row.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Builds "<op> <path>: <strerror text>" for system-call failures.
std::string SystemText(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::strerror(err);
}

// Writes the companion file (mode 0644 under the user's umask, replacing an
// older one).
errs::error WriteCompanion(const std::string& path, const std::string& text) {
  // O_TRUNC empties an existing file, and O_NOFOLLOW makes the open fail when the final path
  // component is a symbolic link, so nothing is written through it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return errs::New(SystemText("open", path, errno));
  size_t done = 0;
  // Loops because write may store fewer bytes than asked; EINTR retries the same piece.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return errs::New(SystemText("write", path, e));
    }
    done += static_cast<size_t>(n);
  }
  // An older file may carry wider permissions.
  if (::fchmod(fd, static_cast<mode_t>(platform::UnderCreationMask(0644))) != 0) {
    int e = errno;
    ::close(fd);
    return errs::New(SystemText("chmod", path, e));
  }
  // The result of close is checked too, since a write error can first show up there.
  if (::close(fd) != 0) return errs::New(SystemText("close", path, errno));
  return {};
}

}  // namespace

// Trailing characters are taken from the set ".json" one at a time, so "rows" gives
// "row_temp.json" and an empty name gives "_temp.json".
std::string CompanionPath(const std::string& data_file) {
  std::string base = data_file;
  while (!base.empty() && std::string_view(".json").find(base.back()) != std::string_view::npos) base.pop_back();
  return base + "_temp.json";
}

FileValidatorManager::FileValidatorManager(config::Config& cfg, lumber::Logger* logger,
                                           std::shared_ptr<vantlermanager::VantlerManager> sm)
    : Cfg(&cfg), Logger(logger), Sm(std::move(sm)) {
  // Only a resolved target directory is kept; otherwise TargetDir stays empty and the data paths
  // are joined to an empty directory.
  if (auto dir = cfg.GetTargetDirectory()) TargetDir = *dir;
}

std::shared_ptr<FileValidatorManager> NewFileValidatorManager(config::Config& cfg, lumber::Logger* logger,
                                                              std::shared_ptr<vantlermanager::VantlerManager> sm) {
  return std::make_shared<FileValidatorManager>(cfg, logger, std::move(sm));
}

bool FileValidatorManager::CheckConcurrencyOverride(const core::Context&, const models::BriselYamlConfig& cfg,
                                                    int count) {
  return count < cfg.Concurrency;
}

errs::Result<models::BriselYamlConfig*> FileValidatorManager::ValidateAndFix(
    const core::Context& ctx, models::BriselYamlConfig& cfg, const models::YamlPreProcessPayload& header) {
  lumber::Logger& log = Or(Logger);
  // The selector comes from the global configuration, not from the job's cfg.
  const std::string selector = Cfg->DataJsonIdentifier;

  // 1. The data files.
  std::vector<std::string> files;
  if (!cfg.DataJSONPath.empty()) {
    // A selector works on exactly one data file; several named files together with a selector fail
    // with ErrDataLimit before any file is read.
    if (cfg.DataJSONPath.size() > 1 && !selector.empty()) return errs::Fail(errs::ErrDataLimit);
    log.Debugf("Checking data.json file path in .cindral.yaml");
    for (const auto& entry : cfg.DataJSONPath) {
      std::string path = yamlconfigmanager::JoinPath(TargetDir, entry);
      auto exists = fileutils::Exists(path);
      // Only a definite "missing" stops here; when Exists itself fails, the path is kept and the
      // later open reports the problem.
      if (exists && !*exists) {
        auto err = errs::ErrOsFileInfo(SystemText("stat", path, ENOENT));
        log.ErrorPrettyf(err, gofmt::Sprintf("%s file not found", path));
        return errs::Fail(err);
      }
      files.push_back(path);
    }
  } else {
    log.Debugf("Warning: Checking data.json file in current directory, no dataJsonPath found in .cindral.yaml");
    std::string path = yamlconfigmanager::JoinPath(TargetDir, "data.json");
    auto exists = fileutils::Exists(path);
    if (exists && !*exists) {
      log.Debugf("Warning: data.json file doesn't exist");
      return nullptr;
    }
    files.push_back(path);
  }

  // With matrix splitting, each selected row becomes one matrix entry instead of raising
  // concurrency.
  const bool matrix_split = !cfg.Matrix.empty() && cfg.AutoSplit;
  // Starts at the job's concurrency and can only shrink, to the smallest row count over all files.
  std::int64_t limit = cfg.Concurrency;

  for (const auto& path : files) {
    // 3.1 Read, without a leading byte-order mark.
    std::string text;
    {
      std::ifstream in(path, std::ios::binary);
      // errno is taken right after the stream is constructed, before any other call can change it.
      int open_errno = errno;
      if (!in) {
        auto err = errs::ErrOsOpen(SystemText("open", path, open_errno));
        log.ErrorPrettyf(err, gofmt::Sprintf("Error on opening %s", path));
        return errs::Fail(err);
      }
      std::ostringstream buf;
      buf << in.rdbuf();
      text = buf.str();
    }
    // The byte-order mark is dropped only when at least one byte follows it.
    if (text.size() > 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);

    // 3.2 A list of objects.
    Rows rows;
    {
      // This extra text, naming the file, is attached to every parse error for it.
      const std::vector<std::string> extra{gofmt::Sprintf("Invalid data.json found with filename %s", path)};
      Json doc;
      try {
        doc = utils::ParseJson<Json>(text);
      } catch (const std::exception& e) {
        return errs::Fail(errs::ErrJSONUnmarshal(e.what(), extra));
      }
      if (!doc.is_array()) {
        return errs::Fail(
            errs::ErrJSONUnmarshal("json: cannot unmarshal " + std::string(doc.type_name()) + " into a list of objects",
                                   extra));
      }
      // Depth is checked on the parsed document before rows are walked or copied.
      if (utils::NestedDeeperThan(doc, datajsonmanager::kMaxDataNesting)) {
        return errs::Fail(errs::ErrJSONUnmarshal("data json is nested too deeply", extra));
      }
      for (auto& row : doc) {
        // One non-object element fails the whole file; no rows are kept from it.
        if (!row.is_object()) {
          return errs::Fail(errs::ErrJSONUnmarshal(
              "json: cannot unmarshal " + std::string(row.type_name()) + " into a data row object", extra));
        }
        // Normalised before storing, so the companion file shows 3 rather than 3.0.
        NormaliseNumbers(row);
        rows.push_back(std::move(row));
      }
    }

    // Holds all rows when no selector is set; otherwise it is replaced by the number of selected
    // rows.
    int count = static_cast<int>(rows.size());
    if (!selector.empty()) {
      Rows selected;
      auto colon = selector.find(':');
      if (colon != std::string::npos) {
        // 3.4 name:value or name:value,value...
        const std::string name = selector.substr(0, colon);
        std::string value_part = selector.substr(colon + 1);
        // Only the text up to a second colon is kept: "Env:prod:x" selects name "Env" and value
        // "prod".
        value_part = value_part.substr(0, value_part.find(':'));
        std::map<std::string, int> counts;
        std::vector<std::string> found_order;
        for (const auto& row : rows) {
          if (const auto* v = TextMember(row, name)) {
            // counts holds the row count per string value of name; found_order holds the values in
            // order of first appearance.
            if (counts[*v]++ == 0) found_order.push_back(*v);
          }
        }
        // Adds every row whose name member equals value, each copied with BRISEL_INDEX numbered
        // from 0 within the group. Unless splitting by matrix, BRISEL_CONCURRENCY is the group's
        // size: two "b" rows get indexes 0 and 1 with concurrency 2.
        auto take_group = [&](const std::string& value) {
          int index = 0;
          for (const auto& row : rows) {
            const auto* v = TextMember(row, name);
            if (!v || *v != value) continue;
            Json out = row;
            out["BRISEL_INDEX"] = index++;
            if (!matrix_split) out["BRISEL_CONCURRENCY"] = counts[value];
            selected.push_back(std::move(out));
          }
        };
        if (selector.find(',') == std::string::npos) {
          take_group(value_part);
        } else {
          auto listed = Split(value_part, ',');
          std::set<std::string> wanted(listed.begin(), listed.end());
          // Groups come out in the data file's order, not the listed order: rows Env=b, a, b with
          // "Env:a,b" yield both "b" rows first, then the "a" row.
          for (const auto& value : found_order) {
            if (wanted.contains(value)) take_group(value);
          }
        }
      } else if (Upper(selector) == "TAG" || Upper(selector) == "TAGS") {
        // 3.5 One row per account of each row whose tags match the query.
        for (const auto& row : rows) {
          // The selector matches "TAG" or "TAGS" in any case, but a row must have a member spelled
          // exactly like the selector; the tags themselves are read from "Tags".
          if (!row.contains(selector)) continue;
          auto accounts_it = row.find("Accounts");
          if (accounts_it == row.end() || !accounts_it->is_array() || accounts_it->empty()) continue;
          if (!Sm) return errs::Fail(errs::ErrBinDown("no discovery-tool manager"));
          // The tool is updated for each row that has accounts, before its tags are even looked
          // at.
          if (auto err = Sm->UpdateVantler(ctx)) {
            log.ErrorPrettyf(err, "Unable to download dependency binary.");
            return errs::Fail(err);
          }
          auto tags_it = row.find("Tags");
          if (tags_it == row.end()) continue;
          std::string query;
          // Values from the job's TAGS variables are joined with commas; only when they give
          // nothing is the environment variable TAGS used.
          auto from_vars = header.VarsWithBackwardSupport("TAGS");
          for (size_t i = 0; i < from_vars.size(); ++i) query += (i ? "," : "") + from_vars[i];
          if (query.empty()) {
            query = platform::GetenvOr("TAGS");
          }
          if (query.empty()) {
            return errs::Fail(errs::ErrOsEnv(gofmt::Sprintf("TAGS value not set in vars or env %+v", path)));
          }
          // The query and the tags come from the job's data and variables: they
          // are handed to the tool as separate arguments, never to a shell.
          std::vector<std::string> args{"--query", query, "--specificTags"};
          if (tags_it->is_array()) {
            for (const auto& tag : *tags_it) {
              // Non-string tags are passed as their JSON text.
              if (tag.is_string()) args.push_back(tag.get<std::string>());
              else args.push_back(tag.dump());
            }
          } else if (tags_it->is_string()) {
            args.push_back(tags_it->get<std::string>());
          }
          args.insert(args.end(), {"--frameWork", "csharp", "--parseGrammar"});
          execute::ExecOptions options;
          options.WriteToBuffer = true;
          auto result = execute::RunProgram(ctx, Sm->BinaryPath(), args, options);
          // A failed run is only logged; the row is kept only when the trimmed output is exactly
          // "true".
          if (result.Error) log.Debugf("discovery tool query failed: %v", result.Error);
          if (Trim(result.Stdout) != "true") continue;
          const int n = static_cast<int>(accounts_it->size());
          int index = 0;
          for (const auto& account : *accounts_it) {
            Json out = Json::object();
            // Every member of the row except its accounts (any key spelled "accounts" in any case)
            // is copied, then an object account's members are laid over it. Same names take the
            // account's value; a non-object account adds nothing.
            for (const auto& [key, value] : row.items()) {
              if (Upper(key) != "ACCOUNTS") out[key] = value;
            }
            if (account.is_object()) {
              for (const auto& [key, value] : account.items()) out[key] = value;
            }
            // Concurrency is the number of accounts on this row, and indexes restart at 0 for each
            // row.
            out["BRISEL_CONCURRENCY"] = n;
            out["BRISEL_INDEX"] = index++;
            selected.push_back(std::move(out));
          }
        }
      }
      // 3.7
      if (selected.empty()) {
        // Also reached when the selector has no colon and is not a tag selector, since nothing is
        // selected then.
        return errs::Fail(
            errs::ErrDataNotfound(gofmt::Sprintf("No data found for identifier provided for data json %+v", path)));
      }
      // 3.8
      count = static_cast<int>(selected.size());
      if (matrix_split) {
        // Under matrix splitting every parallelism setting becomes 1, and the matrix gets one
        // entry per row: 3 rows give "dataJsonIndex" = ["0","1","2"].
        cfg.Concurrency = cfg.Parallelism = cfg.WinParallelism = cfg.MacParallelism = cfg.LinuxParallelism = 1;
        std::vector<std::string> positions;
        for (int i = 0; i < count; ++i) positions.push_back(std::to_string(i));
        cfg.Matrix["dataJsonIndex"] = positions;
      } else {
        cfg.Concurrency = count;
      }
      std::string encoded;
      try {
        // Compact output; the strict handler throws on strings that are not valid UTF-8, which is
        // turned into ErrJSONMar.
        encoded = Json(selected).dump(-1, ' ', false, Json::error_handler_t::strict);
      } catch (const std::exception& e) {
        return errs::Fail(errs::ErrJSONMar(e.what(), {"error updating data json"}));
      }
      // A failure to write the companion is only logged; validation goes on with cfg already
      // changed.
      if (auto err = WriteCompanion(CompanionPath(path), encoded)) {
        log.Errorf("%s", errs::ErrIoWrite(err, {"error in writing json file"}).Text());
      }
    }
    // 3.9
    if (cfg.LimitConcurrency && count < limit) {
      log.Debugf("Concurrency is getting overwritten by number of credentials provided in %s", path);
      limit = count;
    }
  }

  // 4.
  if (cfg.LimitConcurrency && limit != cfg.Concurrency) {
    cfg.Concurrency = limit;
    if (!Cfg->UseZip.empty()) {
      // By this point cfg already carries the new concurrency.
      return errs::Fail(errs::ErrZipWrite("can't overwrite concurrency in already created zip folder"));
    }
  } else if (!cfg.DataJSONBuilder) {
    log.Debugf("Concurrency is not getting overwritten");
  }
  return &cfg;
}

}  // namespace cindral::filevalidator
