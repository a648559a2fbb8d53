#include <gtest/gtest.h>

#include "support/capture_logger.h"
#include "support/temp_dir.h"
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "config/config.h"
#include "fakeservice/fakeservice.h"
#include "pkg/errs/errs.h"
#include "pkg/global/global.h"
#include "pkg/utils/ulid.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/azcopy.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "pkg/utils/terminal/terminal.h"
#include "pkg/utils/utils.h"
#include "pkg/utils/values.h"
#include "platform/platform_info.h"

namespace cindral::utils {
namespace {

namespace fs = std::filesystem;
using fakeservice::Reply;

using CaptureLogger = testsupport::CaptureLogger;

using TempDir = cindral::testsupport::TempDir;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// ---- Path trie --------------------------------------------------------------

std::vector<std::string> FirstLevelFolders(const std::vector<std::string>& files) {
  FileSystem root;
  root.Name = ".";
  for (const auto& f : files) {
    std::vector<std::string> parts;
    std::stringstream ss(f);
    for (std::string part; std::getline(ss, part, '/');) parts.push_back(part);
    int level = BuildFileSystemTree(root.Childs, parts, 1);
    root.Level = std::min(root.Level, level + 1);
  }
  auto out = FindFirstLevelFolderPaths(&root, {"."}, 1);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FileSystemTreeTest, GroupsFilesByTheirHighestHoldingFolder) {
  EXPECT_EQ(FirstLevelFolders({"./a/x/t1", "./a/y/z/t2"}), (std::vector<std::string>{"./a/x", "./a/y/z"}));
  EXPECT_EQ(FirstLevelFolders({"./a/t1", "./a/b/t2"}), (std::vector<std::string>{"./a"}));
  EXPECT_EQ(FirstLevelFolders({"./t1", "./a/t2"}), (std::vector<std::string>{"."}));
  EXPECT_EQ(FindFirstLevelFolderPaths(nullptr, {"."}, 1), std::vector<std::string>{});

  // A node where a path ends keeps level 0 even when longer paths pass through it.
  FileSystem root;
  BuildFileSystemTree(root.Childs, {".", "a"}, 1);
  BuildFileSystemTree(root.Childs, {".", "a", "b", "c"}, 1);
  EXPECT_EQ(root.Childs["a"]->Level, 0);
  EXPECT_EQ(root.Childs["a"]->Childs["b"]->Level, 1);
  EXPECT_EQ(BuildFileSystemTree(root.Childs, {"."}, 1), -1);
}

TEST(FileSystemTreeTest, APathOfTwoHundredThousandFoldersIsBuiltWalkedAndFreed) {
  std::vector<std::string> parts(200002, "a");
  parts.front() = ".";
  parts.back() = "t";
  std::string want = ".";
  for (int i = 0; i < 200000; ++i) want += "/a";
  {
    FileSystem root;
    root.Name = ".";
    root.Level = BuildFileSystemTree(root.Childs, parts, 1) + 1;
    EXPECT_EQ(root.Level, 200001);
    EXPECT_EQ(FindFirstLevelFolderPaths(&root, {"."}, 1), std::vector<std::string>{want});
    // A second path through the same folders ends higher up.
    BuildFileSystemTree(root.Childs, {".", "a", "a", "u"}, 1);
    EXPECT_EQ(FindFirstLevelFolderPaths(&root, {"."}, 1), std::vector<std::string>{"./a/a"});
  }  // freed here without a call per level
}

// ---- Texts and values -------------------------------------------------------

TEST(ByteCountSITest, Table) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0 B"},           {999, "999 B"},         {1000, "1.00 kB"},       {1500, "1.50 kB"},
      {999999, "1000.00 kB"}, {1234567, "1.23 MB"}, {2500000000, "2.50 GB"}, {INT64_MAX, "9.22 EB"},
      {-5, "-5 B"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(ByteCountSI(in), out) << in;
}

TEST(RandSeqTest, LettersOnlyAndNotRepeating) {
  EXPECT_EQ(RandSeq(0), "");
  std::string a = RandSeq(400);
  ASSERT_EQ(a.size(), 400u);
  for (char c : a) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) << c;
  std::set<char> distinct(a.begin(), a.end());
  EXPECT_GT(distinct.size(), 40u);
  EXPECT_NE(RandSeq(16), RandSeq(16));
}

TEST(SmallHelpersTest, ListsAndTexts) {
  EXPECT_TRUE(Contains({"a", "b"}, "b"));
  EXPECT_FALSE(Contains({"a", "b"}, "B"));
  EXPECT_EQ(Substr("héllo wörld", 1, 4), "éllo");
  EXPECT_EQ(Substr("abc", 1, 100), "bc");
  EXPECT_EQ(Substr("abc", 5, 1), "");
  EXPECT_EQ(RemoveDuplicates(std::vector<std::string>{"b", "a", "b", "c", "a"}),
            (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(Filter(std::vector<int>{1, 2, 3, 4}, [](int x) { return x % 2 == 0; }), (std::vector<int>{2, 4}));
  for (std::string_view t : {"html", "json", "xml", "zip"}) EXPECT_FALSE(IsInvalidReportType(t));
  EXPECT_TRUE(IsInvalidReportType("pdf"));
  for (std::string_view s : {"failed", "completed", "skipped", "orvik_error", "timeout", "ignored", "stopped",
                             "error", "passed"}) {
    EXPECT_TRUE(IsStageLogsAvailableStatus(s)) << s;
  }
  EXPECT_FALSE(IsStageLogsAvailableStatus("running"));
}

TEST(ValuesTest, ConvertInterfaceToString) {
  using nlohmann::json;
  const std::vector<std::pair<json, std::string>> ok = {
      {json(), ""},          {json(1.5), "1.5"},   {json(3.0), "3"},          {json(-42), "-42"},
      {json(7u), "7"},       {json("2"), "2"},     {json(1e21), "1000000000000000000000"},
      {json(0.1), "0.1"}};
  for (const auto& [in, out] : ok) {
    auto r = ConvertInterfaceToString(in);
    ASSERT_TRUE(r) << in.dump();
    EXPECT_EQ(*r, out) << in.dump();
  }
  for (const json& bad : {json(true), json::array({1}), json::object({{"a", 1}})}) {
    auto r = ConvertInterfaceToString(bad);
    ASSERT_FALSE(r) << bad.dump();
    EXPECT_EQ(r.error().Text(), "Unsupported type");
  }
}

TEST(ValuesTest, InArray) {
  using nlohmann::json;
  json list = json::parse("[1, 2, 3, \"2\", {\"a\":[1]}, 2.5]");
  EXPECT_EQ(InArray(json(2), list), std::make_pair(true, 1));
  EXPECT_EQ(InArray(json("2"), list), std::make_pair(true, 3));
  EXPECT_EQ(InArray(json::parse("{\"a\":[1]}"), list), std::make_pair(true, 4));
  EXPECT_EQ(InArray(json(2.0), json::parse("[1, 2, 3]")), std::make_pair(false, -1));
  EXPECT_EQ(InArray(json("2"), json::parse("[1, 2, 3]")), std::make_pair(false, -1));
  EXPECT_EQ(InArray(json(1), json::parse("{\"a\":1}")), std::make_pair(false, -1));
  EXPECT_EQ(InArray(json(1), json(1)), std::make_pair(false, -1));
}

// ---- Glob -------------------------------------------------------------------

TEST(GlobTest, DoubleStarTable) {
  struct Case {
    std::string pattern, path;
    bool match;
  };
  const std::vector<Case> cases = {
      {"**", "a/b/c.js", true},
      {"**/*.js", "a.js", true},
      {"**/*.js", "a/b/c.js", true},
      {"**/*.js", "a/b/c.ts", false},
      {"src/**/test_*.py", "src/test_a.py", true},
      {"src/**/test_*.py", "src/x/y/test_a.py", true},
      {"src/**/test_*.py", "lib/x/test_a.py", false},
      {"src/*", "src/a/b", false},
      {"src/*", "src/a", true},
      {"a/**", "a", true},
      {"a/**", "a/b/c", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/x/y/c", false},
      {"*.{js,ts}", "x.ts", true},
      {"*.{js,ts}", "x.py", false},
      {"{src,lib}/**/*.go", "lib/a/b.go", true},
      {"file?.txt", "file1.txt", true},
      {"file?.txt", "file12.txt", false},
      {"file[0-9].txt", "file7.txt", true},
      {"file[!0-9].txt", "file7.txt", false},
      {"file[^0-9].txt", "fileA.txt", true},
      {"\\*.txt", "*.txt", true},
      {"\\*.txt", "a.txt", false},
      {"*", ".hidden", true},
      {"ä?", "äö", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"**/**/x", "x", true},
  };
  for (const auto& c : cases) {
    auto r = GlobMatch(c.pattern, c.path);
    ASSERT_TRUE(r) << c.pattern;
    EXPECT_EQ(*r, c.match) << c.pattern << " vs " << c.path;
  }
  for (std::string bad : {"[abc", "a{b,c", "x\\", "[]", "a[/]b"}) EXPECT_FALSE(GlobMatch(bad, "abc")) << bad;
}

// Patterns built to take the stack or the square of their length: 100,000
// one-way groups, nested or in a row, and 100,000 components.
TEST(GlobTest, LongPatternsEndPromptly) {
  std::string row, nested, parts, stars;
  for (int i = 0; i < 100000; ++i) {
    row += "{a}";
    nested += "{";
    parts += "a/";
    stars += "**/";
  }
  nested += "x" + std::string(100000, '}');
  EXPECT_FALSE(GlobMatch(row, "aaa")) << "too much work counts as a bad pattern";
  EXPECT_FALSE(GlobMatch(nested, "x"));
  auto r = GlobMatch(parts + "b", "a/b");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  r = GlobMatch(stars + "b", "a/a/b");
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  // Within the budget a few hundred groups still expand.
  r = GlobMatch(std::string(300, '{') + "x" + std::string(300, '}'), "x");
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

TEST(GlobTest, IsGlobMatch) {
  EXPECT_TRUE(IsGlobMatch("any/path", {}, nullptr));
  EXPECT_TRUE(IsGlobMatch("a/b.js", {"[bad", "**/*.js"}, nullptr));
  EXPECT_FALSE(IsGlobMatch("a/b.js", {"[bad"}, nullptr));
  EXPECT_FALSE(IsGlobMatch("a/b.js", {"*.js"}, nullptr));
}

// ---- Files ------------------------------------------------------------------

TEST(FileHelpersTest, ExistenceCreationDeletion) {
  TempDir dir;
  fs::path file = dir.path() / "f.txt";
  ASSERT_FALSE(CreateAndWriteFile(file.string(), "hello"));
  EXPECT_EQ(ReadFile(file), "hello");
  ASSERT_FALSE(CreateAndWriteFile(file.string(), "x"));
  EXPECT_EQ(ReadFile(file), "x");
  EXPECT_TRUE(CreateAndWriteFile((dir.path() / "missing" / "f").string(), "x"));

  EXPECT_TRUE(FileExists(file.string()));
  EXPECT_FALSE(FileExists(dir.str()));
  EXPECT_FALSE(FileExists((dir.path() / "nope").string()));
  EXPECT_FALSE(DeleteFile(dir.str()));
  EXPECT_TRUE(fs::exists(dir.path()));
  EXPECT_FALSE(DeleteFile((dir.path() / "nope").string()));
  EXPECT_FALSE(DeleteFile(file.string()));
  EXPECT_FALSE(fs::exists(file));
}

TEST(FileHelpersTest, ReadRegularFileRefusesWhatHasNoEnd) {
  TempDir dir;
  fs::path file = dir.path() / "f.txt";
  ASSERT_FALSE(CreateAndWriteFile(file.string(), "12345"));
  auto whole = ReadRegularFile(file.string(), 5);
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_EQ(*whole, "12345");
  auto over = ReadRegularFile(file.string(), 4);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "read " + file.string() + ": file is larger than 4 bytes");
  // A device, a pipe and a folder are refused at once instead of read or waited on.
  auto zero = ReadRegularFile("/dev/zero", 1 << 20);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Text(), "read /dev/zero: Invalid argument");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  EXPECT_FALSE(ReadRegularFile((dir.path() / "pipe").string()));
  EXPECT_FALSE(ReadRegularFile(dir.str()));
}

TEST(FileHelpersTest, FindFilesWithExtWalksInLexicalOrder) {
  TempDir dir;
  fs::create_directories(dir.path() / "b" / "c");
  fs::create_directories(dir.path() / "a.xml");
  for (const char* f : {"z.xml", "b/c/y.xml", "b/x.XML", "b/w.xml.bak", "a.xml/v.xml", "noext"}) {
    WriteFile(dir.path() / f, "");
  }
  auto found = FindFilesWithExt(dir.str(), ".xml");
  ASSERT_TRUE(found) << found.error().Text();
  std::vector<std::string> rel;
  for (const auto& p : *found) rel.push_back(fs::path(p).lexically_relative(dir.path()).string());
  EXPECT_EQ(rel, (std::vector<std::string>{"a.xml", "a.xml/v.xml", "b/c/y.xml", "z.xml"}));

  EXPECT_FALSE(FindFilesWithExt((dir.path() / "missing").string(), ".xml"));
}

TEST(FreePortsTest, GivesDistinctUsablePorts) {
  CaptureLogger logger;
  auto [ports, err] = GetFreePorts(3, &logger);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(ports.size(), 3u);
  for (int p : ports) EXPECT_GT(p, 0);
  EXPECT_TRUE(logger.Lines().empty());
}

// ---- Unzip ------------------------------------------------------------------

struct Entry {
  std::string name;
  std::string content;
  unsigned mode = 0644;
};

void MakeZip(const fs::path& path, const std::vector<Entry>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (!e.name.empty() && e.name.back() == '/') {
      idx = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
      idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    }
    ASSERT_GE(idx, 0) << e.name;
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>((0100000 | e.mode) << 16));
  }
  ASSERT_EQ(zip_close(z), 0);
}

TEST(UnzipTest, ExtractsFilesFoldersAndModes) {
  TempDir dir;
  fs::path archive = dir.path() / "a.zip";
  MakeZip(archive, {{"docs/", ""},
                    {"docs/readme.txt", "hello"},
                    {"bin/tool", "#!/bin/sh\n", 04755},
                    {"/abs/inside.txt", "abs"}});
  fs::path out = dir.path() / "out";
  auto [written, err] = Unzip(archive.string(), out.string());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(written.size(), 4u);
  EXPECT_EQ(ReadFile(out / "docs" / "readme.txt"), "hello");
  EXPECT_EQ(ReadFile(out / "abs" / "inside.txt"), "abs");
  struct stat st {};
  ASSERT_EQ(stat((out / "bin" / "tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07000, 0u) << "setuid must be dropped";
  EXPECT_EQ(st.st_mode & 0100, 0100u);

  auto [none, open_err] = Unzip((dir.path() / "missing.zip").string(), out.string());
  EXPECT_TRUE(open_err);
  EXPECT_TRUE(none.empty());
}

TEST(UnzipTest, RefusesEntriesThatLeaveTheTarget) {
  TempDir dir;
  fs::path archive = dir.path() / "evil.zip";
  MakeZip(archive, {{"ok.txt", "fine"}, {"../evil", "bad"}, {"after.txt", "never"}});
  fs::path out = dir.path() / "out";
  fs::create_directories(out);
  auto [written, err] = Unzip(archive.string(), out.string());
  ASSERT_TRUE(err);
  std::string joined = (dir.path() / "evil").string();
  EXPECT_EQ(err.Text(), joined + ": illegal file path");
  EXPECT_EQ(written, std::vector<std::string>{(out / "ok.txt").string()});
  EXPECT_EQ(ReadFile(out / "ok.txt"), "fine");
  EXPECT_FALSE(fs::exists(dir.path() / "evil"));
  EXPECT_FALSE(fs::exists(out / "after.txt"));

  // A sibling folder whose name starts like the target is outside too.
  fs::path archive2 = dir.path() / "sibling.zip";
  MakeZip(archive2, {{"../out2/x", "bad"}});
  auto [w2, err2] = Unzip(archive2.string(), out.string());
  EXPECT_TRUE(err2);
  EXPECT_FALSE(fs::exists(dir.path() / "out2"));

  // An existing link inside the target is not written through.
  fs::path victim = dir.path() / "victim";
  WriteFile(victim, "precious");
  fs::create_symlink(victim, out / "link");
  fs::path archive3 = dir.path() / "link.zip";
  MakeZip(archive3, {{"link", "overwritten"}});
  auto [w3, err3] = Unzip(archive3.string(), out.string());
  EXPECT_TRUE(err3);
  EXPECT_EQ(ReadFile(victim), "precious");
}

// ---- Tool location and downloads ------------------------------------------

TEST(DependencyPathTest, WorkFolderOrDockerName) {
  TempDir dir;
  config::Config cfg;
  cfg.TargetDirectory = dir.str();
  unsetenv("CLI_DOCKER_MODE");
  std::string suffix(ExecutableSuffix());
  EXPECT_EQ(GetDependencyBinaryPath(&cfg, "azcopy"), (dir.path() / ".cindral" / ("azcopy" + suffix)).string());

  setenv("CLI_DOCKER_MODE", "true", 1);
  // "true" answers --version; a missing program gets the work-folder path.
  EXPECT_EQ(GetDependencyBinaryPath(&cfg, "true"), "true" + suffix);
  EXPECT_EQ(GetDependencyBinaryPath(&cfg, "cindral-no-such-tool"),
            (dir.path() / ".cindral" / "cindral-no-such-tool").string());
  unsetenv("CLI_DOCKER_MODE");
}

const char* kGoodTool = "#!/bin/sh\necho \"azcopy version 10.14.1\"\n";
const char* kOldTool = "#!/bin/sh\necho \"azcopy version 10.13.0\"\n";

// Points the three mirror tables at the stand-in service for one test.
class AzcopyTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    saved_ = {global::AzcopyBinaryDownloadLink(), global::AzcopySecondaryDownloadLink(),
              global::AzcopyTertiaryDownloadLink()};
    const std::string key(platform::PlatformKey());
    global::AzcopyBinaryDownloadLink()["prod"][key] = svc_.BaseURL() + "/m1/azcopy";
    global::AzcopySecondaryDownloadLink()["prod"][key] = svc_.BaseURL() + "/m2/azcopy";
    global::AzcopyTertiaryDownloadLink()["prod"][key] = svc_.BaseURL() + "/m3/azcopy";
    setenv(global::kServiceOverrideVariable, svc_.BaseURL().c_str(), 1);
    httpclient::SetSleeper([](const core::Context&, std::chrono::milliseconds) { return true; });
    cfg_.TargetDirectory = dir_.str();
    cfg_.Env = "prod";
    unsetenv("CLI_DOCKER_MODE");
  }
  void TearDown() override {
    global::AzcopyBinaryDownloadLink() = saved_[0];
    global::AzcopySecondaryDownloadLink() = saved_[1];
    global::AzcopyTertiaryDownloadLink() = saved_[2];
    unsetenv(global::kServiceOverrideVariable);
    httpclient::SetSleeper(nullptr);
  }
  std::vector<std::string> WorkFolderFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_.path() / ".cindral", ec)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }
  static Reply Body(int status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = "application/octet-stream";
    return r;
  }

  fakeservice::FakeService svc_;
  std::vector<global::PlatformTable> saved_;
  TempDir dir_;
  config::Config cfg_;
  CaptureLogger logger_;
  terminal::TerminalHelper term_{&logger_, true};
};

TEST_F(AzcopyTest, FallsBackFromA404ToTheSecondMirror) {
  svc_.Set("GET", "/m1/azcopy", Body(404, "not found page"));
  svc_.Set("GET", "/m2/azcopy", Body(200, kGoodTool));
  errs::error err = UpdateAzCopy({}, &cfg_, &logger_, &term_);
  ASSERT_FALSE(err) << err.Text();
  std::string tool = GetAzcopyBinaryPath(&cfg_);
  EXPECT_EQ(ReadFile(tool), kGoodTool);
  struct stat st {};
  ASSERT_EQ(stat(tool.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(logger_.Has("falling back to secondary download link for  azcopy"));
  EXPECT_EQ(WorkFolderFiles(), std::vector<std::string>{fs::path(tool).filename().string()});
  EXPECT_EQ(svc_.RequestsTo("GET", "/m3/azcopy").size(), 0u);

  // The right version in place: no request at all.
  svc_.ClearLog();
  ASSERT_FALSE(UpdateAzCopy({}, &cfg_, &logger_, &term_));
  EXPECT_TRUE(svc_.Requests().empty());
}

TEST_F(AzcopyTest, AToolCutMidBodyOnceStillInstallsFromTheSameMirror) {
  svc_.Set("GET", "/m1/azcopy", {Body(200, kGoodTool).Truncate(12), Body(200, kGoodTool)});
  errs::error err = UpdateAzCopy({}, &cfg_, &logger_, &term_);
  ASSERT_FALSE(err) << err.Text();
  std::string tool = GetAzcopyBinaryPath(&cfg_);
  EXPECT_EQ(ReadFile(tool), kGoodTool);
  EXPECT_EQ(svc_.RequestsTo("GET", "/m1/azcopy").size(), 2u);
  EXPECT_TRUE(svc_.RequestsTo("GET", "/m2/azcopy").empty());
  EXPECT_EQ(WorkFolderFiles(), std::vector<std::string>{fs::path(tool).filename().string()});
}

TEST_F(AzcopyTest, AllMirrorsRefusingLeavesNoFile) {
  for (const char* m : {"/m1/azcopy", "/m2/azcopy", "/m3/azcopy"}) svc_.Set("GET", m, Body(404, "nope"));
  errs::error err = UpdateAzCopy({}, &cfg_, &logger_, &term_);
  ASSERT_TRUE(err);
  EXPECT_EQ(errs::CodeOf(err), "ERR::HTTP::RESP");
  EXPECT_NE(err.Text().find("/m3/azcopy"), std::string::npos) << "the third mirror's failure is returned";
  EXPECT_TRUE(logger_.Has("ERR::AZCOPY::DOWN"));
  EXPECT_TRUE(logger_.Has(svc_.BaseURL() + "/m1/azcopy"));
  EXPECT_TRUE(logger_.Has("falling back to tertiary download link for azcopy"));
  EXPECT_TRUE(WorkFolderFiles().empty());
}

TEST_F(AzcopyTest, BrokenDownloadIsNeverPutInPlace) {
  svc_.Set("GET", "/m1/azcopy", Body(200, "\x7f" "ELF truncated"));
  svc_.Set("GET", "/m2/azcopy", Body(200, kGoodTool));
  ASSERT_FALSE(UpdateAzCopy({}, &cfg_, &logger_, &term_));
  EXPECT_TRUE(logger_.Has("ERR::BIN::INV"));
  EXPECT_EQ(ReadFile(GetAzcopyBinaryPath(&cfg_)), kGoodTool);
}

TEST_F(AzcopyTest, WrongVersionIsReplacedOrReported) {
  fs::create_directories(dir_.path() / ".cindral");
  std::string tool = GetAzcopyBinaryPath(&cfg_);
  WriteFile(tool, kOldTool);
  fs::permissions(tool, fs::perms(0755));
  svc_.Set("GET", "/m1/azcopy", Body(200, kGoodTool));
  ASSERT_FALSE(UpdateAzCopy({}, &cfg_, &logger_, &term_));
  EXPECT_TRUE(logger_.Has("Updating dependency version..."));
  EXPECT_EQ(ReadFile(tool), kGoodTool);

  WriteFile(tool, kOldTool);
  svc_.Set("GET", "/m1/azcopy", Body(200, kOldTool));
  errs::error err = UpdateAzCopy({}, &cfg_, &logger_, &term_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "invalid version downloaded");
}

TEST_F(AzcopyTest, UnknownEnvironmentAndBadLinks) {
  cfg_.Env = "nowhere";
  errs::error err = UpdateAzCopy({}, &cfg_, &logger_, &term_);
  EXPECT_EQ(errs::CodeOf(err), "ERR::INV::ENV") << err.Text();
  const std::vector<std::string> lines = logger_.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("ERR::INV::ENV") != std::string::npos; }),
            2)
      << "logged by the mirror attempt and again at the end";
  EXPECT_TRUE(svc_.Requests().empty());

  cfg_.Env = "prod";
  const std::string key(platform::PlatformKey());
  global::AzcopyBinaryDownloadLink()["prod"][key] = "::not a url";
  err = UpdateAzCopy({}, &cfg_, &logger_, &term_);
  EXPECT_EQ(errs::CodeOf(err), "ERR::BIN::DOWN");
  EXPECT_TRUE(svc_.Requests().empty()) << "no fallback after a bad link";

  // Plain http to anything but the stand-in service is refused.
  global::AzcopyBinaryDownloadLink()["prod"][key] = "http://downloads.example.invalid/azcopy";
  err = UpdateAzCopy({}, &cfg_, &logger_, &term_);
  EXPECT_EQ(errs::CodeOf(err), "ERR::BIN::DOWN");
}

TEST_F(AzcopyTest, FetchCurrentVersionTakesTheLastWordOfTheFirstLine) {
  struct Case {
    std::string script;
    std::string version;
  };
  for (const Case& c : std::vector<Case>{{"echo 'azcopy version 10.14.1'; echo second line", "10.14.1"},
                                         {"printf ''", ""},
                                         {"echo 'v1 '", ""}}) {
    fs::path tool = dir_.path() / "probe";
    WriteFile(tool, "#!/bin/sh\n" + c.script + "\n");
    fs::permissions(tool, fs::perms(0755));
    auto v = FetchCurrentVersion({}, tool.string());
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(*v, c.version) << c.script;
  }
  fs::path failing = dir_.path() / "failing";
  WriteFile(failing, "#!/bin/sh\nexit 2\n");
  fs::permissions(failing, fs::perms(0755));
  EXPECT_FALSE(FetchCurrentVersion({}, failing.string()));
}

TEST_F(AzcopyTest, RunnerDownloadAcceptsOnly200) {
  Reply redirect;
  redirect.status = 302;
  redirect.headers = {{"Location", svc_.BaseURL() + "/real/runner"}};
  svc_.Set("GET", "/moved/runner", redirect);
  svc_.Set("GET", "/real/runner", Body(200, "runner-bytes"));
  svc_.Set("GET", "/denied/runner", Body(403, "denied page"));
  auto client = httpclient::GetRetriableClient(std::chrono::seconds(30));
  fs::path dest = dir_.path() / "engines" / "java" / "runner.jar";

  errs::error err = DownloadFile({}, client.get(), "prod", svc_.BaseURL() + "/moved/runner", dest.string());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ReadFile(dest), "runner-bytes");
  struct stat st {};
  ASSERT_EQ(stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  fs::path denied = dir_.path() / "engines" / "denied.jar";
  err = DownloadFile({}, client.get(), "prod", svc_.BaseURL() + "/denied/runner", denied.string());
  ASSERT_TRUE(err);
  EXPECT_EQ(errs::CodeOf(err), "ERR::HTTP::RESP");
  EXPECT_NE(err.Text().find("non-20x status code 403"), std::string::npos);
  EXPECT_NE(err.Text().find("unable to download files from URL: " + svc_.BaseURL() + "/denied/runner"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(denied));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path() / "engines"), fs::directory_iterator()), 1)
      << "no temporary file is left";

  err = DownloadFile({}, client.get(), "prod", "http://127.0.0.2:1/x", denied.string());
  EXPECT_EQ(errs::CodeOf(err), "ERR::JAR::DOWN");
  unsetenv(global::kServiceOverrideVariable);
  err = DownloadFile({}, client.get(), "prod", svc_.BaseURL() + "/real/runner", denied.string());
  EXPECT_EQ(errs::CodeOf(err), "ERR::JAR::DOWN") << "plain http only through the test seam";
}

// The plain-http rule holds for every address of the transfer, not only the
// first: a redirect from the allowed address to another http one is refused.
TEST_F(AzcopyTest, RunnerDownloadRedirectedToPlainHttpLeavesNoFile) {
  fakeservice::FakeService other;
  ASSERT_TRUE(other.Start());
  other.Set("GET", "/runner", Body(200, "#!/bin/sh\necho planted\n"));
  Reply redirect;
  redirect.status = 302;
  redirect.headers = {{"Location", other.BaseURL() + "/runner"}};
  svc_.Set("GET", "/moved/runner", redirect);
  auto client = httpclient::GetRetriableClient(std::chrono::seconds(30));
  fs::path dest = dir_.path() / "engines" / "runner.jar";
  errs::error err = DownloadFile({}, client.get(), "prod", svc_.BaseURL() + "/moved/runner", dest.string());
  ASSERT_TRUE(err);
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_TRUE(other.Requests().empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path() / "engines"), fs::directory_iterator()), 0)
      << "no temporary file is left";
  httpclient::CloseIdleConnections();
}

}  // namespace
}  // namespace cindral::utils

namespace cindral::utils {
namespace {

TEST(ULIDTest, TextFormAndTimeOrder) {
  using namespace std::chrono;
  const std::string first = NewULIDAt(system_clock::time_point(milliseconds(1)));
  const std::string later = NewULIDAt(system_clock::time_point(milliseconds(1700000000000)));
  ASSERT_EQ(first.size(), 26u);
  EXPECT_EQ(first.substr(0, 10), "0000000001");
  EXPECT_LT(first, later);
  EXPECT_EQ(later.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos);
  // Many ids in the same millisecond keep their order and stay distinct.
  std::string prev = NewULIDAt(system_clock::time_point(milliseconds(1800000000000)));
  for (int i = 0; i < 1000; ++i) {
    std::string next = NewULIDAt(system_clock::time_point(milliseconds(1800000000000)));
    ASSERT_LT(prev, next);
    prev = next;
  }
  EXPECT_EQ(TraceID(), TraceID());
  EXPECT_EQ(TraceID().size(), 26u);
}

}  // namespace
}  // namespace cindral::utils
