// The demonstration job file: where it goes and what is never followed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "pkg/analyzer/demo/demo.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace cindral::demo {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;

class DemoJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(Target());
    fs::create_directories(Tmp());
    const char* old = ::getenv("TMPDIR");
    if (old) savedTmp_ = old;
    ::setenv("TMPDIR", Tmp().c_str(), 1);
  }
  void TearDown() override {
    if (savedTmp_) ::setenv("TMPDIR", savedTmp_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  fs::path Target() const { return dir_.path() / "proj"; }
  fs::path Tmp() const { return dir_.path() / "tmp"; }
  std::vector<fs::path> Fallbacks() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(Tmp())) out.push_back(e.path());
    return out;
  }

  testsupport::TempDir dir_{"cindral-demo"};
  std::optional<std::string> savedTmp_;
};

TEST_F(DemoJobTest, WritesTheFixedFileIntoTheWorkFolder) {
  auto path = NewDemoJob(Target().string()).CreateYml();
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, (Target() / ".cindral" / "cindral_demo.yml").string());
  EXPECT_EQ(ReadFile(*path), kContent);
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(Fallbacks().empty());
}

TEST_F(DemoJobTest, ALinkedWorkFolderIsNotFollowed) {
  fs::create_directories(dir_.path() / "elsewhere");
  fs::create_directory_symlink(dir_.path() / "elsewhere", Target() / ".cindral");
  auto path = NewDemoJob(Target().string()).CreateYml();
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_TRUE(fs::is_empty(dir_.path() / "elsewhere"));
  auto made = Fallbacks();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(*path, (made[0] / "cindral_demo.yml").string());
  EXPECT_EQ(ReadFile(*path), kContent);
  // A second run gets a folder of its own again.
  ASSERT_TRUE(NewDemoJob(Target().string()).CreateYml());
  EXPECT_EQ(Fallbacks().size(), 2u);
}

TEST_F(DemoJobTest, ALinkAtTheFilesPlaceIsRefused) {
  fs::create_directories(Target() / ".cindral");
  std::ofstream(dir_.path() / "victim") << "keep me";
  fs::create_symlink(dir_.path() / "victim", Target() / ".cindral" / "cindral_demo.yml");
  auto path = NewDemoJob(Target().string()).CreateYml();
  EXPECT_FALSE(path);
  EXPECT_EQ(ReadFile(dir_.path() / "victim"), "keep me");
}

}  // namespace
}  // namespace cindral::demo
