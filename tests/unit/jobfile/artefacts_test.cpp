// Artefact e-mail options and the rotation of artefact download folders.
#include "pkg/yamlconfigmanager/artefacts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "pkg/errs/errs.h"
#include "pkg/lumber/logger.h"
#include "support/capture_logger.h"

namespace cindral::yamlconfigmanager {
namespace {

namespace fs = std::filesystem;

using CaptureLogger = testsupport::CaptureLogger;

// Each case gives input entries, the list expected on success, and otherwise a prefix of the error
// text. A comma splits one entry into several addresses, while display names, quotes and comments
// are kept as written. A comma inside quotes, a trailing comma, two addresses separated only by a
// space, a doubled dot and a missing domain are all refused. Some bare words (currentUser, ORG)
// pass while another (nobody) is refused.
TEST(ArtefactEmail, ValidateAddresses) {
  struct Case {
    std::vector<std::string> to;
    std::vector<std::string> want;  // empty with error set: refused
    const char* error;
  };
  const Case cases[] = {
      {{"a@x.io, b@y.org"}, {"a@x.io", "b@y.org"}, nullptr},
      {{"a@x.io, currentUser"}, {"a@x.io", "currentUser"}, nullptr},
      {{"ORG"}, {"ORG"}, nullptr},
      {{"Jane Doe <jane@x.io>", "\"Quoted Name\" <q@x.io> (work)"}, {"Jane Doe <jane@x.io>", "\"Quoted Name\" <q@x.io> (work)"}, nullptr},
      {{"\"Q, Name\" <q@x.io>"}, {}, "error in parsing email: \"Q, error: "},
      {{"(team) ops@x.io"}, {"(team) ops@x.io"}, nullptr},
      {{"a@x.io,"}, {}, "error in parsing email: , error: mail: no address"},
      {{"nobody"}, {}, "error in parsing email: nobody, error: "},
      {{"a@x.io b@x.io"}, {}, "error in parsing email: a@x.io b@x.io, error: "},
      {{"a..b@x.io"}, {}, "error in parsing email: a..b@x.io"},
      {{"a@"}, {}, "error in parsing email: a@"},
  };
  for (const auto& c : cases) {
    auto r = ValidateAddresses(c.to);
    // Errors are matched only as a prefix, through rfind at position 0. Each case therefore pins
    // down just as much of the message as it lists.
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.to[0] << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.to[0];
      EXPECT_EQ(r.error().Text().rfind(c.error, 0), 0u) << r.error().Text();
    }
  }
}

TEST(ArtefactEmail, LinkValidity) {
  struct Case {
    int in, out;
    bool warns, fails;
  };
  // Values above 60 come back as 60 with exactly one warning, and 0 through 60 pass unchanged with
  // no log. A negative value is refused with the validation code. For example, 61 gives 60 plus
  // one warning line.
  const Case cases[] = {{61, 60, true, false}, {60, 60, false, false}, {1, 1, false, false},
                        {0, 0, false, false},  {-1, 0, false, true}};
  for (const auto& c : cases) {
    CaptureLogger log;
    auto r = GetLinkValidity(c.in, log);
    if (c.fails) {
      ASSERT_FALSE(r);
      EXPECT_EQ(errs::CodeOf(r.error()), "ERR::YML::VAL");
      EXPECT_NE(r.error().Text().find("Invalid yaml content: Link validity cannot be negative"), std::string::npos);
      // A refused value has no result or log lines to check.
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.out);
    EXPECT_EQ(log.lines.size(), c.warns ? 1u : 0u);
    if (c.warns) {
      EXPECT_EQ(log.lines[0].second, "Link validity value should be less than or equal to 60 days");
    }
  }
}

// A project folder with an artefacts folder from an earlier run.
class ArtefactFolders : public ::testing::Test {
 protected:
  // The folder name joins the process id and the test name so that concurrent or repeated runs
  // don't collide. remove_all clears leftovers from an aborted run before the tree is rebuilt.
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("cdr-art-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    project_ = base_ / "project";
    Write(project_ / "src/main.js", "code");
    Write(project_ / "cindral.yaml", "version: 0.1");
    Write(project_ / "artifacts/reports/top.html", "top");
    Write(project_ / "artifacts/reports/sub/deep.txt", "deep");
    fs::create_directories(project_ / "artifacts/empty");
    // artifacts-old already holds a reports/top.html with other content, so rotation must replace
    // it with the current file.
    Write(project_ / "artifacts-old/reports/top.html", "older");
    // outside lies beside the project and must stay untouched; the symlink test points a link at
    // it.
    Write(base_ / "outside/keep.txt", "keep");
  }
  void TearDown() override { fs::remove_all(base_); }

  static void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Every path below base with its content (files) or a slash (folders).
  std::set<std::string> Listing() const {
    std::set<std::string> out;
    // Compares the whole tree before and after a call, so any entry that was created, moved,
    // removed or changed shows up.
    for (auto& e : fs::recursive_directory_iterator(base_)) {
      std::string rel = fs::relative(e.path(), base_).string();
      out.insert(e.is_directory() ? rel + "/" : rel + "=" + Read(e.path()));
    }
    return out;
  }
  // Builds entries that differ only in their names, each with the one-element list {"x"} and an
  // empty third member.
  std::vector<models::UploadArtefactsStruct> Named(std::initializer_list<const char*> names) {
    std::vector<models::UploadArtefactsStruct> out;
    for (const char* n : names) out.push_back({n, {"x"}, {}});
    return out;
  }

  fs::path base_, project_;
  CaptureLogger log_;
};

// ArtefactRoot with an empty first argument gives the project's artifacts folder, as the checks
// below confirm. A falsy return from PrepareUploadArtefacts means success.
TEST_F(ArtefactFolders, SecondLoadMovesFilesIntoOldRoot) {
  auto artefacts = Named({"reports", "empty", "never-downloaded"});
  std::string root = ArtefactRoot("", project_.string());
  ASSERT_FALSE(PrepareUploadArtefacts(artefacts, root, project_.string(), false, log_));
  // Each named folder leaves artifacts/, but the root itself stays while the last argument is
  // false. never-downloaded does not exist and causes no error.
  EXPECT_FALSE(fs::exists(project_ / "artifacts/reports"));
  EXPECT_FALSE(fs::exists(project_ / "artifacts/empty"));
  EXPECT_TRUE(fs::exists(project_ / "artifacts"));
  EXPECT_EQ(Read(project_ / "artifacts-old/reports/top.html"), "top");
  EXPECT_EQ(Read(project_ / "artifacts-old/reports/sub/deep.txt"), "deep");
  // Moved folders end up with mode 0755.
  EXPECT_EQ(fs::status(project_ / "artifacts-old/reports/sub").permissions() & fs::perms::all,
            fs::perms(0755));
  EXPECT_EQ(Read(project_ / "src/main.js"), "code");

  // With the flag the root goes too, the old root stays.
  auto none = Named({});
  ASSERT_FALSE(PrepareUploadArtefacts(none, root, project_.string(), true, log_));
  EXPECT_FALSE(fs::exists(project_ / "artifacts"));
  EXPECT_TRUE(fs::exists(project_ / "artifacts-old/reports/top.html"));
}

// Each bad name sits next to the valid reports entry. The refusal must therefore come before
// anything is moved, because the final listing has to equal the first.
TEST_F(ArtefactFolders, UnsafeNamesAndRootsChangeNothing) {
  const std::set<std::string> before = Listing();
  std::string root = ArtefactRoot("", project_.string());
  for (const char* bad : {"..", "../src", "/tmp/x", ".", "", "a/b", "a\\b"}) {
    auto artefacts = Named({"reports", bad});
    auto err = PrepareUploadArtefacts(artefacts, root, project_.string(), true, log_);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(errs::CodeOf(err), "ERR::YML::VAL") << err.Text();
  }
  // An artefact root that is the project or holds it is refused, for rotation and clean alike.
  for (const fs::path& r : {project_, base_, project_ / "."}) {
    auto src = Named({"src"});
    EXPECT_TRUE(PrepareUploadArtefacts(src, r.string(), project_.string(), false, log_)) << r;
    auto none = Named({});
    EXPECT_TRUE(PrepareUploadArtefacts(none, r.string(), project_.string(), true, log_)) << r;
  }
  EXPECT_EQ(Listing(), before);
}

TEST_F(ArtefactFolders, LinkedArtefactFolderIsNotFollowed) {
  // The link inside artifacts points at outside. Rotation must take away the link itself without
  // entering it, so keep.txt survives.
  fs::create_directory_symlink(base_ / "outside", project_ / "artifacts/linked");
  auto artefacts = Named({"linked"});
  ASSERT_FALSE(PrepareUploadArtefacts(artefacts, ArtefactRoot("", project_.string()), project_.string(), false, log_));
  EXPECT_FALSE(fs::exists(fs::symlink_status(project_ / "artifacts/linked")));
  EXPECT_EQ(Read(base_ / "outside/keep.txt"), "keep");
}

TEST_F(ArtefactFolders, EmailStepsRunPerEntry) {
  auto artefacts = Named({"reports"});
  // One To entry with a comma is split in place into two addresses, and 90 is clamped to 60. This
  // shows that the email checks run on each entry and write their results back.
  artefacts[0].Email.To = {"a@x.io, org"};
  artefacts[0].Email.LinkValidity = 90;
  ASSERT_FALSE(PrepareUploadArtefacts(artefacts, ArtefactRoot("", project_.string()), project_.string(), false, log_));
  EXPECT_EQ(artefacts[0].Email.To, (std::vector<std::string>{"a@x.io", "org"}));
  EXPECT_EQ(artefacts[0].Email.LinkValidity, 60);

  auto bad = Named({"other"});
  bad[0].Email.To = {"not-an-address"};
  // A single invalid address makes the whole call fail.
  EXPECT_TRUE(PrepareUploadArtefacts(bad, ArtefactRoot("", project_.string()), project_.string(), false, log_));
}

TEST_F(ArtefactFolders, MoveFile) {
  // MoveFile creates the missing parent folders of the target (moved/a/b) and removes the source.
  // A missing source gives the OS open error code.
  ASSERT_FALSE(MoveFile((project_ / "src/main.js").string(), (base_ / "moved/a/b/main.js").string()));
  EXPECT_EQ(Read(base_ / "moved/a/b/main.js"), "code");
  EXPECT_FALSE(fs::exists(project_ / "src/main.js"));
  auto err = MoveFile((project_ / "missing").string(), (base_ / "x").string());
  ASSERT_TRUE(err);
  EXPECT_EQ(errs::CodeOf(err), "ERR::OS::OPEN");
}

}  // namespace
}  // namespace cindral::yamlconfigmanager
