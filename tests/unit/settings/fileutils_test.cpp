#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakeservice/fakeservice.h"
#include "pkg/errs/errs.h"
#include "pkg/fileutils/fileutils.h"
#include "pkg/utils/httpclient/httpclient.h"

namespace cindral::fileutils {
namespace {

namespace fs = std::filesystem;
using fakeservice::Reply;

class FileutilsTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "fileutilstest-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string P(const std::string& rel) const { return (dir_ / rel).string(); }
  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void Write(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  static unsigned Mode(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  size_t EntryCount() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }

  fs::path dir_;
};

TEST_F(FileutilsTest, ExistsAndCheckIfExistsDifferOnLinks) {
  Write(P("f"), "x");
  fs::create_symlink(P("missing-target"), P("dangling"));
  struct Case {
    std::string path;
    bool exists, check;
  };
  for (const Case& c : std::vector<Case>{{P("f"), true, true},
                                        {dir_.string(), true, true},
                                        {P("none"), false, false},
                                        {P("dangling"), false, true}}) {
    auto e = Exists(c.path);
    auto k = CheckIfExists(c.path);
    ASSERT_TRUE(e && k) << c.path;
    EXPECT_EQ(*e, c.exists) << c.path;
    EXPECT_EQ(*k, c.check) << c.path;
  }
  // A path through a file is a failure, not "missing".
  EXPECT_FALSE(Exists(P("f/below")));
}

TEST_F(FileutilsTest, CopyFileKeepsModeOnlyWhenAsked) {
  Write(P("src"), "content");
  ::chmod(P("src").c_str(), 0750);
  ASSERT_FALSE(CopyFile(P("src"), P("plain"), false));
  EXPECT_EQ(Read(P("plain")), "content");
  EXPECT_NE(Mode(P("plain")), 0750u);
  ASSERT_FALSE(CopyFile(P("src"), P("kept"), true));
  EXPECT_EQ(Mode(P("kept")), 0750u);
  Write(P("longer"), "a much longer old content");
  ASSERT_FALSE(CopyFile(P("src"), P("longer"), false));
  EXPECT_EQ(Read(P("longer")), "content");
  EXPECT_TRUE(CopyFile(P("nope"), P("x"), false));
  EXPECT_TRUE(CopyFile(P("src"), P("no/such/dir/x"), false));
}

TEST_F(FileutilsTest, CreateIfNotExistsAndCreateFileAtPath) {
  ::umask(022);
  ASSERT_FALSE(CreateIfNotExists(P("a/b/c"), true));
  EXPECT_TRUE(fs::is_directory(P("a/b/c")));
  EXPECT_EQ(Mode(P("a/b")), 0755u);
  ASSERT_FALSE(CreateIfNotExists(P("x/y/file"), false));
  EXPECT_TRUE(fs::is_regular_file(P("x/y/file")));
  EXPECT_EQ(Mode(P("x/y/file")), 0755u);
  Write(P("x/y/file"), "kept");
  ASSERT_FALSE(CreateIfNotExists(P("x/y/file"), false));
  EXPECT_EQ(Read(P("x/y/file")), "kept");

  errs::error e = CreateFileAtPath(P("x/y/file"), "new", false);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "file already exists and overwriting is not allowed");
  ASSERT_FALSE(CreateFileAtPath(P("x/y/file"), "", true));
  EXPECT_EQ(Read(P("x/y/file")), "kept");
  ASSERT_FALSE(CreateFileAtPath(P("x/y/file"), "new", true));
  EXPECT_EQ(Read(P("x/y/file")), "new");
  ASSERT_FALSE(CreateFileAtPath(P("fresh/dir/git.diff"), "diff", false));
  EXPECT_EQ(Read(P("fresh/dir/git.diff")), "diff");
}

// What the client writes gets its mode under the user's umask, also where
// it replaces or empties a file of a wider mode: private under 077, the
// usual modes under 022. A copy that keeps its source's mode keeps it under
// the umask too, as a plain copy does.
TEST_F(FileutilsTest, WrittenFilesTakeTheUmask) {
  struct Case {
    mode_t mask;
    unsigned data, program;
  };
  const Case cases[] = {{077, 0600, 0700}, {022, 0644, 0755}, {002, 0644, 0755}};
  const mode_t before = ::umask(022);
  fs::create_directories(P("sub"));
  for (const auto& c : cases) {
    SCOPED_TRACE("umask " + std::to_string(c.mask));
    ::umask(c.mask);
    Write(P("replaced"), "old");
    ::chmod(P("replaced").c_str(), 0666);
    ASSERT_FALSE(ReplaceFile(P("replaced"), "new", 0644));
    EXPECT_EQ(Mode(P("replaced")), c.data);
    Write(P("sub/emptied"), "old");
    ::chmod(P("sub/emptied").c_str(), 0666);
    ASSERT_FALSE(WriteFileInSubfolder(P(""), "sub", "emptied", "new", 0644));
    EXPECT_EQ(Mode(P("sub/emptied")), c.data);
    Write(P("tool"), "#!/bin/sh\n");
    ::chmod(P("tool").c_str(), 0755);
    ASSERT_FALSE(CopyFile(P("tool"), P("tool-copy"), true));
    EXPECT_EQ(Mode(P("tool-copy")), c.program);
  }
  ::umask(before);
}

class DownloadTest : public FileutilsTest {
 protected:
  void SetUp() override {
    FileutilsTest::SetUp();
    ASSERT_TRUE(svc_.Start());
    httpclient::SetSleeper([](const core::Context&, std::chrono::milliseconds) { return true; });
  }
  void TearDown() override {
    httpclient::SetSleeper(nullptr);
    FileutilsTest::TearDown();
  }
  static Reply Body(int status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = "text/plain";
    return r;
  }
  fakeservice::FakeService svc_;
};

TEST_F(DownloadTest, OnlyA200ReplyLandsAndNothingIsLeftOtherwise) {
  svc_.Set("GET", "/ok", Body(200, "report body"));
  svc_.Set("GET", "/missing", Body(404, "error page"));
  svc_.Set("GET", "/broken", Body(500, "boom"));

  ASSERT_FALSE(DownloadFile(svc_.BaseURL() + "/ok", P("report.xml")));
  EXPECT_EQ(Read(P("report.xml")), "report body");

  errs::error e = DownloadFile(svc_.BaseURL() + "/missing", P("missing.xml"));
  ASSERT_TRUE(e);
  EXPECT_EQ(errs::CodeOf(e), "ERR::HTTP::RESP");
  EXPECT_NE(e.Text().find("404"), std::string::npos);
  EXPECT_FALSE(fs::exists(P("missing.xml")));

  e = DownloadFile(svc_.BaseURL() + "/broken", P("report.xml"));
  ASSERT_TRUE(e);
  EXPECT_EQ(svc_.RequestsTo("GET", "/broken").size(), 5u);
  EXPECT_EQ(Read(P("report.xml")), "report body") << "a failed download leaves the old file alone";
  EXPECT_EQ(EntryCount(), 1u) << "no temporary file is left";

  e = DownloadFile(svc_.BaseURL() + "/ok", P("no/such/folder/file"));
  EXPECT_TRUE(e);
}

// A body that breaks off after it began is fetched again from its start into a
// fresh temporary file, within the retrying client's attempts; only a whole
// reply lands, and no temporary file is left either way.
TEST_F(DownloadTest, ABodyCutMidwayIsFetchedAgainFromItsStart) {
  const std::string whole = "0123456789abcdefghijklmnopqrstuvwxyz";
  struct Case {
    std::string name;
    int cuts;       // replies cut after 10 bytes before a whole one
    bool lands;     // within the 5 attempts of the retrying client
  };
  for (const Case& c : std::vector<Case>{{"one cut", 1, true}, {"four cuts", 4, true}, {"five cuts", 5, false}}) {
    SCOPED_TRACE(c.name);
    fs::remove(P("log"));
    svc_.ClearLog();
    svc_.Set("GET", "/cut", {Body(200, whole).Truncate(10).Repeat(c.cuts), Body(200, whole)});
    errs::error e = DownloadFile(svc_.BaseURL() + "/cut", P("log"));
    EXPECT_EQ(svc_.RequestsTo("GET", "/cut").size(), static_cast<size_t>(std::min(c.cuts + 1, 5)));
    if (c.lands) {
      EXPECT_FALSE(e) << e.Text();
      EXPECT_EQ(Read(P("log")), whole);
      EXPECT_EQ(EntryCount(), 1u) << "no temporary file is left";
    } else {
      EXPECT_TRUE(e);
      EXPECT_FALSE(fs::exists(P("log")));
      EXPECT_EQ(EntryCount(), 0u) << "no temporary file is left";
    }
  }
}

}  // namespace
}  // namespace cindral::fileutils
