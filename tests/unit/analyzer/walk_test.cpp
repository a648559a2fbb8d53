/*
 * Tests WalkDir, which lists a tree, asks a SkipPath callback about each listed entry, passes each
 * examined file to OnFile and each OnFile result to OnWalkResult. The first test swaps entries for
 * a symlink, a FIFO and a directory symlink between listing and opening, and checks exactly which
 * files get read. The second test checks the path forms given to the skip test and pruning with
 * kSkipDir. It also checks that a failing callback or a file removed after listing ends the walk
 * with an error.
 */
#include "analyzer/fsutils/walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

#include "support/temp_dir.h"
#include "support/files.h"

namespace cindral::analyzer::fsutils {
namespace {

namespace fs = std::filesystem;

using testsupport::WriteFile;

// Runs a walk that examines every regular file and records what it read.
struct Recorder {
  // Guards examined: on_file takes it before inserting, so on_file calls that run at the same time
  // do not race on the set.
  std::mutex mu;
  std::set<std::string> examined;
  std::set<std::string> values;
  // Reads at most 1 << 20 = 1048576 bytes from the start of the file and returns "path=contents",
  // e.g. "keep.txt=keep". A failed read is returned as the failure of the walk.
  OnFile on_file = [this](std::string_view path, File& file) -> ::cindral::errs::Result<std::string> {
    auto head = file.ReadHead(1 << 20);
    if (!head) return ::cindral::errs::Fail(head.error());
    std::lock_guard lock(mu);
    examined.insert(std::string(path));
    return std::string(path) + "=" + std::string(*head);
  };
  // Returning an empty error lets the walk go on.
  OnWalkResult on_result = [this](std::string value) -> ::cindral::errs::error {
    values.insert(std::move(value));  // calls never overlap
    return {};
  };
};

TEST(WalkDirTest, EntriesSwappedAfterListingAreNotFollowed) {
  testsupport::TempDir project;
  testsupport::TempDir outside;
  WriteFile(outside.path() / "secret.txt", "secret");
  WriteFile(outside.path() / "inner/leak.txt", "leak");
  WriteFile(project.path() / "keep.txt", "keep");
  WriteFile(project.path() / "swap.txt", "before");
  WriteFile(project.path() / "pipe.txt", "before");
  WriteFile(project.path() / "sub/x.txt", "x");
  WriteFile(project.path() / "empty.txt", "");
  const fs::path root = project.path();
  const fs::path out = outside.path();
  // The skip test runs at listing time; it swaps entries before they are opened.
  SkipPath skip = [&](const Entry& e) {
    // swap.txt is replaced by a symlink to a file outside the project, which must not be read
    // through.
    if (e.path == "swap.txt") {
      fs::remove(root / "swap.txt");
      fs::create_symlink(out / "secret.txt", root / "swap.txt");
    } else if (e.path == "pipe.txt") {
      fs::remove(root / "pipe.txt");
      ::mkfifo((root / "pipe.txt").c_str(), 0600);
    } else if (e.path == "sub") {
      fs::remove_all(root / "sub");
      fs::create_directory_symlink(out / "inner", root / "sub");
    }
    // kSkip on a directory means the directory itself is not examined, though its entries still
    // are (the second test finds d3/f17 this way).
    return e.type == EntryType::kDir ? Visit::kSkip : Visit::kExamine;
  };
  Recorder rec;
  // WalkDir returns an error that tests false on success.
  ASSERT_FALSE(WalkDir(::cindral::core::Context::Background(), project.str(), skip, rec.on_file, rec.on_result));
  // empty.txt is left untouched and is still absent from the expected set.
  EXPECT_EQ(rec.examined, (std::set<std::string>{"keep.txt"}));
  EXPECT_EQ(rec.values, (std::set<std::string>{"keep.txt=keep"}));
}

TEST(WalkDirTest, PathsSkipAndFailures) {
  testsupport::TempDir project;
  // 5 directories × 40 files = 200 regular files, plus pruned/a.
  for (int d = 0; d < 5; ++d) {
    for (int f = 0; f < 40; ++f) WriteFile(project.path() / ("d" + std::to_string(d)) / ("f" + std::to_string(f)), "v");
  }
  WriteFile(project.path() / "pruned/a", "v");
  std::mutex mu;
  std::set<std::string> seen;
  SkipPath skip = [&](const Entry& e) {
    std::lock_guard lock(mu);
    // Directories get a trailing "/", so the root, listed with path ".", shows up as "./".
    seen.insert(std::string(e.path) + (e.type == EntryType::kDir ? "/" : ""));
    if (e.name == "pruned") return Visit::kSkipDir;
    return e.type == EntryType::kDir ? Visit::kSkip : Visit::kExamine;
  };
  Recorder rec;
  ASSERT_FALSE(WalkDir(::cindral::core::Context::Background(), project.str(), skip, rec.on_file, rec.on_result, 3));
  // 200 = 5 × 40; pruned/a is excluded because kSkipDir stops descent into pruned.
  EXPECT_EQ(rec.examined.size(), 200u);
  EXPECT_TRUE(rec.examined.count("d3/f17"));
  EXPECT_TRUE(seen.count("./"));
  EXPECT_TRUE(seen.count("pruned/"));
  EXPECT_FALSE(seen.count("pruned/a"));

  // The first failure of a callback ends the walk with that failure.
  std::atomic<int> calls = 0;
  // Counts calls atomically; fewer than 200 calls shows the walk stops after the first failure
  // instead of visiting every file.
  OnFile failing = [&](std::string_view, File&) -> ::cindral::errs::Result<std::string> {
    ++calls;
    return ::cindral::errs::Fail(::cindral::errs::New("boom"));
  };
  auto err = WalkDir(::cindral::core::Context::Background(), project.str(), skip, failing, rec.on_result);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "boom");
  EXPECT_LT(calls.load(), 200);

  // A file that vanished after listing fails the walk.
  SkipPath vanish = [&](const Entry& e) {
    // Removed while it is being listed, so opening it later fails; the error text is "file open
    // error: open d0/f0: " followed by the system's reason.
    if (e.path == "d0/f0") fs::remove(project.path() / "d0/f0");
    return e.type == EntryType::kDir ? Visit::kSkip : Visit::kExamine;
  };
  err = WalkDir(::cindral::core::Context::Background(), project.str(), vanish, rec.on_file, rec.on_result);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("file open error: open d0/f0: ")) << err.Text();
}

}  // namespace
}  // namespace cindral::analyzer::fsutils
