/*
 * Tests data JSON handling: turning attribute filters into query text, running queries over rows,
 * numbering rows per index value, reading and writing data files, and the builder that combines
 * them for a job. The builder reads the file at the job's DataJSONBuilder path under the target
 * directory. It filters by attribute terms, or by the query when no attributes are given, and can
 * add index fields. It then writes a sibling _filtered.json file and updates the job's
 * concurrency, parallelism and data paths. The builder tests work on a copy of a five-row fixture
 * and check that the source stays unchanged and that failures leave the job and the generated file
 * alone.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture_logger.h"
#include "support/temp_dir.h"
#include <nlohmann/json.hpp>

#include "pkg/core/models/job_record.h"
#include "pkg/datajsonmanager/datajson.h"
#include "pkg/datajsonmanager/datajsonmanager.h"
#include "pkg/lumber/logger.h"

namespace cindral::datajsonmanager {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(CINDRAL_FIXTURES) / "datajson";

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using TempDir = cindral::testsupport::TempDir;

// Each attribute becomes a parenthesised or-chain of equality tests, and attributes are joined by
// and. No filters give an empty string. A key with no values gives "()", which the evaluator later
// refuses, as the query-filter test shows.
TEST(DataJSONQueryTest, AttributeFiltersBecomeQueryText) {
  struct Case {
    std::vector<AttributeTerms> filters;
    std::string want;
  };
  // Values are quoted with backslash escapes for quote, backslash, newline and tab, and \x01 for
  // the other control byte; non-ASCII text such as Zürich passes through unchanged.
  const std::vector<Case> cases = {
      {{{"browser", {"chrome", "edge"}}, {"os", {"win"}}},
       R"((browser == "chrome" or browser == "edge") and (os == "win"))"},
      {{}, ""},
      {{{"user.region", {"us"}}}, R"((user.region == "us"))"},
      {{{"k", {"a\"b\\c", "line\nnext\ttab\x01", "Zürich"}}},
       R"((k == "a\"b\\c" or k == "line\nnext\ttab\x01" or k == "Zürich"))"},
      {{{"k", {}}}, "()"},
  };
  for (const auto& c : cases) {
    auto q = QueryFromAttributeTerms(c.filters);
    ASSERT_TRUE(q.has_value()) << c.want;
    EXPECT_EQ(*q, c.want);
  }
}

TEST(DataJSONQueryTest, EmptyKeyOrValueFails) {
  struct Case {
    std::vector<AttributeTerms> filters;
    std::string want;
  };
  // The first empty key or value refuses the whole list, even when it follows a valid attribute.
  const std::vector<Case> cases = {
      {{{"", {"a"}}}, "key cannot be empty in attributes filter"},
      {{{"os", {"win"}}, {"", {"a"}}}, "key cannot be empty in attributes filter"},
      {{{"os", {"win", ""}}}, "value cannot be empty in attributes filter"},
  };
  for (const auto& c : cases) {
    auto q = QueryFromAttributeTerms(c.filters);
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error().Text(), c.want);
  }
}

TEST(DataJSONQueryTest, QuotedValuesSelectExactlyTheirRows) {
  // Every value must survive quoting and the evaluator's unquoting unchanged.
  const std::vector<std::string> values = {"plain", "a\"b", "back\\slash", "two\nlines", "tab\there",
                                           "bell\a\x7f", "Zürich ✓", "or browser == \"x\""};
  // The last value looks like query syntax, so it must stay inside its quotes and match only
  // itself.
  json rows = json::array();
  for (const auto& v : values) rows.push_back({{"k", v}});
  // A row that no value matches, so each query must select exactly its own row and nothing else.
  rows.push_back({{"k", "other"}});
  for (const auto& v : values) {
    auto q = QueryFromAttributeTerms({{"k", {v}}});
    ASSERT_TRUE(q.has_value());
    auto out = FilterDataJSONWithQuery(*q, rows);
    ASSERT_TRUE(out.has_value()) << *q << ": " << out.error().Text();
    EXPECT_EQ(*out, json::array({{{"k", v}}})) << *q;
  }
}

TEST(DataJSONQueryTest, QueryFilterKeepsOrderAndRejectsInvalidText) {
  json rows = json::parse(ReadAll(kFixtures / "data.json"));
  // Matching rows keep their file order; in the fixture these are users a1 and a5.
  auto out = FilterDataJSONWithQuery(R"(browser == "chrome" and region is not empty)", rows);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0]["user"], "a1");
  EXPECT_EQ((*out)[1]["user"], "a5");

  for (std::string bad : {"()", "browser ==", "browser == \"chrome\" and"}) {
    EXPECT_FALSE(FilterDataJSONWithQuery(bad, rows).has_value()) << bad;
  }
  // A value that is not a list is left for the caller to reject.
  auto obj = FilterDataJSONWithQuery(R"(a == "b")", json::object({{"a", "c"}}));
  // A non-array input comes back unchanged once the query parses, but a query that does not parse
  // still fails.
  ASSERT_TRUE(obj.has_value());
  EXPECT_EQ(*obj, json::object({{"a", "c"}}));
  EXPECT_FALSE(FilterDataJSONWithQuery("(", json::object()).has_value());
}

// BRISEL_CONCURRENCY is the number of rows sharing the row's value, and BRISEL_INDEX is the row's
// position among them in row order. An existing BRISEL_INDEX is overwritten. For example, the us
// rows are rows 0 and 2, so both get concurrency 2 and they get indexes 0 and 1.
TEST(DataJSONIndexTest, NumbersRowsPerValue) {
  json rows = json::parse(R"([
    {"region": "us"}, {"region": "eu"}, {"region": "us", "BRISEL_INDEX": 7}, {"name": "missing"}
  ])");
  auto out = CreateIndex(rows, "region");
  ASSERT_TRUE(out.has_value());
  std::vector<int> conc, idx;
  for (const auto& r : *out) {
    conc.push_back(r["BRISEL_CONCURRENCY"].get<int>());
    idx.push_back(r["BRISEL_INDEX"].get<int>());
  }
  EXPECT_EQ(conc, (std::vector<int>{2, 1, 2, 1}));
  EXPECT_EQ(idx, (std::vector<int>{0, 0, 1, 0}));
  EXPECT_EQ((*out)[3]["name"], "missing");
}

TEST(DataJSONIndexTest, ValuesWithoutTextShareOneGroup) {
  json rows = json::parse(R"([
    {"v": null}, {"v": true}, {"v": 3}, {"v": [1]}, {"v": 3.0}, {"v": {}}, {"v": ""}, {}, {"v": "3"}
  ])");
  auto out = CreateIndex(rows, "v");
  ASSERT_TRUE(out.has_value());
  std::vector<int> conc, idx;
  for (const auto& r : *out) {
    conc.push_back(r["BRISEL_CONCURRENCY"].get<int>());
    idx.push_back(r["BRISEL_INDEX"].get<int>());
  }
  // Six rows have no text; 3, 3.0 and "3" all read as "3".
  EXPECT_EQ(conc, (std::vector<int>{6, 6, 3, 6, 3, 6, 6, 6, 3}));
  // Indexes follow row order within each group: the no-text rows 0, 1, 3, 5, 6 and 7 are numbered
  // 0 through 5, and the "3" group's rows 2, 4 and 8 are numbered 0 through 2.
  EXPECT_EQ(idx, (std::vector<int>{0, 1, 0, 2, 1, 3, 4, 5, 2}));
}

TEST(DataJSONIndexTest, IndexTextForms) {
  struct Case {
    json value;
    std::string want;
  };
  // Integral numbers print without .0 or an exponent, so 1e21 is spelled out in full, and the
  // largest unsigned 64-bit value keeps every digit. Values that are neither strings nor numbers
  // give empty text.
  const std::vector<Case> cases = {
      {"text", "text"}, {3, "3"},      {-12, "-12"},   {3.0, "3"},   {1.5, "1.5"},
      {1e21, "1000000000000000000000"}, {0.000001, "0.000001"}, {json(18446744073709551615ULL), "18446744073709551615"},
      {nullptr, ""},    {true, ""},    {json::array(), ""}, {json::object(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(IndexText(c.value), c.want) << c.value.dump();
}

TEST(DataJSONIndexTest, RejectsRowsThatAreNotObjects) {
  // Any row that is not an object, or a top level that is not an array, fails. An empty array
  // gives an empty result.
  EXPECT_FALSE(CreateIndex(json::parse(R"([{"a": 1}, 2])"), "a").has_value());
  EXPECT_FALSE(CreateIndex(json::object(), "a").has_value());
  auto empty = CreateIndex(json::array(), "a");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(DataJSONFileTest, ReadReportsMissingFoldersAndBadJSON) {
  TempDir dir;
  auto missing = (dir.path() / "nope.json").string();
  // A missing path and a directory both produce the same "does not exist" message.
  auto r = readDataJSONFile(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "data json file with path " + missing + " does not exist");

  fs::create_directory(dir.path() / "folder.json");
  r = readDataJSONFile((dir.path() / "folder.json").string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "data json file with path " + (dir.path() / "folder.json").string() + " does not exist");

  std::ofstream(dir.path() / "bad.json") << "[{\"a\": ";
  r = readDataJSONFile((dir.path() / "bad.json").string());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("parse error"), std::string::npos) << r.error().Text();

  // One hundred thousand nested brackets must be refused rather than parsed.
  std::ofstream(dir.path() / "deep.json") << std::string(100000, '[') << std::string(100000, ']');
  EXPECT_FALSE(readDataJSONFile((dir.path() / "deep.json").string()).has_value());

  // A byte-order mark and any JSON value are accepted.
  std::ofstream(dir.path() / "bom.json") << "\xEF\xBB\xBF{\"a\": \"[\"}";
  r = readDataJSONFile((dir.path() / "bom.json").string());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, json::object({{"a", "["}}));
}

TEST(DataJSONFileTest, GeneratedPathSitsBesideTheSource) {
  struct Case {
    std::string source, want;
  };
  // A trailing .json is replaced by _filtered.json. Any other extension is kept, a name that is
  // only ".json" is not stripped, and filtering a filtered file stacks the suffix.
  const std::vector<Case> cases = {
      {"data.json", "data_filtered.json"},
      {"sub/dir/logins.json", "sub/dir/logins_filtered.json"},
      {"/abs/rows.txt", "/abs/rows.txt_filtered.json"},
      {"data_filtered.json", "data_filtered_filtered.json"},
      {".json", ".json_filtered.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(GeneratedDataJSONPath(c.source), c.want) << c.source;
}

TEST(DataJSONFileTest, WritesIndentedSortedWithMode0644AndReplaces) {
  TempDir dir;
  auto out = (dir.path() / "out.json").string();
  // An old, longer file with mode 0777 shows that writing replaces the content fully and sets the
  // mode to 0644.
  std::ofstream(out) << "old content that is longer than the new one........................";
  ASSERT_EQ(chmod(out.c_str(), 0777), 0);

  // Encoding indents by four spaces and sorts keys (a before b, c before d), with no trailing
  // newline.
  auto text = EncodeDataJSON(json::parse(R"([{"b": 1, "a": {"d": 2.5, "c": [true]}}])"));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "[\n    {\n        \"a\": {\n            \"c\": [\n                true\n            ],\n"
            "            \"d\": 2.5\n        },\n        \"b\": 1\n    }\n]");
  ASSERT_FALSE(WriteDataJSONFile(out, *text));
  EXPECT_EQ(ReadAll(out), *text);
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Nothing but the result is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // A missing folder and a directory in the way both fail. Neither leaves anything behind, so the
  // folder still holds only out.json and taken.json.
  EXPECT_TRUE(WriteDataJSONFile((dir.path() / "no" / "such" / "dir.json").string(), "[]"));
  fs::create_directory(dir.path() / "taken.json");
  EXPECT_TRUE(WriteDataJSONFile((dir.path() / "taken.json").string(), "[]"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

using CaptureLogger = testsupport::CaptureLogger;

// A target directory holding the fixture data file as "sub/data.json".
class DataJSONBuilderTest : public ::testing::Test {
 protected:
  // Concurrency 2 and an earlier data path are planted so that tests can see whether a build
  // overwrote or appended to them.
  void SetUp() override {
    fs::create_directory(dir_.path() / "sub");
    fs::copy_file(kFixtures / "data.json", source_);
    original_ = ReadAll(source_);
    job_.Concurrency = 2;
    job_.Parallelism = 1;
    job_.DataJSONPath = {"earlier.json"};
  }

  // emplace replaces any earlier builder, which also clears Index and Filters, and then sets the
  // path relative to the target directory.
  models::DataJSONBuilder& Builder(std::string path = "sub/data.json") {
    job_.DataJSONBuilder.emplace();
    job_.DataJSONBuilder->Path = std::move(path);
    return *job_.DataJSONBuilder;
  }

  static models::DataJSONFilters Attrs(std::vector<models::DataJSONAttributeFilter> attrs, std::string query = "") {
    models::DataJSONFilters f;
    f.Attributes = std::move(attrs);
    f.Query = std::move(query);
    return f;
  }

  // A fresh manager for each call, rooted at the temp folder so that relative builder paths
  // resolve inside it.
  errs::error Build() { return NewDataJSONManager(&log_, dir_.path().string(), nullptr)->BuildDataJSON(job_); }

  std::vector<std::string> Users(const json& rows) {
    std::vector<std::string> users;
    for (const auto& r : rows) users.push_back(r["user"].get<std::string>());
    return users;
  }

  TempDir dir_;
  fs::path source_ = dir_.path() / "sub" / "data.json";
  fs::path generated_ = dir_.path() / "sub" / "data_filtered.json";
  std::string original_;
  models::BriselYamlConfig job_;
  CaptureLogger log_;
};

// Neither an absent builder nor an empty path does anything: no file is written and the job is
// unchanged.
TEST_F(DataJSONBuilderTest, NothingWithoutBuilderPath) {
  EXPECT_FALSE(Build());
  Builder("");
  EXPECT_FALSE(Build());
  EXPECT_EQ(job_.DataJSONPath, (std::vector<std::string>{"earlier.json"}));
  EXPECT_EQ(job_.Concurrency, 2);
  EXPECT_FALSE(fs::exists(generated_));
}

TEST_F(DataJSONBuilderTest, FiltersIntoGeneratedFileAndKeepsSource) {
  struct Case {
    std::string name;
    std::optional<models::DataJSONFilters> filters;
    std::vector<std::string> users;
  };
  const std::vector<Case> cases = {
      {"no filters", std::nullopt, {"a1", "a2", "a3", "a4", "a5"}},
      {"empty filters", Attrs({}), {"a1", "a2", "a3", "a4", "a5"}},
      {"attributes", Attrs({{"browser", {"chrome", "edge"}}, {"os", {"win"}}}), {"a1", "a3", "a5"}},
      // The query is ignored when attribute filters are given.
      {"attributes win over query", Attrs({{"region", {"eu"}}}, R"(user == "a1")"), {"a2", "a5"}},
      {"query", Attrs({}, R"(browser == "chrome" and not (os == "mac"))"), {"a1", "a5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    job_.DataJSONPath = {"earlier.json"};
    Builder().Filters = c.filters;
    ASSERT_FALSE(Build());
    std::string written = ReadAll(generated_);
    // The written file starts with an indented object whose first key is browser, which shows the
    // keys are sorted.
    EXPECT_EQ(written.rfind("[\n    {\n        \"browser\": ", 0), 0u) << written;
    json rows = json::parse(written);
    EXPECT_EQ(Users(rows), c.users);
    // Without an index, no BRISEL_ fields are added to the rows.
    EXPECT_FALSE(rows[0].contains("BRISEL_CONCURRENCY"));
    // Concurrency and parallelism become the number of rows kept, for example 3 in the attributes
    // case.
    EXPECT_EQ(job_.Concurrency, static_cast<int>(c.users.size()));
    EXPECT_EQ(job_.Parallelism, static_cast<int>(c.users.size()));
    // The generated path is appended after existing entries, relative as the builder path was
    // given.
    EXPECT_EQ(job_.DataJSONPath, (std::vector<std::string>{"earlier.json", "sub/data_filtered.json"}));
    EXPECT_EQ(ReadAll(source_), original_);
    struct stat st {};
    ASSERT_EQ(stat(generated_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
}

TEST_F(DataJSONBuilderTest, IndexNumbersRowsAndRerunGivesSameFile) {
  Builder().Index = "region";
  ASSERT_FALSE(Build());
  const std::string first = ReadAll(generated_);
  json rows = json::parse(first);
  std::vector<int> conc, idx;
  for (const auto& r : rows) {
    conc.push_back(r["BRISEL_CONCURRENCY"].get<int>());
    idx.push_back(r["BRISEL_INDEX"].get<int>());
  }
  // region: us, eu, us, (none), eu; the fixture's own BRISEL_INDEX is replaced.
  EXPECT_EQ(conc, (std::vector<int>{2, 2, 2, 1, 2}));
  EXPECT_EQ(idx, (std::vector<int>{0, 0, 1, 0, 1}));

  // The second run reads the unchanged source rather than the generated file, so the output is
  // identical and the path is added only once.
  job_.DataJSONPath.clear();
  ASSERT_FALSE(Build());
  EXPECT_EQ(ReadAll(generated_), first);
  EXPECT_EQ(ReadAll(source_), original_);
  EXPECT_EQ(job_.DataJSONPath, (std::vector<std::string>{"sub/data_filtered.json"}));
}

// The first build raises concurrency from 2 to the five rows and logs that at debug level. The
// second build finds it already at 5.
TEST_F(DataJSONBuilderTest, ConcurrencyLog) {
  Builder();
  ASSERT_FALSE(Build());
  EXPECT_TRUE(log_.Has(lumber::Level::kDebug, "Concurrency 2 is getting overwritten by 5"));
  log_.lines.clear();
  ASSERT_FALSE(Build());  // concurrency is now 5, as many as the rows
  EXPECT_TRUE(log_.Has(lumber::Level::kDebug, "Concurrency is not getting overwritten"));
}

// Every case must return an error containing the listed text and, where a log line is listed, log
// it at error level. Data paths, the source and the generated file must stay as they were; an
// empty logged string skips the log check.
TEST_F(DataJSONBuilderTest, FailuresLeaveFilesAndDataPathsAlone) {
  std::ofstream(dir_.path() / "object.json") << R"({"user": "a1"})";
  std::ofstream(dir_.path() / "scalars.json") << R"([1, 2])";
  std::ofstream(dir_.path() / "broken.json") << R"([{"user": )";
  fs::create_directory(dir_.path() / "folder.json");
  struct Case {
    std::string name, path, index;
    std::optional<models::DataJSONFilters> filters;
    std::string error;  // the error's text, or a part of it
    std::string logged;
  };
  const std::string target = dir_.path().string();
  // Filtering that leaves no rows is an error rather than an empty file. An object at the top
  // level is refused with or without a query, even though the filter itself passes non-arrays
  // through.
  const std::vector<Case> cases = {
      {"missing", "sub/none.json", "", std::nullopt,
       "data json file with path " + target + "/sub/none.json does not exist",
       "Failed to read data json file with path sub/none.json, err: data json file with path"},
      {"folder", "folder.json", "", std::nullopt, "data json file with path " + target + "/folder.json does not exist",
       "Failed to read data json file with path folder.json"},
      {"not json", "broken.json", "", std::nullopt, "parse error", "Failed to read data json file with path broken.json"},
      {"empty key", "sub/data.json", "", Attrs({{"os", {"win"}}, {"", {"x"}}}),
       "key cannot be empty in attributes filter",
       "Failed to filter data json with attributes, err: key cannot be empty in attributes filter"},
      {"empty value", "sub/data.json", "", Attrs({{"os", {"win", ""}}}), "value cannot be empty in attributes filter",
       "Failed to filter data json with attributes, err: value cannot be empty in attributes filter"},
      {"no values", "sub/data.json", "", Attrs({{"os", {}}}), "invalid filter expression",
       "Failed to filter data json with attributes"},
      {"invalid query", "sub/data.json", "", Attrs({}, "os =="), "invalid filter expression",
       "Failed to filter data json with query, err: invalid filter expression"},
      {"all filtered out", "sub/data.json", "", Attrs({{"os", {"beos"}}}), "data json is empty after filtering", ""},
      {"object", "object.json", "", std::nullopt, "invalid data json format", ""},
      {"object with query", "object.json", "", Attrs({}, R"(user == "a1")"), "invalid data json format", ""},
      {"index over scalars", "scalars.json", "k", std::nullopt, "not an object",
       "Failed to create index for data json, err:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.lines.clear();
    job_.DataJSONPath = {"earlier.json"};
    auto& b = Builder(c.path);
    b.Index = c.index;
    b.Filters = c.filters;
    auto err = Build();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
    if (!c.logged.empty()) {
      EXPECT_TRUE(log_.Has(lumber::Level::kError, c.logged)) << (log_.lines.empty() ? "" : log_.lines[0].second);
    }
    EXPECT_EQ(job_.DataJSONPath, (std::vector<std::string>{"earlier.json"}));
    EXPECT_EQ(ReadAll(source_), original_);
    EXPECT_FALSE(fs::exists(generated_));
  }
}

TEST_F(DataJSONBuilderTest, UnwritableTargetIsReported) {
  Builder();
  // A folder sitting at the generated path makes the write fail. The error is logged with the full
  // path, and the data paths stay unchanged.
  fs::create_directory(generated_);  // a folder where the result should go
  auto err = Build();
  ASSERT_TRUE(err);
  EXPECT_TRUE(log_.Has(lumber::Level::kError, "Failed to write data json file with path " + generated_.string()));
  EXPECT_EQ(job_.DataJSONPath, (std::vector<std::string>{"earlier.json"}));
  EXPECT_EQ(ReadAll(source_), original_);
}

}  // namespace
}  // namespace cindral::datajsonmanager
