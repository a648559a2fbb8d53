// Steps of the data-file builder that work on JSON values and file paths only:
// reading a data file, filtering its rows, numbering them and writing the
// result to a file beside the source.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/errs/error.h"

namespace cindral::datajsonmanager {

// Data files nested deeper than this are refused ("data json is nested too
// deeply"): their rows are walked, copied and written out by recursion.
inline constexpr int kMaxDataNesting = 512;

// Reads and decodes a JSON file. Fails with "data json file with path %s does
// not exist" when no file is there (a folder does not count), with the system's
// error when it cannot be read and with the decoder's error when it is not JSON.
errs::Result<nlohmann::json> readDataJSONFile(const std::string& path);

// One attribute filter: a member (a selector of the filter language) and the
// values it may hold.
struct AttributeTerms {
  std::string Key;
  std::vector<std::string> Values;
};

// (k == "v1" or k == "v2") and (k2 == "v3"), filters and values in order.
// Fails on an empty key or an empty value.
errs::Result<std::string> QueryFromAttributeTerms(const std::vector<AttributeTerms>& filters);

// A text in double quotes as the filter language reads it: backslash, double
// quote and control characters escaped; everything else, non-ASCII included,
// as it is.
std::string QuoteFilterValue(std::string_view value);

// Keeps, in order, the elements of a list for which the query holds. A value
// that is not a list is returned unchanged (the caller rejects it). Fails when
// the query is not a valid expression.
errs::Result<nlohmann::json> FilterDataJSONWithQuery(std::string_view query, nlohmann::json value);

// Numbers the rows of a list of objects by the text of their member `index`:
// "BRISEL_CONCURRENCY" is the number of rows sharing the text, "BRISEL_INDEX" the
// row's position among them. Rows without a text form (missing, null, boolean,
// list, object, "") form one group. Fails when the value is not a list of
// objects.
errs::Result<nlohmann::json> CreateIndex(nlohmann::json list, const std::string& index);

// The text a member value is grouped by: a text as itself, a number in plain
// decimal without exponent (whole numbers without a fraction); anything else
// gives the empty text.
std::string IndexText(const nlohmann::json& value);

// The file the built rows go to: beside the source, named after it with
// "_filtered.json" (so "dir/data.json" gives "dir/data_filtered.json"). Keeps the
// form of the path it is given, so it works on the path as written in the job
// file as well as on the joined one.
std::string GeneratedDataJSONPath(const std::string& source);

// The value as JSON text indented by four blanks, members in ascending byte
// order of their names.
errs::Result<std::string> EncodeDataJSON(const nlohmann::json& value);

// Writes the text to path with mode 0644 under the user's umask, replacing an
// older file in one step (through a temporary file in the same folder).
errs::error WriteDataJSONFile(const std::string& path, std::string_view text);

}  // namespace cindral::datajsonmanager
