/*
 * Tests the archive manager. It builds a ZIP of a project folder either whole or as a differential
 * against a digest of an earlier upload, and the digest is fetched through an injected HTTP
 * client. The tests also cover the helpers for digest parsing, deletion lists, the metadata entry,
 * the change-share limit and tree printing. The ArchiveTest fixture makes a fresh project in a
 * temporary folder, points the config at it, and gives the manager a StubClient so that digests
 * come from memory. Run calls Archive with a fixed archive name and job file text, and it passes
 * project details only when a digest link has been set. Results are read back with libzip through
 * ZipNames and ZipEntry, and some tests also check the archive with the external unzip tool.
 */
#include "pkg/archivemanager/archivemanager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>
#include <zip.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <thread>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "fakeservice/fakeservice.h"
#include "pkg/errs/errs.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "support/capture_logger.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace cindral::archivemanager {
namespace {

namespace fs = std::filesystem;
using Kind = models::DifferentialUploadType;
using testsupport::ReadFile;
using testsupport::TempDir;

using CaptureLogger = testsupport::CaptureLogger;

// Answers every request with one status and body, through the body sink when
// the caller gives one (as the real client does).
class StubClient : public httpclient::HTTPClient {
 public:
  // Status and body are read at every call, so a test can change them between runs.
  int status = 200;
  std::string body;
  std::size_t repeat = 1;  // the body is sent this many times
  int calls = 0;
  // Each repetition goes to BodySink when the request has one and ends with an error as soon as
  // the sink refuses. Otherwise it is appended to Body. Using a sink lets a 300-repeat body be
  // refused part way, as the over-the-cap digest case needs.
  errs::Result<httpclient::Response> Do(const httpclient::Request& req) override {
    ++calls;
    httpclient::Response r;
    r.StatusCode = status;
    for (std::size_t i = 0; i < repeat; ++i) {
      if (req.BodySink) {
        if (!req.BodySink(body)) return errs::Fail(errs::New("transfer aborted by the receiver"));
      } else {
        r.Body += body;
      }
    }
    return r;
  }
};

// Parent folders are created first, so tests can write nested paths directly; existing files are
// overwritten.
void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A ZIP archive with the given entries, as bytes, as the stand-in serves it.
std::string MakeZip(const fs::path&, const std::vector<std::pair<std::string, std::string>>& entries) {
  return fakeservice::ZipBody(entries);
}

// Names come back in the archive's entry order; a single "<cannot open>" element makes a failed
// open show up as a readable mismatch.
std::vector<std::string> ZipNames(const std::string& path) {
  std::vector<std::string> names;
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!z) return {"<cannot open>"};
  // zip_discard closes the archive without writing anything back.
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) names.push_back(zip_get_name(z, i, 0));
  zip_discard(z);
  return names;
}

std::string ZipEntry(const std::string& path, const std::string& name) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!z) return "<cannot open>";
  // "<missing>" stays only when the entry cannot be opened, so an empty entry and an absent one
  // give different results.
  std::string out = "<missing>";
  if (zip_file_t* f = zip_fopen(z, name.c_str(), 0)) {
    out.clear();
    char buf[4096];
    zip_int64_t n;
    while ((n = zip_fread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    zip_fclose(f);
  }
  zip_discard(z);
  return out;
}

class ArchiveTest : public ::testing::Test {
 protected:
  // Each test gets its own project folder and stub client; am is declared after log, cfg and
  // client, so it is destroyed before the objects it was given.
  void SetUp() override {
    project = tmp.path() / "project";
    fs::create_directories(project);
    cfg.TargetDirectory = project.string();
    client = std::make_shared<StubClient>();
    am = NewArchiveManager(&log, &cfg, client);
  }
  // With no patterns the whole target directory is walked; the digest fields are filled only after
  // a ServeDigest call has set digestLink.
  errs::Result<std::string> Run(Kind kind, const std::vector<std::string>& patterns = {}) {
    models::ProjectDetails pd;
    if (!digestLink.empty()) {
      pd.Default.BasePath = "base";
      pd.Default.DigestPath = "digest";
      pd.Default.DigestSASURL = digestLink;
    }
    return am->Archive(core::Context::Background(), "cindral-code-J1", "version: 0.2\n", job, patterns, pd, kind);
  }
  // A digest of the project as it is now, served by the stub client.
  void ServeDigestOfProject() {
    // Folders are recorded with Digest 0 and Size 0. Files are recorded with their XXH64 (seed 0)
    // and byte size under their project-relative path, so a differential run right after this sees
    // every current entry as unchanged.
    nlohmann::json data = nlohmann::json::array();
    for (auto it = fs::recursive_directory_iterator(project); it != fs::recursive_directory_iterator(); ++it) {
      std::string rel = fs::relative(it->path(), project).string();
      if (it->is_directory()) {
        data.push_back({{"filePath", rel}, {"isDir", true}, {"Digest", 0}, {"Size", 0}});
      } else {
        std::string body = ReadFile(it->path());
        data.push_back({{"filePath", rel},
                        {"isDir", false},
                        {"Digest", XXH64(body.data(), body.size(), 0)},
                        {"Size", body.size()}});
      }
    }
    ServeDigest(data);
  }
  void ServeDigest(const nlohmann::json& data) {
    // The entries are wrapped under "data" and zipped as digest.json into the stub's body. The
    // link's host is never contacted, because the stub answers every request.
    nlohmann::json doc = {{"data", data}, {"basePath", "b"}};
    client->body = MakeZip(tmp.path(), {{"digest.json", doc.dump()}});
    digestLink = "http://127.0.0.1:1/digest.zip";
  }

  TempDir tmp;
  fs::path project;
  config::Config cfg;
  CaptureLogger log;
  std::shared_ptr<StubClient> client;
  std::shared_ptr<ArchiveManager> am;
  models::BriselYamlConfig job;
  std::string digestLink;
};

// The project of the archive fixtures: client files, earlier archives, a log
// folder, ignore rules with an anchored folder and a pattern.
void MakeFixtureProject(const fs::path& p) {
  fs::copy(fs::path(CINDRAL_FIXTURES) / "submission/archive-project", p, fs::copy_options::recursive);
}

// Expected walk order; folders end in "/", and the job file .cindral.yaml comes last in every
// expected list in these tests.
const std::vector<std::string> kFixtureEntries = {
    ".gitignore", "README",  "cindral-code-notes.txt", "cindral.yaml",       "src/",
    "src/a.txt",  "sub/",    "sub/build/",             "sub/build/keep.txt", "vantler/tool.txt",
    ".cindral.yaml"};

TEST_F(ArchiveTest, WholeArchiveFollowsTheWalkRulesAndIgnoreFile) {
  MakeFixtureProject(project);
  auto path = Run(Kind::kNone);
  ASSERT_TRUE(path) << path.error().Text();
  // The archive is written into the target directory under the given name plus ".zip", and its
  // path is also kept in ArchiveFilePath.
  EXPECT_EQ(*path, (project / "cindral-code-J1.zip").string());
  EXPECT_EQ(am->ArchiveFilePath, *path);
  EXPECT_EQ(ZipNames(*path), kFixtureEntries);
  EXPECT_EQ(ZipEntry(*path, ".cindral.yaml"), "version: 0.2\n");
  EXPECT_EQ(ZipEntry(*path, "sub/build/keep.txt"), "keep\n");

  // A second build replaces the first instead of archiving it.
  auto again = Run(Kind::kNone);
  ASSERT_TRUE(again) << again.error().Text();
  // The first run's archive now sits in the project, yet the list is unchanged, so that archive is
  // not packed into the second one.
  EXPECT_EQ(ZipNames(*again), kFixtureEntries);

  // The first delete returns no error; the second finds no file and reports ERR::OS::RMV.
  EXPECT_FALSE(am->DeleteArchive(*again));
  EXPECT_FALSE(fs::exists(*again));
  auto err = am->DeleteArchive(*again);
  EXPECT_EQ(errs::CodeOf(err), "ERR::OS::RMV");
}

// Ignore rules see the path below the project, not the folders above it.
TEST_F(ArchiveTest, IgnoreRulesMatchBelowTheProjectOnly) {
  // The project sits below a folder named "tmp", so the rule "tmp" would drop every entry if
  // matched against the full path. The anchored "/build" likewise must not match sub/build.
  project = tmp.path() / "tmp" / "project";
  fs::create_directories(project);
  cfg.TargetDirectory = project.string();
  MakeFixtureProject(project);
  Write(project / ".gitignore", "tmp\n*.tmp\n/build\n");
  auto path = Run(Kind::kNone);
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(ZipNames(*path), kFixtureEntries);
}

TEST_F(ArchiveTest, IgnoreFileChoiceAndRunnerOutput) {
  struct Case {
    std::string version;
    bool cindralignore;
    std::vector<std::string> want;
  };
  // Version 0.3 keeps runner_output.json despite the .gitignore rule "*.json", while 0.2 drops it.
  // When .cindralignore exists, .gitignore's "*.json" no longer applies, and only "*.txt" is
  // dropped.
  std::vector<Case> cases = {
      {"0.3", false, {".gitignore", "notes.txt", "runner_output.json", ".cindral.yaml"}},
      {"0.2", false, {".gitignore", "notes.txt", ".cindral.yaml"}},
      // .cindralignore wins: its rules drop the text file, and the JSON stays.
      {"0.2", true, {".cindralignore", ".gitignore", "other.json", "runner_output.json", ".cindral.yaml"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + (c.cindralignore ? " with .cindralignore" : ""));
    // Removing the project each time keeps files and the archive from the previous case out of the
    // next one.
    fs::remove_all(project);
    Write(project / ".gitignore", "*.json\n");
    Write(project / "runner_output.json", "{}");
    Write(project / "other.json", "{}");
    Write(project / "notes.txt", "n");
    if (c.cindralignore) Write(project / ".cindralignore", "*.txt\n");
    job.Version = c.version;
    auto path = Run(Kind::kNone);
    ASSERT_TRUE(path) << path.error().Text();
    EXPECT_EQ(ZipNames(*path), c.want);
  }
}

TEST_F(ArchiveTest, DataFileIsReplacedByItsExpandedCopy) {
  // With an identifier set, data_temp.json's content ("[1,2]") is archived under data.json, and
  // data_temp.json is deleted from the project afterwards.
  cfg.DataJsonIdentifier = "id";
  Write(project / "data.json", "[1]");
  Write(project / "data_temp.json", "[1,2]");
  Write(project / "attempt.json", "{}");
  Write(project / ".cindral-temp.yaml", "temp: true\n");
  job.DataJSONPath = {(project / "data.json").string()};
  auto path = Run(Kind::kNone);
  ASSERT_TRUE(path) << path.error().Text();
  // The project is not the working folder here: the data file is still left
  // out. The renamed temporary job file gives way to the job file: one entry.
  EXPECT_EQ(ZipNames(*path), (std::vector<std::string>{"attempt.json", "data.json", ".cindral.yaml"}));
  EXPECT_EQ(ZipEntry(*path, "data.json"), "[1,2]");
  EXPECT_EQ(ZipEntry(*path, ".cindral.yaml"), "version: 0.2\n");
  // data.json itself is left on disk; only the expanded copy is removed.
  EXPECT_FALSE(fs::exists(project / "data_temp.json"));
  EXPECT_TRUE(fs::exists(project / "data.json"));

  // A missing expanded copy is logged, not a failure.
  auto again = Run(Kind::kNone);
  ASSERT_TRUE(again) << again.error().Text();
  // On the second run data_temp.json is already gone, so the delete failure is only logged and the
  // archive still succeeds.
  EXPECT_TRUE(log.Has("Unable to delete temp file"));
}

TEST_F(ArchiveTest, TargetPathPatternsWalkFromTheWorkingDirectory) {
  Write(project / "src/a.txt", "a");
  Write(project / "src/b.md", "b");
  Write(project / "top.txt", "t");
  fs::path old = fs::current_path();
  // Patterns resolve against the working directory. The old one is restored before any assertion,
  // so a failing check cannot leave the process inside the project.
  fs::current_path(project);
  auto path = Run(Kind::kNone, {"src/*.txt"});
  fs::current_path(old);
  ASSERT_TRUE(path) << path.error().Text();
  // Only the matching file is archived; its folder gets no entry of its own, and top.txt and b.md
  // are left out.
  EXPECT_EQ(ZipNames(*path), (std::vector<std::string>{"src/a.txt", ".cindral.yaml"}));
}

TEST_F(ArchiveTest, SpecialFilesAndLinksNeitherHangNorFail) {
  Write(project / "real/file.txt", "content");
  // A named pipe would block a plain read, so it must be skipped rather than opened.
  ASSERT_EQ(::mkfifo((project / "pipe").c_str(), 0600), 0);
  fs::create_directory_symlink(project / "real", project / "dirlink");
  fs::create_symlink(project / "missing", project / "dangling");
  fs::create_symlink(project / "real/file.txt", project / "filelink");
  auto path = Run(Kind::kNone);
  ASSERT_TRUE(path) << path.error().Text();
  // Only the link to a regular file is kept, with its target's bytes; the folder link, the
  // dangling link and the pipe are left out.
  EXPECT_EQ(ZipNames(*path), (std::vector<std::string>{"filelink", "real/", "real/file.txt", ".cindral.yaml"}));
  EXPECT_EQ(ZipEntry(*path, "filelink"), "content");
}

TEST_F(ArchiveTest, UnknownTargetDirectoryOrUncreatableArchiveFail) {
  cfg.TargetDirectory = (tmp.path() / "nowhere").string();
  auto path = Run(Kind::kNone);
  ASSERT_FALSE(path);
  // A missing target directory fails with the archive error code, and its text starts with the
  // "Unable to generate zip. " prefix.
  EXPECT_EQ(errs::CodeOf(path.error()), "ERR::ZIP::ARC");
  EXPECT_NE(path.error().Text().find("Unable to generate zip. "), std::string::npos);
}

TEST_F(ArchiveTest, ManyEntriesNeedZip64Records) {
  // 70 folders of 1000 files each, plus 70 folder entries and the job file, make 70071 entries.
  // That is more than the 65535 the classic ZIP end record can count, so ZIP64 records are needed.
  constexpr int kFiles = 70000;
  for (int d = 0; d < 70; ++d) {
    fs::path dir = project / ("d" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < kFiles / 70; ++f) std::ofstream(dir / std::to_string(f)) << f;
  }
  auto path = Run(Kind::kNone);
  ASSERT_TRUE(path) << path.error().Text();
  auto names = ZipNames(*path);
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kFiles + 70 + 1));
  EXPECT_EQ(ZipEntry(*path, "d69/999"), "999");
  // Another reader agrees that the archive is whole.
  std::string cmd = "unzip -tq '" + *path + "' >/dev/null 2>&1";
  // unzip -t reads the whole archive and checks every entry's CRC; exit status 0 means no errors.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// Files are prepared in parallel, yet the first failing entry in walk order is
// the one reported, and a differential walk's counts stop at it. A link to the
// process's own memory reads as a regular file that fails to read, even for
// the superuser.
TEST_F(ArchiveTest, FirstFailingEntryInWalkOrderStopsTheArchive) {
  // Names are chosen so the walk meets a0-a3, then b-unreadable, the 40 c files, and finally
  // d-unreadable.
  for (int i = 0; i < 4; ++i) Write(project / ("a" + std::to_string(i)), "same");
  fs::create_symlink("/proc/self/mem", project / "b-unreadable");
  for (int i = 0; i < 40; ++i) Write(project / ("c" + std::to_string(i)), std::string(5000 + i, 'c'));
  fs::create_symlink("/proc/self/mem", project / "d-unreadable");
  // Ten rounds, because worker timing differs between runs and a later failure must never be
  // reported instead of the first one.
  for (int round = 0; round < 10; ++round) {
    auto path = Run(Kind::kNone);
    ASSERT_FALSE(path);
    EXPECT_EQ(errs::CodeOf(path.error()), "ERR::ZIP::ARC");
    std::string text = path.error().Text();
    EXPECT_NE(text.find("read " + (project / "b-unreadable").string()), std::string::npos) << text;
    EXPECT_NE(text.find("Unable to parse target [" + project.string() + "] directory to archive files"),
              std::string::npos);
    EXPECT_EQ(text.find("d-unreadable"), std::string::npos) << text;
  }
  // Against a digest holding the four files before it, 1 of 5 counted entries
  // changed: the walk error is reported, not a refusal that the 40 files after
  // it would cause.
  nlohmann::json data = nlohmann::json::array();
  // Stopping at b counts 5 entries, of which 4 are unchanged, so 20% changed and no refusal.
  // Counting the 40 c files as well would give 41 of 45, or 91% changed, which is over the 75%
  // limit.
  for (int i = 0; i < 4; ++i) {
    data.push_back(
        {{"filePath", "a" + std::to_string(i)}, {"isDir", false}, {"Digest", XXH64("same", 4, 0)}, {"Size", 4}});
  }
  ServeDigest(data);
  auto diff = Run(Kind::kDifferential);
  ASSERT_FALSE(diff);
  EXPECT_FALSE(diff.error() == errs::ErrDiffExceeded);
  EXPECT_NE(diff.error().Text().find("b-unreadable"), std::string::npos);
}

// Entries reach the workers in batches; a failing entry several batches deep
// is still the one reported, and not a later one in another batch.
TEST_F(ArchiveTest, FailingEntrySeveralBatchesDeep) {
  // 300 entries come before the first unreadable link and 300 more sit between the two links.
  for (int i = 0; i < 300; ++i) Write(project / ("a" + std::to_string(i)), std::string(i, 'a'));
  fs::create_symlink("/proc/self/mem", project / "b-unreadable");
  for (int i = 0; i < 300; ++i) Write(project / ("c" + std::to_string(i)), "c");
  fs::create_symlink("/proc/self/mem", project / "d-unreadable");
  for (int round = 0; round < 5; ++round) {
    auto path = Run(Kind::kNone);
    ASSERT_FALSE(path);
    std::string text = path.error().Text();
    EXPECT_NE(text.find("read " + (project / "b-unreadable").string()), std::string::npos) << text;
    EXPECT_EQ(text.find("d-unreadable"), std::string::npos) << text;
  }
}

// Files too large to hold in memory are deflated in a stream; unchanged ones
// are only hashed.
TEST_F(ArchiveTest, LargeFilesAreStreamed) {
  std::string big;
  // Builds text of at least 6 MiB (6,291,456 bytes) that repeats heavily, so a streamed Deflate
  // must shrink it below half its size.
  for (int i = 0; big.size() < (6u << 20); ++i) big += "record " + std::to_string(i) + " of the large file\n";
  Write(project / "big.txt", big);
  Write(project / "big2.txt", big + "more");
  Write(project / "small.txt", "s");
  auto whole = Run(Kind::kNone);
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_TRUE(ZipEntry(*whole, "big.txt") == big);
  EXPECT_LT(fs::file_size(*whole), big.size() / 2);
  EXPECT_EQ(std::system(("unzip -tq '" + *whole + "' >/dev/null 2>&1").c_str()), 0);

  // The digest records both large files as they are now, so big.txt and small.txt count as
  // unchanged in the differential run.
  ServeDigestOfProject();
  // Same size, different content: only the hash can show that big2.txt changed.
  Write(project / "big2.txt", big + "MORE");  // same size, other content
  auto diff = Run(Kind::kDifferential);
  ASSERT_TRUE(diff) << diff.error().Text();
  EXPECT_EQ(ZipNames(*diff), (std::vector<std::string>{"big2.txt", "cindral__metadata__.json", ".cindral.yaml"}));
  EXPECT_TRUE(ZipEntry(*diff, "big2.txt") == big + "MORE");
}

// Source-like text: lines of words from a small vocabulary.
std::string SourceText(std::size_t size, std::mt19937& rng) {
  static const char* const kWords[] = {"public", "private", "static", "final", "class", "void",  "return",
                                       "new",    "int",     "String", "List",  "if",    "else",  "for",
                                       "while",  "try",     "catch",  "this",  "null",  "import"};
  std::string text;
  while (text.size() < size) {
    text += "   ";
    for (int n = 4 + static_cast<int>(rng() % 10); n > 0; --n) {
      text += " ";
      text += kWords[rng() % std::size(kWords)];
    }
    text += ";\n";
  }
  return text;
}

// What zlib's default level packs data to, in a raw Deflate stream.
std::size_t ZlibPacked(const std::string& data) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 0;
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  std::size_t n = deflate(&z, Z_FINISH) == Z_STREAM_END ? z.total_out : 0;
  deflateEnd(&z);
  return n;
}

// A small project's sources are packed as small as zlib's default level packs
// them (within half a percent; the usual level leaves them 4% larger), so with
// its short headers the archive is no larger than a usual zip of the project.
TEST_F(ArchiveTest, SmallProjectSourcesPackAsSmallAsZlibDefault) {
  std::mt19937 rng(11);
  std::vector<std::pair<std::string, std::string>> sources;
  for (int i = 0; i < 12; ++i) {
    // Each source file is 12000 to 23999 bytes before rounding up to a whole line.
    sources.emplace_back("src/C" + std::to_string(i) + ".java", SourceText(12000 + rng() % 12000, rng));
    Write(project / sources.back().first, sources.back().second);
  }
  auto path = Run(Kind::kNone);
  ASSERT_TRUE(path) << path.error().Text();
  int code = 0;
  zip_t* z = zip_open(path->c_str(), ZIP_RDONLY, &code);
  ASSERT_NE(z, nullptr);
  std::uint64_t ours = 0, zlib = 0;
  for (const auto& [name, body] : sources) {
    zip_stat_t st;
    ASSERT_EQ(zip_stat(z, name.c_str(), 0, &st), 0) << name;
    // Every source must be stored deflated, not left uncompressed.
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
    ours += st.comp_size;
    zlib += ZlibPacked(body);
    EXPECT_TRUE(ZipEntry(*path, name) == body) << name;
  }
  zip_discard(z);
  EXPECT_GT(zlib, 0u);
  // ours * 200 <= zlib * 201 means ours is at most 1.005 times zlib's size; for example, zlib at
  // 100000 bytes allows up to 100500.
  EXPECT_LE(ours * 200, zlib * 201) << "ours " << ours << ", zlib " << zlib;
}

// A chain of folders deeper than a path can name. It is removed from the
// bottom up through open folders, since no path reaches its end.
class DeepChain {
 public:
  // Each level is made and opened relative to the previous level's descriptor, so no full path is
  // ever formed; creation stops early if a level cannot be opened.
  DeepChain(const fs::path& top, int depth) : top_(top) {
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < depth && fd >= 0; ++i) {
      ::mkdirat(fd, "dd", 0755);
      int next = ::openat(fd, "dd", O_RDONLY | O_DIRECTORY);
      ::close(fd);
      fd = next;
    }
    if (fd >= 0) ::close(fd);
  }
  // Descends to the deepest level that opens, counting levels, then climbs back through ".." and
  // removes the "dd" below at each step, deepest first.
  ~DeepChain() {
    int fd = ::open(top_.c_str(), O_RDONLY | O_DIRECTORY);
    int levels = 0;
    for (int next; fd >= 0 && (next = ::openat(fd, "dd", O_RDONLY | O_DIRECTORY)) >= 0; ++levels) {
      ::close(fd);
      fd = next;
    }
    for (; levels > 0 && fd >= 0; --levels) {
      int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY);
      ::close(fd);
      fd = up;
      if (fd >= 0) ::unlinkat(fd, "dd", AT_REMOVEDIR);
    }
    if (fd >= 0) ::close(fd);
  }
  DeepChain(const DeepChain&) = delete;
  DeepChain& operator=(const DeepChain&) = delete;

 private:
  fs::path top_;
};

// Whatever stops an archive part way, no part of it stays in the project.
TEST_F(ArchiveTest, FailedArchiveLeavesNothingBehind) {
  for (int i = 0; i < 100; ++i) Write(project / ("a" + std::to_string(i)), std::string(i, 'a'));
  struct Case {
    std::string name;
    std::function<std::shared_ptr<void>()> setup;  // what it gives lasts the case
    std::string why;
  };
  const Case cases[] = {
      {"unreadable file",
       [&] {
         fs::create_symlink("/proc/self/mem", project / "b-unreadable");
         // The null pointer holds only the deleter, which removes the link when the case ends so
         // the next case runs without it.
         return std::shared_ptr<void>(nullptr, [&](void*) { fs::remove(project / "b-unreadable"); });
       },
       "read " + (project / "b-unreadable").string()},
      {"folder chain deeper than a path can name", [&] { return std::make_shared<DeepChain>(project, 1400); },
       "File name too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = c.setup();
    auto path = Run(Kind::kNone);
    ASSERT_FALSE(path);
    EXPECT_NE(path.error().Text().find(c.why), std::string::npos) << path.error().Text();
    // Whichever way the archive failed, no archive file may remain in the project.
    EXPECT_FALSE(fs::exists(project / "cindral-code-J1.zip"));
  }
}

// The run's end stops the archive where it stands: at once when the run had
// already ended, and between two pieces of a file far too large to finish.
TEST_F(ArchiveTest, RunsEndStopsTheArchiveAndRemovesIt) {
  for (int i = 0; i < 300; ++i) Write(project / ("a" + std::to_string(i)), std::string(i, 'a'));
  // The file has a 64 GiB apparent size, so archiving it cannot finish in the test; the run is
  // stopped while it is being written.
  testsupport::WriteSparseFile(project / "huge.bin", 64ull << 30, 4u << 20);
  const fs::path archive = project / "cindral-code-J1.zip";
  auto archiveWith = [&](const core::Context& ctx) {
    return am->Archive(ctx, "cindral-code-J1", "version: 0.2\n", job, {}, models::ProjectDetails{}, Kind::kNone);
  };
  // A stopped run must carry both the archive error code and ErrCanceled, and it must remove the
  // partial archive.
  auto expectStopped = [&](const errs::Result<std::string>& got) {
    ASSERT_FALSE(got);
    EXPECT_EQ(errs::CodeOf(got.error()), "ERR::ZIP::ARC");
    EXPECT_TRUE(errs::Is(got.error(), core::ErrCanceled)) << got.error().Text();
    EXPECT_FALSE(fs::exists(archive));
  };

  auto [ended, end] = core::WithCancel(core::Background());
  // The context is cancelled before Archive starts, so the run must stop at once.
  end();
  expectStopped(archiveWith(ended));

  auto [ctx, cancel] = core::WithCancel(core::Background());
  std::optional<errs::Result<std::string>> got;
  {
    // The jthread joins when the block ends, so Archive has returned before got is read below.
    std::jthread run([&, ctx = ctx] { got = archiveWith(ctx); });
    // In the large file: the small ones take far less room.
    EXPECT_TRUE(testsupport::WaitUntil([&] {
      std::error_code ec;
      // The 300 small files hold 44850 bytes in total, far under 2 MiB (2,097,152 bytes), so
      // passing that size means the large file is being written.
      return fs::file_size(archive, ec) > (2u << 20) && !ec;
    }));
    cancel();
  }
  ASSERT_TRUE(got);
  expectStopped(*got);
}

// ---- Differential and full archives ----------------------------------------

TEST_F(ArchiveTest, DifferentialWritesOnlyNewAndChangedEntries) {
  Write(project / "same.txt", "same");
  Write(project / "changed.txt", "aaaa");
  Write(project / "keep/x.txt", "x");
  Write(project / "old/a.txt", "a");
  Write(project / "old/b/c.txt", "c");
  Write(project / "gone.txt", "g");
  // The digest captures the project before the changes below, so each change is judged against
  // this state.
  ServeDigestOfProject();
  // Same size, other content; a deleted folder and a deleted top-level file.
  Write(project / "changed.txt", "bbbb");
  fs::remove_all(project / "old");
  fs::remove(project / "gone.txt");
  Write(project / "keep/new.txt", "n");

  auto path = Run(Kind::kDifferential);
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(ZipNames(*path), (std::vector<std::string>{"changed.txt", "keep/new.txt", "cindral__metadata__.json",
                                                       ".cindral.yaml"}));
  // The removed folder is named once as "old", not by its files; both names are relative to the
  // project.
  EXPECT_EQ(ZipEntry(*path, "cindral__metadata__.json"), R"({"files":["gone.txt","old"],"fullUpload":false})");
  // The single call is the digest download.
  EXPECT_EQ(client->calls, 1);
}

// The expanded data file is looked up under its own name and stored under the
// data file's; the data file itself and a newly ignored file are deleted.
TEST_F(ArchiveTest, DifferentialLooksUpNamesBeforeRenames) {
  // With an identifier set, data_temp.json stands in for data.json when the archive is built, and
  // the working directory is switched so the relative DataJSONPath resolves.
  cfg.DataJsonIdentifier = "id";
  Write(project / "data.json", "[1]");
  Write(project / "data_temp.json", "[1,2]");
  Write(project / "note.log", "n");
  job.DataJSONPath = {"data.json"};
  ServeDigestOfProject();
  Write(project / ".gitignore", "*.log\n");
  fs::path old = fs::current_path();
  fs::current_path(project);
  auto path = Run(Kind::kDifferential);
  fs::current_path(old);
  ASSERT_TRUE(path) << path.error().Text();
  // data_temp.json is unchanged against its own digest entry, so not written.
  EXPECT_EQ(ZipNames(*path), (std::vector<std::string>{".gitignore", "cindral__metadata__.json", ".cindral.yaml"}));
  // data.json is listed for deletion because its content is now stored under data_temp.json's
  // digest entry, and note.log because the new .gitignore rule drops it.
  EXPECT_EQ(ZipEntry(*path, "cindral__metadata__.json"), R"({"files":["data.json","note.log"],"fullUpload":false})");
}

TEST_F(ArchiveTest, UnchangedProjectGivesOnlyMetadataAndJobFile) {
  Write(project / "a/b.txt", "b");
  Write(project / "c.txt", "c");
  ServeDigestOfProject();
  auto path = Run(Kind::kDifferential);
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(ZipNames(*path), (std::vector<std::string>{"cindral__metadata__.json", ".cindral.yaml"}));
  // With nothing to delete, "files" is null rather than an empty array.
  EXPECT_EQ(ZipEntry(*path, "cindral__metadata__.json"), R"({"files":null,"fullUpload":false})");
}

TEST_F(ArchiveTest, FileTurnedFolderIsWrittenAsFolder) {
  Write(project / "thing", "file");
  ServeDigestOfProject();
  fs::remove(project / "thing");
  Write(project / "thing/inner.txt", "i");
  for (int i = 0; i < 3; ++i) Write(project / ("u" + std::to_string(i)), "u");
  // The u files are recorded as unchanged so that the share stays under the limit: 2 of 5 counted
  // entries changed, or 40%.
  nlohmann::json data = nlohmann::json::array();
  data.push_back({{"filePath", "thing"}, {"isDir", false}, {"Digest", 1}, {"Size", 4}});
  for (int i = 0; i < 3; ++i) {
    data.push_back({{"filePath", "u" + std::to_string(i)}, {"isDir", false}, {"Digest", XXH64("u", 1, 0)}, {"Size", 1}});
  }
  ServeDigest(data);
  auto path = Run(Kind::kDifferential);
  ASSERT_TRUE(path) << path.error().Text();
  // "thing" is a folder now, so it is written as "thing/" with its content rather than being
  // treated as an updated file.
  EXPECT_EQ(ZipNames(*path), (std::vector<std::string>{"thing/", "thing/inner.txt", "cindral__metadata__.json",
                                                       ".cindral.yaml"}));
}

TEST_F(ArchiveTest, MostlyChangedProjectIsRefusedThenSentWhole) {
  for (int i = 0; i < 4; ++i) Write(project / ("f" + std::to_string(i)), "x");
  // No digest link: everything counts as changed.
  auto refused = Run(Kind::kDifferential);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error() == errs::ErrDiffExceeded);
  EXPECT_EQ(client->calls, 0);

  auto full = Run(Kind::kFullAfterFailure);
  ASSERT_TRUE(full) << full.error().Text();
  EXPECT_EQ(ZipNames(*full), (std::vector<std::string>{"f0", "f1", "f2", "f3", "cindral__metadata__.json",
                                                       ".cindral.yaml"}));
  // A full archive after a refusal lists no deletions and sets fullUpload to true.
  EXPECT_EQ(ZipEntry(*full, "cindral__metadata__.json"), R"({"files":[],"fullUpload":true})");
}

TEST_F(ArchiveTest, EmptyDifferentialWalkStillBuildsTheArchive) {
  // An empty project counts 0 entries, which is not refused, so the archive still holds the
  // metadata and job file.
  auto path = Run(Kind::kDifferential);
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(ZipNames(*path), (std::vector<std::string>{"cindral__metadata__.json", ".cindral.yaml"}));
}

TEST_F(ArchiveTest, DigestFailuresAreLoggedAndTheArchiveGoesOn) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::size_t repeat;
  };
  // 300 repeats of 1 MiB give 300 MiB, sent through the body sink so the download can be cut off
  // at the cap.
  std::string mb(1 << 20, 'z');
  std::vector<Case> cases = {
      {"not found", 404, "missing", 1},
      {"over the download cap", 200, mb, 300},
      {"not a zip", 200, "plain text", 1},
      {"empty zip", 200, MakeZip(tmp.path(), {}), 1},
      {"not the digest JSON", 200, MakeZip(tmp.path(), {{"d.json", "[1,2]"}}), 1},
  };
  Write(project / "a.txt", "a");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.lines.clear();
    digestLink = "http://127.0.0.1:1/digest.zip";
    client->status = c.status;
    client->body = c.body;
    client->repeat = c.repeat;
    // Each bad reply makes the download return an error rather than an empty digest.
    auto digest = am->downloadAndUnzipDigest(digestLink, Kind::kDifferential);
    EXPECT_FALSE(digest);
    // The archive is built without a digest: the one file counts as changed.
    auto path = Run(Kind::kFullAfterFailure);
    ASSERT_TRUE(path) << path.error().Text();
    // Without a digest, the single file is 1 of 1 changed, so the differential run is refused.
    auto refused = Run(Kind::kDifferential);
    EXPECT_FALSE(refused);
    EXPECT_TRUE(log.Has("unable to download saas digest: "));
  }
}

// The digest as the stand-in serves it from a scenario, through the client a
// run uses: a ZIP built from the scenario's entries.
TEST(DigestTest, ScenarioZipReplyThroughTheRunsClient) {
  fakeservice::FakeService svc;
  ASSERT_TRUE(svc.Start());
  // LoadScenario returns an empty string on success. The first route zips a digest whose hash is
  // the largest unsigned 64-bit value, and the second route zips no entries.
  ASSERT_EQ(svc.LoadScenario(R"({"routes":[
    {"method":"GET","path":"/digest.zip","replies":[{"zip":[{"name":"digest.json","body":
      {"basePath":"b","data":[{"Digest":18446744073709551615,"Size":2,"filePath":"a.txt","isDir":false},
                              {"Digest":0,"Size":0,"filePath":"src","isDir":true}]}}]}]},
    {"method":"GET","path":"/bad.zip","replies":[{"zip":[]}]}]})"),
            "");
  CaptureLogger log;
  config::Config cfg;
  auto am = NewArchiveManager(&log, &cfg, httpclient::GetRetriableClient(std::chrono::seconds(300)));
  auto d = am->downloadAndUnzipDigest(svc.BaseURL() + "/digest.zip", Kind::kDifferential);
  ASSERT_TRUE(d) << d.error().Text();
  ASSERT_EQ(d->size(), 2u);
  EXPECT_EQ(d->at("a.txt").Hash, 18446744073709551615ull);
  EXPECT_TRUE(d->at("src").IsDir);
  auto empty = am->downloadAndUnzipDigest(svc.BaseURL() + "/bad.zip", Kind::kDifferential);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "empty zip file: " + svc.BaseURL() + "/bad.zip");
  // A zip entry with no name is rejected, so the error text is not empty.
  EXPECT_NE(svc.LoadScenario(R"({"routes":[{"path":"/x","replies":[{"zip":[{"body":"b"}]}]}]})"), "");
}

TEST(DigestTest, DownloadIsOnlyForDifferentialArchivesWithALink) {
  auto client = std::make_shared<StubClient>();
  CaptureLogger log;
  config::Config cfg;
  auto am = NewArchiveManager(&log, &cfg, client);
  // Only differential archives use a digest; the other kinds get an empty map without a request.
  for (auto kind : {Kind::kNone, Kind::kFullAfterFailure}) {
    auto d = am->downloadAndUnzipDigest("http://127.0.0.1:1/d", kind);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->empty());
  }
  // A differential run with an empty link also gets an empty map and sends no request, so calls
  // stays 0.
  auto d = am->downloadAndUnzipDigest("", Kind::kDifferential);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->empty());
  EXPECT_EQ(client->calls, 0);
}

TEST(DigestTest, ParseReadsTheHashAsAnExactUnsigned64BitNumber) {
  // Entries are keyed by filePath. A hash must be an exact non-negative integer that fits in 64
  // bits, so 1.5e19 and -1 are both rejected. "data" must be an array, and Size must be a number,
  // but basePath and isDir may be left out.
  auto d = ParseDigest(
      R"({"basePath":"b","data":[{"Digest":18446744073709551615,"Size":3,"filePath":"a","isDir":false},)"
      R"({"Digest":1,"Size":0,"filePath":"dir","isDir":true},{"Digest":7,"Size":9,"filePath":"a","isDir":false}]})");
  ASSERT_TRUE(d) << d.error().Text();
  ASSERT_EQ(d->size(), 2u);
  EXPECT_EQ(d->at("a").Hash, 7u);  // a later element replaces an earlier one
  EXPECT_TRUE(d->at("dir").IsDir);
  auto exact = ParseDigest(R"({"data":[{"Digest":18446744073709551615,"Size":3,"filePath":"a"}]})");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->at("a").Hash, 18446744073709551615ull);
  for (std::string bad : {R"({"data":[{"Digest":1.5e19,"filePath":"a"}]})", R"({"data":[{"Digest":-1,"filePath":"a"}]})",
                          R"({"data":{}})", "[", R"({"data":[{"Size":"3"}]})"}) {
    EXPECT_FALSE(ParseDigest(bad)) << bad;
  }
}

TEST(DigestTest, HashIsXXH64OfTheWholeFile) {
  TempDir tmp;
  fs::path f = tmp.path() / "f";
  // 3 MiB plus a 4-byte tail, so a hash that stopped early or started at the file position would
  // differ.
  std::string content(3 << 20, 'q');
  content += "tail";
  Write(f, content);
  int fd = ::open(f.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 5, SEEK_SET), 5);  // the hash starts at the beginning anyway
  auto h = getDigest(fd);
  ::close(fd);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, XXH64(content.data(), content.size(), 0));
}

TEST(ShareTest, RefusesAboveSeventyFivePercent) {
  struct Case {
    std::uint64_t counted, unchanged;
    bool refuse;
  };
  // 200 with 49 unchanged is 75.5% changed yet not refused, while 100 with 24 unchanged (76%) is
  // refused, so the changed share is compared to 75 as a whole percent, rounded down. 0 counted is
  // never refused.
  for (auto c : std::vector<Case>{{100, 24, true}, {100, 25, false}, {200, 49, false}, {0, 0, false}, {1, 0, true},
                                  {4, 1, false}}) {
    EXPECT_EQ(DiffMoreThanAllowed(c.counted, c.unchanged), c.refuse) << c.counted << " " << c.unchanged;
  }
}

TEST(DeletionTest, DeletedFoldersAreNamedOnce) {
  PathSet walked = {"a", "a/keep.txt", "top.txt"};
  // Every ancestor folder of each path is added to the set.
  PathSet all = allFilesPathWithParents({"a/b/c.txt", "x"});
  EXPECT_EQ(all, (PathSet{"a/b/c.txt", "a/b", "a", "x"}));

  struct Case {
    std::string path, want;
  };
  PathSet set = allFilesPathWithParents(walked);
  // The result is the topmost missing ancestor: for a/b/x, "a" still exists but "a/b" does not, so
  // "a/b"; q/r/s.txt has no walked ancestor, so "q".
  for (auto c : std::vector<Case>{{"a/b/x", "a/b"}, {"a/b/c/y", "a/b"}, {"z", "z"}, {"a/gone.txt", "a/gone.txt"},
                                  {"q/r/s.txt", "q"}}) {
    EXPECT_EQ(findPathToDelete(c.path, set), c.want) << c.path;
  }
  DigestMap digest;
  for (std::string p : {"a", "a/keep.txt", "a/b", "a/b/x", "a/b/y", "z", "top.txt"}) digest[p] = Digest{0, 0, p, false};
  // a/b/x and a/b/y fall under the deleted a/b and are not listed again; "a" and top.txt were
  // walked.
  EXPECT_EQ(filesToDelete(digest, walked), (std::vector<std::string>{"a/b", "z"}));
  EXPECT_TRUE(filesToDelete(digest, allFilesPathWithParents({"a/keep.txt", "a/b/x", "a/b/y", "z", "top.txt"})).empty());
}

TEST(MetadataTest, MembersInOrderAndNullForNothingToDelete) {
  std::vector<std::string> none;
  std::vector<std::string> two = {"old", "z"};
  EXPECT_EQ(MetadataJSON(nullptr, false), R"({"files":null,"fullUpload":false})");
  // A null pointer gives "files":null, and an empty list gives []; "files" always comes before
  // "fullUpload".
  EXPECT_EQ(MetadataJSON(&none, true), R"({"files":[],"fullUpload":true})");
  EXPECT_EQ(MetadataJSON(&two, false), R"({"files":["old","z"],"fullUpload":false})");
}

TEST(SubDirTest, FolderRelativeToTheWalkRoot) {
  EXPECT_EQ(getSubDir("/p/root/a/b/c.txt", "/p/root"), "a/b");
  // A file at the root's top level gives an empty folder.
  EXPECT_EQ(getSubDir("/p/root/c.txt", "/p/root"), "");
}

TEST_F(ArchiveTest, PrintZipTreeListsAndDrawsTheTree) {
  std::string t = project.string();
  ::testing::internal::CaptureStdout();
  // Paths are printed to stdout as given, unsorted. The tree is logged sorted by name, with files
  // marked "`----", folders marked "`---  ", and a folder's children indented three spaces.
  EXPECT_FALSE(am->PrintZipTree({t + "/src/b.txt", t + "/README", t + "/src/a.txt"}));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, t + "/src/b.txt\n" + t + "/README\n" + t + "/src/a.txt\n");
  EXPECT_EQ(log.At(lumber::Level::kInfo),
            (std::vector<std::string>{"`---- README", "`---  src", "   `---- a.txt", "   `---- b.txt"}));

  log.lines.clear();
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(am->PrintZipTree({t + "/only"}));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(log.At(lumber::Level::kInfo), (std::vector<std::string>{"`---- only"}));
}

TEST(ManagerTest, PrefixAndPurge) {
  CaptureLogger log;
  config::Config cfg;
  auto am = NewArchiveManager(&log, &cfg, std::make_shared<StubClient>());
  // The prefix matches the start of the archive names the tests pass to Archive.
  EXPECT_EQ(am->GetCindralZipPrefix(), "cindral-code-");
  auto p = am->Purge(core::Context::Background());
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "");
}

}  // namespace
}  // namespace cindral::archivemanager
